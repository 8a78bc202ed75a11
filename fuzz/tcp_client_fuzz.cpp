// Fuzz target: the TCP client's handling of what a server sends. The first
// input byte chooses the block sizes; the rest is the server's byte stream.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  thruvex_fuzz::SetUpOnce();
  thruvex_fuzz::ChooseClientSizes(data[0]);
  static const thruvex::Buffer buffer = thruvex::NewBuffer();
  thruvex_fuzz::Feed feed(data + 1, size - 1);
  thruvex::RunTcpBench(feed.TakeProgramEnd(), buffer.get());
  return 0;
}
