// Test support: processes, pseudo-terminals and ports.
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tvtest {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into `argv`, which must outlive the result. The closing null is what execvp
// needs to find the end.
std::vector<char*> CArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child: exec argv with the given descriptors as 0, 1, 2; a negative
// one leaves that descriptor closed.
[[noreturn]] void ExecChild(const std::vector<std::string>& argv, int in, int out, int err) {
  const int from[3] = {in, out, err};
  for (int fd = 0; fd < 3; ++fd) {
    if (from[fd] < 0)
      close(fd);
    else
      dup2(from[fd], fd);
  }
  // Inherited pipe ends left open here would keep a reader from seeing the end of the output for
  // as long as this child lives.
  for (int fd = 3; fd < 256; ++fd) close(fd);
  // Ignored signals and the signal mask survive exec, so both are put back to defaults; otherwise
  // a signal sent by a test might have no effect on the program.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  auto args = CArgs(argv);
  execvp(args[0], args.data());
  std::perror("execvp");
  // _exit leaves out the exit handlers and buffered output that the child copied from the test
  // program. A command that cannot be run thus shows up as status 127, with the message on its
  // standard error.
  _exit(127);
}

void Drain(int fd, std::string& into, bool& eof) {
  char chunk[4096];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    eof = true;  // a pseudo-terminal says EIO once the child has gone
  }
}

// Binding to all addresses fails if the port is taken on any one of them. The socket is closed
// again at once, so the answer holds only for that moment.
bool PortFree(int type, int32_t port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// True when /proc/net/<table> has a socket on `port` in state `state` (hex).
bool ProcHas(const char* table, int32_t port, const char* state) {
  std::ifstream in(std::string("/proc/net/") + table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st;
    fields >> slot >> local >> remote >> st;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The local field is address:port in hexadecimal, so a port written 4E20 is 20000. The state
    // is compared as text and must be spelled as the kernel prints it.
    const long p = std::strtol(local.c_str() + colon + 1, nullptr, 16);
    if (p == port && st == state) return true;
  }
  return false;
}

bool WaitFor(bool (*probe)(int32_t), int32_t port, Millis limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (probe(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last look after the deadline catches a change during the final sleep, and gives a limit of 0
  // one probe.
  return probe(port);
}

}  // namespace

std::string BinaryPath() {
  // Another build of the program can be put under the same tests.
  const char* other = std::getenv("THRUVEX_TEST_BINARY");
  // A variable that is set but empty counts as not set.
  return other != nullptr && *other != '\0' ? other : THRUVEX_BINARY;
}

std::string Banner() {
  return "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\n"
         "Copyright (c) 2026 The thruvex developers. Free to use, no warranty.\n";
}

RunResult RunCommand(const std::vector<std::string>& argv, Millis limit) {
  RunResult r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  const int null_in = open("/dev/null", O_RDONLY);
  const pid_t pid = fork();
  if (pid == 0) ExecChild(argv, null_in, out[1], err[1]);
  close(null_in);
  // The parent gives up its write ends; while it held them, the pipes would never reach their end.
  close(out[1]);
  close(err[1]);
  bool out_eof = false, err_eof = false;
  const auto end = Clock::now() + limit;
  // Both pipes are read in turn, because a child blocked on a full pipe could not go on to close
  // the other one. The limit covers this reading.
  while (!out_eof || !err_eof) {
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (!out_eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) Drain(out[0], r.out, out_eof);
    if (!err_eof && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) Drain(err[0], r.err, err_eof);
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // The child is collected after a timeout as well, so that no zombie stays behind.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    // A run that went over the limit never counts as exited, even if the child ended by itself
    // just before the kill.
    r.exited = !r.timed_out;
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

RunResult RunThruvex(const std::vector<std::string>& args, Millis limit) {
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, limit);
}

// `slave` becomes the child's standard output and `master` the end read here. For a file or a
// given descriptor `master` stays -1, as there is nothing to read back; a kind that sets neither
// leaves the child's output closed.
std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv, const StdoutTo& to) {
  int master = -1, slave = -1;
  if (to.kind == StdoutTo::kTerminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return nullptr;
    const char* slave_name = ptsname(master);
    if (slave_name == nullptr) return nullptr;
    slave = open(slave_name, O_RDWR | O_NOCTTY);
    if (slave < 0) return nullptr;
    // Raw mode stops the terminal from turning each "\n" into "\r\n", so tests see the bytes just
    // as the program wrote them.
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  } else if (to.kind == StdoutTo::kPipe) {
    int out[2];
    if (pipe(out) != 0) return nullptr;
    master = out[0];
    slave = out[1];
  } else if (to.kind == StdoutTo::kFile) {
    slave = open(to.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (slave < 0) return nullptr;
  } else if (to.kind == StdoutTo::kDescriptor) {
    // The copy is closed below, while the caller's own descriptor stays open.
    slave = dup(to.fd);
    if (slave < 0) return nullptr;
  }
  int err[2];
  if (pipe(err) != 0) return nullptr;
  const int null_in = open("/dev/null", O_RDONLY);

  std::unique_ptr<Process> p(new Process);
  p->pid_ = fork();
  if (p->pid_ == 0) ExecChild(argv, null_in, slave, err[1]);
  close(null_in);
  if (slave >= 0) close(slave);
  close(err[1]);
  p->out_fd_ = master;
  p->err_fd_ = err[0];
  // The thread comes last because ReadLoop uses the descriptors set just above without taking the
  // lock.
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  return p;
}

std::unique_ptr<Process> Process::StartThruvex(const std::vector<std::string>& args, const StdoutTo& to) {
  std::vector<std::string> argv{BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Start(argv, to);
}

void Process::ReadLoop() {
  bool out_eof = out_fd_ < 0, err_eof = false;
  std::string out_chunk, err_chunk;
  while (!out_eof || !err_eof) {
    // poll skips an entry whose descriptor is -1. Without this, a stream that has ended would wake
    // it again and again while the other is still open.
    pollfd fds[2] = {{out_eof ? -1 : out_fd_, POLLIN, 0}, {err_eof ? -1 : err_fd_, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    out_chunk.clear();
    err_chunk.clear();
    if (!out_eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) Drain(out_fd_, out_chunk, out_eof);
    if (!err_eof && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) Drain(err_fd_, err_chunk, err_eof);
    // Reading is done before the lock is taken, so Out and Err are not held up by it. Text and end
    // flags change under one lock, so a waiter that sees the end also has the last text.
    std::lock_guard<std::mutex> hold(lock_);
    out_ += out_chunk;
    err_ += err_chunk;
    out_eof_ = out_eof;
    err_eof_ = err_eof;
    grown_.notify_all();
  }
}

Process::~Process() {
  // The kill makes the child's ends close, which lets the reader thread finish. The descriptors
  // are closed only after the join, since the thread reads from them.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Reap(5s);
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  close(err_fd_);
}

std::string Process::Out() {
  std::lock_guard<std::mutex> hold(lock_);
  return out_;
}

std::string Process::Err() {
  std::lock_guard<std::mutex> hold(lock_);
  return err_;
}

bool Process::WaitForOutput(const std::string& needle, Millis limit, int times) {
  std::unique_lock<std::mutex> hold(lock_);
  // The count covers all output since the start, not just what comes after this call. The end of
  // the output also stops the wait, so the count is checked once more to tell success from an
  // early end.
  return grown_.wait_for(hold, limit, [&] { return Count(out_, needle) >= times || out_eof_; }) &&
         Count(out_, needle) >= times;
}

bool Process::WaitForError(const std::string& needle, Millis limit) {
  std::unique_lock<std::mutex> hold(lock_);
  return grown_.wait_for(hold, limit, [&] { return err_.find(needle) != std::string::npos || err_eof_; }) &&
         err_.find(needle) != std::string::npos;
}

// Gives the exit status, or -1 both when a signal ended the process and when time ran out; Running
// tells the two apart. The wait status is kept, so later calls answer at once.
int Process::Reap(Millis limit) {
  if (reaped_) return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
  const auto end = Clock::now() + limit;
  for (;;) {
    const pid_t done = waitpid(pid_, &wait_status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // Let the reader take in what the process wrote last.
      if (reader_.joinable()) reader_.join();
      return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
    }
    // The deadline is checked after waitpid, so a limit of 0 still tries once, which Running
    // relies on.
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

int Process::Interrupt(Millis limit) { return Signal(SIGINT, limit); }

int Process::Signal(int sig, Millis limit) {
  // Once the process is reaped, its number may belong to another process, so no signal is sent.
  if (!reaped_) kill(pid_, sig);
  return Reap(limit);
}

int Process::Wait(Millis limit) { return Reap(limit); }

bool Process::Running() {
  if (reaped_) return false;
  Reap(0ms);
  return !reaped_;
}

int Count(const std::string& text, const std::string& needle) {
  // An empty needle is found at every position without moving on, so the loop below would not end.
  if (needle.empty()) return 0;
  int n = 0;
  // Matches do not overlap: "aa" is counted once in "aaa" and twice in "aaaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

int32_t PickPorts() {
  // Reservations are files in a shared directory, made with O_EXCL; a stale
  // one (older than ten minutes) is taken over.
  const std::string dir = "/tmp/thruvex-test-ports";
  mkdir(dir.c_str(), 0777);
  constexpr int32_t kLow = 20000, kHigh = 32000;
  // The process number spreads the starting points. For 1235 the remainder is 11965, giving 31965,
  // which the next line makes 31964. The search goes up in pairs and wraps from 31998 to 20000.
  int32_t start = kLow + static_cast<int32_t>((getpid() * 7919L) % (kHigh - kLow));
  start -= start % 2;
  for (int32_t i = 0; i < kHigh - kLow; i += 2) {
    const int32_t port = kLow + (start - kLow + i) % (kHigh - kLow);
    const std::string mark = dir + "/" + std::to_string(port);
    // O_EXCL lets just one process create the mark. The marks stay, so a second call in the same
    // process moves on to another pair.
    int fd = open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (fd < 0) {
      struct stat st {};
      if (stat(mark.c_str(), &st) == 0 && st.st_mtime + 600 < time(nullptr)) {
        unlink(mark.c_str());
        fd = open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
      }
    }
    if (fd < 0) continue;
    close(fd);
    // The mark only keeps out other users of this function; the binds find ports held by anything
    // else. A pair that fails here keeps its mark and is passed over until that is stale.
    if (PortFree(SOCK_STREAM, port) && PortFree(SOCK_STREAM, port + 1) && PortFree(SOCK_DGRAM, port + 1) &&
        PortFree(SOCK_DGRAM, port))
      return port;
  }
  return -1;
}

bool TcpListening(int32_t port) { return ProcHas("tcp", port, "0A"); }
bool UdpBound(int32_t port) { return ProcHas("udp", port, "07"); }
bool TcpLingering(int32_t port) {
  return ProcHas("tcp", port, "04") || ProcHas("tcp", port, "05") || ProcHas("tcp", port, "06");
}
bool WaitTcpListening(int32_t port, Millis limit) { return WaitFor(TcpListening, port, limit); }
bool WaitUdpBound(int32_t port, Millis limit) { return WaitFor(UdpBound, port, limit); }

std::unique_ptr<Process> StartServer(const std::vector<std::string>& args, int32_t port, bool servesTcp,
                                     bool servesUdp) {
  auto p = Process::StartThruvex(args);
  if (!p) return p;
  // Returning null destroys `p`, which kills a server that did not come up in time.
  if (servesTcp && !WaitTcpListening(port)) return nullptr;
  if (servesUdp && !WaitTcpListening(port + 1)) return nullptr;
  return p;
}

// Tries the real command, so a missing tool and a lack of rights both give false.
bool CanUnshareNet() {
  const RunResult r = RunCommand({"unshare", "-n", "true"}, 10s);
  return r.exited && r.status == 0;
}

}  // namespace tvtest
