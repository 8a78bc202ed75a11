// Fuzz harness support: the process-wide set-up of every target, and the
// socket pair over which one input reaches a routine of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

#include "thruvex.h"

namespace thruvex_fuzz {

// Once per process: standard output to /dev/null, SIGPIPE ignored as the
// program ignores it, the alarm service started, and every deadline that
// StartAlarm arms shortened to 1 ms per second, so that a six-second phase
// lasts 6 ms and the receive bound 66 ms.
void SetUpOnce();

// The program's UDP receiver on 127.0.0.1 at a free port, which becomes
// nAuxPort; started once, and the process ends if it cannot bind.
void StartReceiver();

// The block sizes a client runs, chosen by one byte of the input: one or two
// sizes from a table that reaches both ends of the range and the odd sizes.
void ChooseClientSizes(uint8_t choice);

// A connected AF_UNIX stream pair. One thread writes the input to the
// harness's end and then shuts its write side down; another reads and
// discards everything the program sends. So every receive of the program ends
// at the input's end instead of waiting on a silent peer, and every send is
// taken. The destructor closes the program's end, if the program has not
// taken it, and joins both threads.
class Feed {
 public:
  Feed(const uint8_t* data, size_t size);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  int program_fd() const { return program_; }
  // For the clients, which own and close their connection.
  thruvex::Socket TakeProgramEnd();

 private:
  int program_ = -1;
  int harness_ = -1;
  std::thread writer_;
  std::thread drainer_;
};

}  // namespace thruvex_fuzz
