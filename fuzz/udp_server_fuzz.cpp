// Fuzz target: the UDP server's handling of one control connection. The input
// is the byte stream a client sends on it. The server's datagrams go to the
// program's own receiver on 127.0.0.1, which counts them as a client's would.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  thruvex_fuzz::SetUpOnce();
  thruvex_fuzz::StartReceiver();
  thruvex::UseChannel(thruvex::Channel::kUdpServer);
  static const thruvex::Buffer buffer = thruvex::NewBuffer();
  const sockaddr_in peer = thruvex::MakeAddress(inet_addr("127.0.0.1"), 0);
  thruvex_fuzz::Feed feed(data, size);
  thruvex::ServeUdp(feed.program_fd(), peer, buffer.get());
  return 0;
}
