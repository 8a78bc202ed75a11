// Test support: running the thruvex binary, in the foreground or as a
// background server, and picking free loopback ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvtest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Path of the thruvex binary under test.
std::string BinaryPath();

// The banner every run begins with.
std::string Banner();

struct RunResult {
  bool exited = false;     // ended by exit (not by a signal or the time limit)
  int status = -1;         // exit status when exited
  int signal = 0;          // terminating signal, if any
  bool timed_out = false;  // killed after the time limit
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs argv (argv[0] is a path or a name on PATH) to its end, killing it after
// `limit`. Standard output and error are pipes; standard input is /dev/null.
RunResult RunCommand(const std::vector<std::string>& argv, Millis limit = 30s);

// RunCommand on the thruvex binary with these arguments.
RunResult RunThruvex(const std::vector<std::string>& args, Millis limit = 30s);

// Where a background program's standard output goes.
struct StdoutTo {
  // kDescriptor: a descriptor of the test's own (a full device, a pipe whose
  // reader has gone or stalls), which Out() cannot read. kClosed: standard
  // output is closed (>&-), as a launcher that closes descriptors leaves it.
  enum Kind { kTerminal, kPipe, kFile, kDescriptor, kClosed } kind = kTerminal;
  std::string path;  // for kFile
  int fd = -1;       // for kDescriptor; the test keeps it
};

// A program running in the background. By default its standard output is a
// pseudo-terminal in raw mode, so that it is line-buffered as on a console and
// every byte arrives as written; it can be a pipe (fully buffered, read by
// Out()) or a file instead. Standard error is a pipe. The destructor kills and
// reaps the process if it is still running.
class Process {
 public:
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const StdoutTo& to = {});
  // The thruvex binary with these arguments.
  static std::unique_ptr<Process> StartThruvex(const std::vector<std::string>& args, const StdoutTo& to = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out();
  std::string Err();

  // Waits until standard output holds `needle` at least `times` times.
  bool WaitForOutput(const std::string& needle, Millis limit, int times = 1);
  // Waits until standard error holds `needle`.
  bool WaitForError(const std::string& needle, Millis limit);

  // Sends SIGINT and waits for the end; the exit status, or -1 when the process
  // did not exit normally within `limit`.
  int Interrupt(Millis limit = 5s);
  // The same with another signal.
  int Signal(int sig, Millis limit = 5s);
  // Waits for the end; the exit status, or -1 (killed by a signal or still
  // running after `limit`).
  int Wait(Millis limit);
  bool Running();

 private:
  Process() = default;
  void ReadLoop();
  int Reap(Millis limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  std::mutex lock_;
  std::condition_variable grown_;
  std::string out_;
  std::string err_;
  bool out_eof_ = false;
  bool err_eof_ = false;
  std::thread reader_;
};

// Counts the non-overlapping occurrences of needle in text.
int Count(const std::string& text, const std::string& needle);

// A port p such that p and p + 1 are free for TCP and UDP on every local
// address, below the ephemeral range, and reserved across the test processes
// of one run so that parallel tests never share one.
int32_t PickPorts();

// Waits until a TCP socket listens on `port`, or a UDP socket is bound to it.
bool WaitTcpListening(int32_t port, Millis limit = 10s);
bool WaitUdpBound(int32_t port, Millis limit = 10s);
bool TcpListening(int32_t port);
bool UdpBound(int32_t port);
// True when a TCP connection whose local end is `port` is closing or closed
// and still holds the port (FIN_WAIT or TIME_WAIT).
bool TcpLingering(int32_t port);

// Starts a thruvex server with these arguments and waits until it listens on
// the ports that go with `servesTcp` and `servesUdp` (port and port + 1).
std::unique_ptr<Process> StartServer(const std::vector<std::string>& args, int32_t port, bool servesTcp,
                                     bool servesUdp);

// True when this process may create network namespaces (unshare -n).
bool CanUnshareNet();

}  // namespace tvtest
