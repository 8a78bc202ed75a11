// A server run as a service, and clients run by scripts: every stop signal
// ends the program with its log whole, also when standard output has stalled;
// output that cannot be written is reported and never taken for success; a
// closed standard output never becomes a socket; a server restarts at once
// after a stop; and a log shows each connection's end as it happens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "peer.h"
#include "process.h"
#include "tcp_support.h"
#include "udp_support.h"

namespace tvtest {
namespace {

using tvtest::ReadFile;

using Clock = std::chrono::steady_clock;

constexpr char kServerIp[] = "127.0.0.1";
constexpr char kClientIp[] = "127.0.0.2";

// Checks `done` every 20 ms until it holds; false when `limit` passes first.
template <typename Done>
bool PollUntil(Done done, Millis limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits until the file at `path` holds `needle` `times` times.
bool WaitForFile(const std::string& path, const std::string& needle, Millis limit, int times = 1) {
  return PollUntil([&] { return Count(ReadFile(path), needle) >= times; }, limit);
}

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "thruvex-" + name + "-" + std::to_string(getpid()) + ".txt";
}

// Both ends of a pipe, closed on the way out.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    if (write >= 0) close(write);
  }
  void CloseRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  // Fills the pipe to the brim through a description of its own, so that the
  // program's end of it stays blocking.
  bool Fill() const {
    const int fd = open(("/proc/self/fd/" + std::to_string(write)).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string filler(4096, '#');
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    // Less than a page may still fit.
    while (::write(fd, "#", 1) > 0) {
    }
    const bool full = errno == EAGAIN;
    close(fd);
    return full;
  }
  // Everything read from the pipe so far, and what it still holds, read
  // without blocking.
  std::string Drain() {
    fcntl(read, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(read, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
    return got;
  }
  // Reads until what was read holds `needle`.
  bool ReadUntil(const std::string& needle, Millis limit) {
    return PollUntil([&] { return Drain().find(needle) != std::string::npos; }, limit);
  }
  std::string got;
};

// One whole TCP connection: a receive phase of three blocks and the marked
// one, then the end.
void WholeTcpSession(int32_t port) {
  Peer client = Peer::Connect(kServerIp, port);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(client.SendMsg(1, 1024));
  ASSERT_TRUE(client.SendBlocks(1024, 3));
  ASSERT_TRUE(client.SendMsg(0, 0));
  EXPECT_TRUE(client.WaitClosed(10s));
}

const std::string kWholeSession = Lit("TCP connection established ... \nReceiving from client, packet size  1k ... ") +
                                  tcp::kFigureOrInf + Lit("\nDone.\nTCP server listening.\n");
// The line of a connection that is in its receive phase when the stop comes.
const std::string kOpenLine = "TCP connection established ... \nReceiving from client, packet size  1k ... ";

// ---------------------------------------------------------------------------
// Stop signals

enum class Log { kFile, kPipe, kStalledPipe };

struct StopCase {
  int sig;
  Log log;
};

std::string Name(const testing::TestParamInfo<StopCase>& info) {
  const char* sig = info.param.sig == SIGINT ? "Int" : info.param.sig == SIGTERM ? "Term" : "Hup";
  const char* log = info.param.log == Log::kFile ? "File" : info.param.log == Log::kPipe ? "Pipe" : "StalledPipe";
  return std::string(sig) + log;
}

class StopSignal : public testing::TestWithParam<StopCase> {};

// A server that has served one connection and is inside the receive phase
// of the next is stopped. It ends with status 0 within 3 s, and its log holds
// every line printed, the unfinished last one included. With a pipe whose
// reader has stalled and which is full, the log holds every line that went
// out before the pipe filled, and the process still ends.
TEST_P(StopSignal, EndsWithTheLogWholeAndStatusZero) {
  const StopCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string path = TempPath("stop");
  Pipe stalled;
  ASSERT_GE(stalled.write, 0);
  StdoutTo to;
  to.kind = c.log == Log::kFile ? StdoutTo::kFile : c.log == Log::kPipe ? StdoutTo::kPipe : StdoutTo::kDescriptor;
  to.path = path;
  to.fd = stalled.write;
  auto server = Process::StartThruvex({"-s", "-t", "-h", kServerIp, "-p", std::to_string(port)}, to);
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitTcpListening(port));
  WholeTcpSession(port);
  // The connection's lines have gone out, since each line is flushed.
  if (c.log == Log::kFile) {
    ASSERT_TRUE(WaitForFile(path, "Done.\nTCP server listening.\n", 5s));
  } else if (c.log == Log::kPipe) {
    ASSERT_TRUE(server->WaitForOutput("Done.\nTCP server listening.\n", 5s));
  } else {
    ASSERT_TRUE(stalled.ReadUntil("Done.\nTCP server listening.\n", 5s)) << stalled.got;
    ASSERT_TRUE(stalled.Fill());
  }

  Peer open = Peer::Connect(kServerIp, port);
  ASSERT_TRUE(open.valid());
  ASSERT_TRUE(open.SendMsg(1, 1024));
  std::this_thread::sleep_for(500ms);
  const auto stop = Clock::now();
  EXPECT_EQ(server->Signal(c.sig, 5s), 0) << "still running, or ended by the signal";
  EXPECT_LT(Clock::now() - stop, 3s);

  std::string log;
  if (c.log == Log::kFile) log = ReadFile(path);
  if (c.log == Log::kPipe) log = server->Out();
  if (c.log == Log::kStalledPipe) log = stalled.Drain();
  unlink(path.c_str());
  const std::string before = tcp::kServerStart + kWholeSession;
  if (c.log == Log::kStalledPipe) {
    const size_t fill = log.find('#');
    ASSERT_NE(fill, std::string::npos) << log;
    EXPECT_TRUE(MatchAll(tcp::AfterBanner(log.substr(0, fill)), before)) << log.substr(0, fill);
  } else {
    EXPECT_TRUE(MatchAll(tcp::AfterBanner(log), before + Lit(kOpenLine))) << log;
  }
  EXPECT_EQ(server->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         testing::Values(StopCase{SIGINT, Log::kFile}, StopCase{SIGINT, Log::kPipe},
                                         StopCase{SIGINT, Log::kStalledPipe}, StopCase{SIGTERM, Log::kFile},
                                         StopCase{SIGTERM, Log::kPipe}, StopCase{SIGTERM, Log::kStalledPipe},
                                         StopCase{SIGHUP, Log::kFile}, StopCase{SIGHUP, Log::kPipe},
                                         StopCase{SIGHUP, Log::kStalledPipe}),
                         Name);

// A reader that takes the final write slowly but steadily gets all of it,
// however long that takes in all: the process ends only once standard
// output has taken nothing for 2 s. Here the UDP server's lines of many
// connections are held back behind an open TCP line, and the pipe holds one
// page, which the reader empties every 400 ms.
TEST(StopSignalSlowReader, GetsTheWholeFinalWrite) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  Pipe out;
  ASSERT_GE(out.write, 0);
  ASSERT_EQ(fcntl(out.write, F_SETPIPE_SZ, 4096), 4096);
  StdoutTo to;
  to.kind = StdoutTo::kDescriptor;
  to.fd = out.write;
  auto server = Process::StartThruvex({"-s", "-h", kServerIp, "-p", std::to_string(port)}, to);
  ASSERT_TRUE(server);
  ASSERT_TRUE(out.ReadUntil("TCP server listening.\n", 5s)) << out.got;
  ASSERT_TRUE(out.ReadUntil("UDP server listening.\n", 5s)) << out.got;
  Peer open = Peer::Connect(kServerIp, port);
  ASSERT_TRUE(open.valid());
  ASSERT_TRUE(open.SendMsg(1, 1024));
  ASSERT_TRUE(out.ReadUntil("TCP connection established ... \n", 5s)) << out.got;

  // About 35 KB held back: nine pieces of the final write.
  constexpr int kConnections = 600;
  const std::string kConnection = "UDP connection established ... \nDone.\nUDP server listening.\n";
  for (int i = 0; i < kConnections; ++i) {
    Peer udp = Peer::Connect(kServerIp, port + 1);
    ASSERT_TRUE(udp.valid());
    ASSERT_TRUE(udp.SendMsg(0, 0));
    ASSERT_TRUE(udp.WaitClosed(5s));
  }
  std::this_thread::sleep_for(200ms);  // the last connection's lines
  const std::string before = out.Drain();
  EXPECT_EQ(Count(before, "UDP connection established"), 0) << "not held back behind the TCP line";
  const std::string kOpen = "TCP connection established ... \nReceiving from client, packet size  1k ... ";
  ASSERT_EQ(before.substr(before.size() - std::min(before.size(), kOpen.size())), kOpen);

  ASSERT_EQ(kill(server->pid(), SIGTERM), 0);
  const auto stop = Clock::now();
  fcntl(out.read, F_SETFL, O_NONBLOCK);
  std::string after;
  char page[4096];
  while (server->Running() && Clock::now() - stop < 20s) {
    std::this_thread::sleep_for(400ms);
    const ssize_t n = read(out.read, page, sizeof page);
    if (n > 0) after.append(page, static_cast<size_t>(n));
  }
  const auto took = Clock::now() - stop;
  ssize_t n;
  while ((n = read(out.read, page, sizeof page)) > 0) after.append(page, static_cast<size_t>(n));
  EXPECT_EQ(server->Wait(1s), 0);
  EXPECT_GT(took, 3s) << "the final write did not have to wait for the reader";
  EXPECT_EQ(Count(after, kConnection), kConnections) << after.size() << " bytes";
  // The open line ends before the held lines follow.
  EXPECT_EQ(after.rfind("\n" + kConnection, 0), 0u) << after.substr(0, 200);
  EXPECT_EQ(server->Err(), "");
}

// ---------------------------------------------------------------------------
// Output errors

enum class Out { kDiskFull, kPipeWithoutReader, kClosed };

struct OutputCase {
  std::string name;
  bool tcp;
  Out out;
  int status;
  std::string err;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ClientOutput : public testing::TestWithParam<OutputCase> {};

// A client whose figures cannot be written says so once and stops at once,
// before any phase, with status 1, closing its connection. A client started
// with standard output closed runs as usual: its text goes nowhere, never
// into the connection.
TEST_P(ClientOutput, FailureIsReportedAndEndsTheRun) {
  const OutputCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server =
      StartServer({"-s", c.tcp ? "-t" : "-u", "-h", kServerIp, "-p", std::to_string(port)}, port, c.tcp, !c.tcp);
  ASSERT_TRUE(server);
  const std::string waiting = c.tcp ? "TCP server listening.\n" : "UDP server listening.\n";
  ASSERT_TRUE(server->WaitForOutput(waiting, 5s));

  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Pipe gone;
  gone.CloseRead();
  StdoutTo to;
  to.kind = c.out == Out::kClosed ? StdoutTo::kClosed : StdoutTo::kDescriptor;
  to.fd = c.out == Out::kDiskFull ? full : gone.write;
  std::vector<std::string> args{c.tcp ? "-t" : "-u", "-b", "1k", "-p", std::to_string(port)};
  if (!c.tcp) args.insert(args.end(), {"-h", kClientIp});
  args.push_back(kServerIp);
  const auto start = Clock::now();
  auto client = Process::StartThruvex(args, to);
  close(full);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Wait(60s), c.status);
  if (c.status != 0) {
    EXPECT_LT(Clock::now() - start, 5s) << "a phase ran";
  }
  EXPECT_EQ(WithoutDropNotes(client->Err()), c.err);

  ASSERT_TRUE(server->WaitForOutput(waiting, 10s, 2)) << server->Out();
  const std::string session = server->Out().substr(server->Out().find(waiting) + waiting.size());
  const std::string proto = c.tcp ? "TCP" : "UDP";
  if (c.status != 0) {
    EXPECT_EQ(session, proto + " connection established ... \nDone.\n" + waiting);
  } else {
    EXPECT_TRUE(
        MatchAll(session, Lit(proto + " connection established ... \nReceiving from client, packet size  1k ... ") +
                              tcp::kFigure + Lit("\nSending to client, packet size  1k ... ") + tcp::kFigure +
                              Lit("\nDone.\n" + waiting)))
        << session;
  }
  EXPECT_EQ(WithoutDropNotes(server->Err()), "");
  EXPECT_EQ(server->Interrupt(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ClientOutput,
    testing::Values(OutputCase{"TcpDiskFull", true, Out::kDiskFull, 1, "write(stdout): No space left on device\n"},
                    OutputCase{"UdpDiskFull", false, Out::kDiskFull, 1, "write(stdout): No space left on device\n"},
                    OutputCase{"TcpPipeWithoutReader", true, Out::kPipeWithoutReader, 1,
                               "write(stdout): Broken pipe\n"},
                    OutputCase{"TcpClosed", true, Out::kClosed, 0, ""},
                    OutputCase{"UdpClosed", false, Out::kClosed, 0, ""}),
    [](const auto& info) { return info.param.name; });

// A server that cannot write its log says so once and goes on serving: its
// clients still get their figures.
TEST(ServerOutput, FailureIsReportedOnceAndClientsAreStillServed) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  StdoutTo to;
  to.kind = StdoutTo::kDescriptor;
  to.fd = full;
  auto server = Process::StartThruvex({"-s", "-t", "-h", kServerIp, "-p", std::to_string(port)}, to);
  close(full);
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitTcpListening(port));
  WholeTcpSession(port);
  const RunResult client = RunThruvex({"-t", "-b", "1k", "-p", std::to_string(port), kServerIp}, 60s);
  ASSERT_TRUE(client.exited);
  EXPECT_EQ(client.status, 0);
  EXPECT_TRUE(MatchAll(tcp::AfterBanner(client.out), tcp::ClientRunPattern(" 1k"))) << client.out;
  EXPECT_EQ(client.err, "");
  EXPECT_EQ(server->Err(), "write(stdout): No space left on device\n");
  EXPECT_EQ(server->Interrupt(), 0);
}

// A server given any of descriptors 0, 1 and 2 closed (by a launcher that
// closes what it does not pass on) opens /dev/null there before anything
// else, so that none of its sockets takes the place of a standard stream.
TEST(ClosedDescriptor, IsOpenedOnDevNull) {
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
    const int32_t port = PickPorts();
    ASSERT_GT(port, 0);
    auto server = Process::Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + std::to_string(fd) + ">&-", BinaryPath(),
                                  "-s", "-h", kServerIp, "-p", std::to_string(port)});
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitTcpListening(port) && WaitTcpListening(port + 1) && WaitUdpBound(port + 1)) << server->Err();
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(server->pid()) + "/fd/" + std::to_string(fd);
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_STREQ(target, "/dev/null");
    EXPECT_EQ(server->Signal(SIGTERM), 0);
  }
}

// ---------------------------------------------------------------------------
// Restart and the log as it grows

// A server stopped while both its connections are open is started again at
// once on the same ports: the old connections still hold them, yet both
// servers listen, and serve.
TEST(Restart, StraightAfterAStopWithConnectionsOpen) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::vector<std::string> args{"-s", "-h", kServerIp, "-p", std::to_string(port)};
  auto first = StartServer(args, port, true, true);
  ASSERT_TRUE(first);
  Peer tcp_client = Peer::Connect(kServerIp, port);
  Peer udp_client = Peer::Connect(kServerIp, port + 1);
  ASSERT_TRUE(tcp_client.valid() && udp_client.valid());
  // Whichever server's line comes first, the other's waits for its end, so
  // the second accept is not seen; give it the time.
  ASSERT_TRUE(first->WaitForOutput(" connection established ... ", 5s)) << first->Out();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first->Signal(SIGTERM), 0);
  ASSERT_TRUE(TcpLingering(port)) << "the stopped server's connection no longer holds the port";
  ASSERT_TRUE(TcpLingering(port + 1));

  auto second = StartServer(args, port, true, true);
  ASSERT_TRUE(second) << "the restarted server does not listen";
  ASSERT_TRUE(second->WaitForOutput("UDP server listening.\n", 5s));
  ASSERT_TRUE(second->WaitForOutput("TCP server listening.\n", 5s));
  EXPECT_EQ(second->Err(), "");
  WholeTcpSession(port);
  Peer next = Peer::Connect(kServerIp, port + 1);
  ASSERT_TRUE(next.valid());
  ASSERT_TRUE(next.SendMsg(0, 0));
  EXPECT_TRUE(next.WaitClosed(5s));
  ASSERT_TRUE(second->WaitForOutput("UDP server listening.\n", 5s, 2)) << second->Out();
  EXPECT_EQ(second->Err(), "");
  EXPECT_EQ(second->Interrupt(), 0);
}

struct LogCase {
  bool tcp;
  bool file;
};

class PromptLog : public testing::TestWithParam<LogCase> {};

// With the log a pipe or a file, a connection's last lines reach it when the
// connection ends, not when the next one begins.
TEST_P(PromptLog, ShowsTheEndOfEachConnectionAsItHappens) {
  const LogCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string path = TempPath("log");
  StdoutTo to;
  to.kind = c.file ? StdoutTo::kFile : StdoutTo::kPipe;
  to.path = path;
  auto server = Process::StartThruvex({"-s", c.tcp ? "-t" : "-u", "-h", kServerIp, "-p", std::to_string(port)}, to);
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitTcpListening(c.tcp ? port : port + 1));
  std::string end;
  if (c.tcp) {
    WholeTcpSession(port);
    end = "Done.\nTCP server listening.\n";
  } else {
    Peer client = Peer::Connect(kServerIp, port + 1);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.SendMsg(1, 1024));
    ASSERT_TRUE(client.RecvMsg());
    ASSERT_TRUE(client.SendMsg(3, 0));
    ASSERT_TRUE(client.RecvMsg());
    ASSERT_TRUE(client.SendMsg(0, 0));
    EXPECT_TRUE(client.WaitClosed(5s));
    end = "Done.\nUDP server listening.\n";
  }
  if (c.file) {
    EXPECT_TRUE(WaitForFile(path, end, 3s)) << ReadFile(path);
  } else {
    EXPECT_TRUE(server->WaitForOutput(end, 3s)) << server->Out();
  }
  unlink(path.c_str());
  EXPECT_EQ(server->Interrupt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Logs, PromptLog,
                         testing::Values(LogCase{true, false}, LogCase{true, true}, LogCase{false, false},
                                         LogCase{false, true}),
                         [](const auto& info) {
                           return std::string(info.param.tcp ? "Tcp" : "Udp") + (info.param.file ? "File" : "Pipe");
                         });

}  // namespace
}  // namespace tvtest
