// Fuzz target: the TCP server's handling of one connection. The input is the
// whole byte stream a client sends: control messages and blocks.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  thruvex_fuzz::SetUpOnce();
  thruvex::UseChannel(thruvex::Channel::kTcpServer);
  static const thruvex::Buffer send_buffer = thruvex::NewBuffer();
  static const thruvex::Buffer receive_buffer = thruvex::NewBuffer();
  thruvex_fuzz::Feed feed(data, size);
  thruvex::ServeTcp(feed.program_fd(), send_buffer.get(), receive_buffer.get());
  return 0;
}
