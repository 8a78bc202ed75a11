// Fuzz target: the UDP client's handling of what a server sends on the
// control connection. The first input byte chooses the block sizes; the rest
// is the server's byte stream. The client's datagrams go to its own receiver
// on 127.0.0.1.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  thruvex_fuzz::SetUpOnce();
  thruvex_fuzz::StartReceiver();
  thruvex_fuzz::ChooseClientSizes(data[0]);
  static const thruvex::Buffer buffer = thruvex::NewBuffer();
  const sockaddr_in server = thruvex::MakeAddress(inet_addr("127.0.0.1"), thruvex::nAuxPort);
  thruvex_fuzz::Feed feed(data + 1, size - 1);
  thruvex::RunUdpBench(feed.TakeProgramEnd(), buffer.get(), server);
  return 0;
}
