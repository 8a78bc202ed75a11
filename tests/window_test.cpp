// -w on both ends and the UDP drop notes, on loopback: the buffers that the
// sockets really get (read back with ss), none set with -w 0, what a process
// that may not raise the system's limits is told, and a UDP receive phase
// whose own socket queue runs over.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "patterns.h"
#include "peer.h"
#include "process.h"
#include "scratch.h"
#include "udp_support.h"
#ifdef WINDOW_READS_REPORT
#include "report_reads.h"
#endif

namespace tvtest {
namespace {

#ifdef WINDOW_READS_REPORT
using thruvex::report::Direction;
using thruvex::report::End;
using thruvex::report::Limit;
#endif

struct Buffers {
  long long rb = -1;  // the kernel's sk_rcvbuf and sk_sndbuf, as ss shows them
  long long tb = -1;
};

// The buffers of the one socket that `ss` with these arguments lists.
Buffers SocketBuffers(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ss", "-Hmn"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = RunCommand(argv, 10s);
  Buffers b;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("rb([0-9]+),t[0-9]+,tb([0-9]+)"))) {
    b.rb = std::stoll(m[1]);
    b.tb = std::stoll(m[2]);
  }
  return b;
}

Buffers Listening(int32_t port) { return SocketBuffers({"-tl", "sport = :" + std::to_string(port)}); }
Buffers Datagram(int32_t port) { return SocketBuffers({"-ul", "sport = :" + std::to_string(port)}); }
Buffers Established(const std::string& filter) { return SocketBuffers({"-t", "state", "established", filter}); }

long long ProcValue(const std::string& path, int field) {
  std::ifstream in(path);
  long long v = -1;
  for (int i = 0; i <= field; ++i) in >> v;
  return v;
}

bool HasSs() { return RunCommand({"ss", "-V"}, 10s).status == 0; }

// Packets the system dropped before any socket saw them: the per-CPU input
// backlogs (the second column of /proc/net/softnet_stat, in hex).
long long BacklogDrops() {
  std::ifstream in("/proc/net/softnet_stat");
  long long total = 0;
  for (std::string processed, dropped, rest; in >> processed >> dropped && std::getline(in, rest);)
    total += std::stoll(dropped, nullptr, 16);
  return total;
}

// Linux keeps twice the size asked: its own overhead counted in.
TEST(WindowBuffers, EverySocketOfAnEndGetsTheSizeOfItsOption) {
  if (!HasSs()) GTEST_SKIP() << "needs ss";
  // 1 MiB is more than net.core.rmem_max grants by default; root may take it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for buffers beyond net.core.rmem_max";
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  auto server = StartServer({"-s", "-h", "127.0.0.1", "-p", p, "-w", "1m"}, port, true, true);
  ASSERT_TRUE(server);
  const Buffers listening = Listening(port), control = Listening(port + 1), datagram = Datagram(port + 1);
  EXPECT_EQ(listening.rb, 2097152);
  EXPECT_EQ(listening.tb, 2097152);
  EXPECT_EQ(control.rb, 2097152);
  EXPECT_EQ(datagram.rb, 2097152);
  EXPECT_EQ(datagram.tb, 2097152);
  {
    Peer client = Peer::Connect("127.0.0.1", port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(server->WaitForOutput("TCP connection established ... ", 10s));
    const Buffers accepted = Established("( sport = :" + p + " )");
    EXPECT_EQ(accepted.rb, 2097152);
    EXPECT_EQ(accepted.tb, 2097152);
  }
  EXPECT_EQ(server->Err(), "");  // root may have any size; nothing to say
  EXPECT_EQ(server->Interrupt(), 0);

  // The client's socket, seen from a fake server.
  Listener listener("127.0.0.1", port);
  ASSERT_TRUE(listener.valid());
  auto client = Process::StartThruvex({"-t", "-b", "1k", "-w", "1m", "-p", p, "127.0.0.1"});
  ASSERT_TRUE(client);
  Peer accepted = listener.Accept(10s);
  ASSERT_TRUE(accepted.valid());
  const Buffers own = Established("( dport = :" + p + " )");
  EXPECT_EQ(own.rb, 2097152);
  EXPECT_EQ(own.tb, 2097152);
  accepted.Reset();
  EXPECT_EQ(client->Wait(20s), 1);  // the server went away
}

// Without -w every socket asks for 131072 bytes; -w 0 asks for nothing, so
// the sockets keep the system's own sizes and TCP tunes them.
TEST(WindowBuffers, WithoutTheOptionAndWithZero) {
  if (!HasSs()) GTEST_SKIP() << "needs ss";
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  {
    auto server = StartServer({"-s", "-h", "127.0.0.1", "-p", p}, port, true, true);
    ASSERT_TRUE(server);
    const Buffers listening = Listening(port), datagram = Datagram(port + 1);
    EXPECT_EQ(listening.rb, 262144);
    EXPECT_EQ(listening.tb, 262144);
    EXPECT_EQ(datagram.rb, 262144);
    EXPECT_EQ(datagram.tb, 262144);
    EXPECT_EQ(server->Interrupt(), 0);
  }
  auto server = StartServer({"-s", "-h", "127.0.0.1", "-p", p, "-w", "0"}, port, true, true);
  ASSERT_TRUE(server);
  const Buffers listening = Listening(port), datagram = Datagram(port + 1);
  EXPECT_EQ(listening.rb, ProcValue("/proc/sys/net/ipv4/tcp_rmem", 1));
  EXPECT_EQ(listening.tb, ProcValue("/proc/sys/net/ipv4/tcp_wmem", 1));
  EXPECT_EQ(datagram.rb, ProcValue("/proc/sys/net/core/rmem_default", 0));
  EXPECT_EQ(datagram.tb, ProcValue("/proc/sys/net/core/wmem_default", 0));
  EXPECT_EQ(server->Err(), "");
  EXPECT_EQ(server->Interrupt(), 0);
}

// A process that may not raise the system's limits gets at most rmem_max and
// wmem_max, and says so once, however many sockets it opens.
TEST(WindowBuffers, LessThanAskedIsSaidOnce) {
  const long long rmem_max = ProcValue("/proc/sys/net/core/rmem_max", 0);
  const long long wmem_max = ProcValue("/proc/sys/net/core/wmem_max", 0);
  if (rmem_max <= 0 || wmem_max <= 0 || rmem_max > 128 * 1048576LL || wmem_max > 128 * 1048576LL)
    GTEST_SKIP() << "no usable net.core limits";
  const RunResult probe = RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "true"}, 10s);
  if (!probe.exited || probe.status != 0) GTEST_SKIP() << "needs setpriv to drop privileges";
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string asked = std::to_string(2 * std::max(rmem_max, wmem_max) / 1048576 + 1) + "m";
  // Nobody listens there: the socket is made and configured, and its connect fails.
  const RunResult r = RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BinaryPath(), "-t",
                                  "-w", asked, "-p", std::to_string(port), "127.0.0.1"},
                                 20s);
  if (r.status == 126 || r.status == 127) GTEST_SKIP() << "the binary is out of reach of an unprivileged user";
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);  // the connect failed
  EXPECT_EQ(r.err, "thruvex: -w " + asked + ": the system grants only " + std::to_string((rmem_max + 512) / 1024) +
                       " KiB for a receive buffer (net.core.rmem_max) and " + std::to_string((wmem_max + 512) / 1024) +
                       " KiB for a send buffer (net.core.wmem_max)\nconnect(): Connection refused\n");

  // Once per end, however many sockets it sets: a UDP client (its datagram
  // socket and its control connection) and a server of both protocols (two
  // listeners, the datagram socket, every accepted connection).
  const std::string grants = "thruvex: -w " + asked + ": the system grants only ";
  const std::vector<std::string> drop{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BinaryPath()};
  {
    SCOPED_TRACE("UDP client");
    std::vector<std::string> argv = drop;
    argv.insert(argv.end(), {"-u", "-w", asked, "-h", "127.0.0.1", "-p", std::to_string(port), "127.0.0.1"});
    const RunResult u = RunCommand(argv, 20s);
    ASSERT_TRUE(u.exited);
    EXPECT_EQ(u.status, 1);
    EXPECT_EQ(Count(u.err, grants), 1) << u.err;
    EXPECT_EQ(u.err.rfind(grants, 0), 0u) << u.err;
    EXPECT_NE(u.err.find("\nconnect(): Connection refused\n"), std::string::npos) << u.err;
  }
  {
    SCOPED_TRACE("server");
    std::vector<std::string> argv = drop;
    argv.insert(argv.end(), {"-s", "-w", asked, "-h", "127.0.0.1", "-p", std::to_string(port)});
    auto server = Process::Start(argv);
    ASSERT_TRUE(server);
    ASSERT_TRUE(WaitTcpListening(port) && WaitTcpListening(port + 1) && WaitUdpBound(port + 1)) << server->Err();
    for (const int32_t to : {port, port + 1}) {
      Peer client = Peer::Connect("127.0.0.1", to);
      ASSERT_TRUE(client.valid());
      ASSERT_TRUE(server->WaitForOutput("connection established ... ", 10s, to - port + 1)) << server->Out();
    }
    ASSERT_TRUE(server->WaitForOutput("Done.\n", 10s, 2)) << server->Out();
    EXPECT_EQ(server->Interrupt(), 0);
    EXPECT_EQ(Count(server->Err(), grants), 1) << server->Err();
    EXPECT_EQ(Count(server->Err(), "\n"), 1) << server->Err();
  }
}

// Holds the calling thread, and so the programs it starts, to the first of
// the processors it may run on, until it goes out of scope.
class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&before_);
    if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    held_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (held_) (void)sched_setaffinity(0, sizeof before_, &before_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  bool held() const { return held_; }

 private:
  cpu_set_t before_;
  bool held_ = false;
};

// A receive phase into a socket of 4 KiB: its own queue drops most of what
// comes, and each end says how many, in numbers that add up.
TEST(WindowDrops, AReceiveQueueThatRunsOverIsSaidWithItsShare) {
  // Both ends on one processor: a receiver then runs only while its sender
  // waits, and its 4 KiB queue runs over by far more than the 1% that a
  // note needs. With a processor each, a receiver may keep up all the phase.
  const OneProcessor processor;
  ASSERT_TRUE(processor.held());
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  auto server = StartServer({"-s", "-u", "-h", "127.0.0.1", "-p", p, "-w", "4k"}, port, false, true);
  ASSERT_TRUE(server);
  const long long backlog_before = BacklogDrops();
  const RunResult client = RunThruvex({"-u", "-b", "1k", "-w", "4k", "-h", "127.0.0.2", "-p", p, "127.0.0.1"}, 60s);
  const long long backlog_drops = BacklogDrops() - backlog_before;
  ASSERT_TRUE(client.exited) << client.err;
  EXPECT_EQ(client.status, 0);
  // Standard output is as ever; the note follows the line.
  udp::Groups out;
  ASSERT_TRUE(udp::FullMatch(client.out, out,
                             Lit(Banner() + "\nUDP connection established.\nPacket size  1k bytes: ") + udp::kFigure +
                                 udp::kLoss + Lit(" Tx, ") + udp::kFigure + udp::kLoss + Lit(" Rx.\nDone.\n\n")))
      << client.out;
  const auto c =
      MatchAll(client.err, Lit("thruvex: Rx 1k: this host's socket queue dropped ") + "([0-9]+)" + Lit(" of the ") +
                               "([0-9]+)" + Lit(" datagrams lost (the network lost ") + "([0-9]+)" +
                               Lit("); run both ends with -w 4m, or give the receiver a quieter CPU\n"));
  ASSERT_TRUE(c) << client.err;
  const long long dropped = std::stoll((*c)[1]), lost = std::stoll((*c)[2]), network = std::stoll((*c)[3]);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(dropped + network, lost);
  // Loopback loses nothing but what a busy machine's input backlog drops: the
  // few datagrams still in the 4 KiB queue when the count was taken are late,
  // not lost.
  EXPECT_LE(network, backlog_drops);
  EXPECT_GT(std::stoll(out[4]), 0);  // the printed Rx loss

  ASSERT_TRUE(server->WaitForOutput("UDP server listening.\n", 10s, 2)) << server->Out();
  const auto s = MatchAll(server->Err(),
                          Lit("thruvex: Receiving 1k from 127.0.0.2: this host's socket queue dropped ") + "([0-9]+)" +
                              Lit(" datagrams; run both ends with -w 4m, or give the receiver a "
                                  "quieter CPU\n"));
  ASSERT_TRUE(s) << server->Err();
  // Only this client sent to the server's socket: the note is all its drops.
  EXPECT_EQ(std::stoll((*s)[1]), udp::UdpDrops("127.0.0.1", port + 1));
  EXPECT_EQ(server->Out().find("nan"), std::string::npos);
#ifdef WINDOW_READS_REPORT
  ExpectReportReads(client.out + client.err, End::kClient, Direction::kRx, "1k", Limit::kReceiveQueue);
  ExpectReportReads(server->Out() + server->Err(), End::kServer, Direction::kTx, "1k", Limit::kReceiveQueue);
#endif
  EXPECT_EQ(server->Interrupt(), 0);
}

// A TCP client queued behind another gets, on both ends, the note that its
// figure is not the link's, whatever the server's buffers: with the default
// ones the server's window closes during the wait; with -w 4m (and with the
// sizes that -w 0 leaves TCP to tune) they hold the whole wait, the window
// never closes, and the client's retransmissions time out instead.
class WindowQueuedClient : public testing::TestWithParam<std::string> {};

TEST_P(WindowQueuedClient, BothEndsSayTheFigureIsNotTheLinks) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  std::vector<std::string> args{"-s", "-t", "-h", "127.0.0.1", "-p", p};
  if (!GetParam().empty()) args.insert(args.end(), {"-w", GetParam()});
  auto server = StartServer(args, port, true, false);
  ASSERT_TRUE(server);
  const std::vector<std::string> client_args{"-t", "-b", "8k", "-p", p, "127.0.0.1"};
  auto first = Process::StartThruvex(client_args);
  ASSERT_TRUE(first);
  ASSERT_TRUE(server->WaitForOutput("TCP connection established ... ", 10s)) << server->Out();
  std::this_thread::sleep_for(1s);
  auto second = Process::StartThruvex(client_args);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->Wait(40s), 0) << first->Err();
  EXPECT_EQ(second->Wait(60s), 0) << second->Err();
  EXPECT_EQ(first->Err(), "");
  EXPECT_TRUE(MatchAll(second->Err(), Lit("thruvex: Tx 8k: the server took no data for ") + "[0-9]+\\.[0-9]" +
                                          Lit(" of ") + "[0-9]+\\.[0-9]" +
                                          Lit(" s (it was serving another client); this figure is not the link's\n")))
      << second->Err();
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 3)) << server->Out();
  EXPECT_EQ(server->Err(),
            "thruvex: Receiving 8k from 127.0.0.1: the client's data had arrived while another client was served; "
            "this figure is not the link's\n");
#ifdef WINDOW_READS_REPORT
  ExpectReportReads(second->Out() + second->Err(), End::kClient, Direction::kTx, "8k", Limit::kReceiverIdle);
#endif
  EXPECT_EQ(server->Interrupt(), 0);
}

INSTANTIATE_TEST_SUITE_P(ServerBuffers, WindowQueuedClient, testing::Values("4m", "0", ""), [](const auto& info) {
  return info.param.empty() ? std::string("Default") : "W" + info.param;
});

// Where a program's standard error goes in the cases below: a pipe whose
// reader has stalled and that is full (a FIFO in the scratch folder, held
// open and filled by the test), a full device, or closed.
enum class ErrTo { kStalledPipe, kFull, kClosed };

struct StalledErr {
  ErrTo to;
  Scratch scratch;
  int fd = -1;  // the test's end of the FIFO
  std::string redirect;

  explicit StalledErr(ErrTo t) : to(t) {
    switch (to) {
      case ErrTo::kStalledPipe: {
        const std::string fifo = (scratch.path() / "stall").string();
        if (mkfifo(fifo.c_str(), 0600) != 0) return;
        fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        const std::string fill(4096, 'x');
        while (fd >= 0 && write(fd, fill.data(), fill.size()) > 0) {
        }
        redirect = "2>" + fifo;
        break;
      }
      case ErrTo::kFull: redirect = "2>/dev/full"; break;
      case ErrTo::kClosed: redirect = "2>&-"; break;
    }
  }
  ~StalledErr() {
    if (fd >= 0) close(fd);
  }
  bool ready() const { return !redirect.empty(); }
};

// thruvex with these arguments, its standard error sent by `redirect`.
std::vector<std::string> ShellRun(const std::vector<std::string>& args, const std::string& redirect) {
  std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" " + redirect, BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string ErrToName(ErrTo to) {
  switch (to) {
    case ErrTo::kStalledPipe: return "StalledPipe";
    case ErrTo::kFull: return "DevFull";
    case ErrTo::kClosed: return "Closed";
  }
  return "Unknown";
}

// Both ends on one processor, so that the 4 KiB queues run over by more
// than the 1% that a note needs (see WindowDrops), and standard error sent
// where the case says.
class WindowNotesNeverWait : public testing::TestWithParam<ErrTo> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(processor_.held());
    ASSERT_TRUE(err_.ready());
  }
  const OneProcessor processor_;
  StalledErr err_{GetParam()};
};

// A note is advice: a server whose standard error takes nothing serves a
// UDP client whose phase has notes (4 KiB buffers drop datagrams) and the
// TCP client after it in full.
TEST_P(WindowNotesNeverWait, ServerServesEveryClientInFull) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  auto server = Process::Start(ShellRun({"-s", "-h", "127.0.0.1", "-p", p, "-w", "4k"}, err_.redirect),
                               {StdoutTo::kPipe, {}, -1});
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitTcpListening(port) && WaitTcpListening(port + 1) && WaitUdpBound(port + 1));
  const RunResult udp = RunThruvex({"-u", "-b", "1k", "-w", "4k", "-h", "127.0.0.2", "-p", p, "127.0.0.1"}, 60s);
  ASSERT_TRUE(udp.exited) << udp.err;
  EXPECT_EQ(udp.status, 0) << udp.err;
  EXPECT_TRUE(udp::FullMatch(udp.out, Lit(Banner() + "\nUDP connection established.\nPacket size  1k bytes: ") +
                                          udp::kFigure + udp::kLoss + Lit(" Tx, ") + udp::kFigure + udp::kLoss +
                                          Lit(" Rx.\nDone.\n\n")))
      << udp.out;
  const RunResult tcp = RunThruvex({"-t", "-b", "8k", "-p", p, "127.0.0.1"}, 60s);
  ASSERT_TRUE(tcp.exited) << tcp.err;
  EXPECT_EQ(tcp.status, 0) << tcp.err;
  EXPECT_NE(tcp.out.find(" Rx.\nDone.\n"), std::string::npos) << tcp.out;
  // The server's own lines of both clients, up to its waiting lines after them.
  EXPECT_TRUE(server->WaitForOutput("UDP server listening.\n", 10s, 2)) << server->Out();
  EXPECT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 2)) << server->Out();
  EXPECT_EQ(Count(server->Out(), "\nDone.\n"), 2) << server->Out();
  EXPECT_EQ(server->Interrupt(), 0);
}

// The same for a client whose standard error takes nothing: its run with
// notes ends in full, with status 0.
TEST_P(WindowNotesNeverWait, ClientEndsItsRunInFull) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  auto server = StartServer({"-s", "-u", "-h", "127.0.0.1", "-p", p, "-w", "4k"}, port, false, true);
  ASSERT_TRUE(server);
  const RunResult r =
      RunCommand(ShellRun({"-u", "-b", "1k", "-w", "4k", "-h", "127.0.0.2", "-p", p, "127.0.0.1"}, err_.redirect), 60s);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(udp::FullMatch(r.out, Lit(Banner() + "\nUDP connection established.\nPacket size  1k bytes: ") +
                                        udp::kFigure + udp::kLoss + Lit(" Tx, ") + udp::kFigure + udp::kLoss +
                                        Lit(" Rx.\nDone.\n\n")))
      << r.out;
  EXPECT_EQ(server->Interrupt(), 0);
}

INSTANTIATE_TEST_SUITE_P(StandardError, WindowNotesNeverWait,
                         testing::Values(ErrTo::kStalledPipe, ErrTo::kFull, ErrTo::kClosed),
                         [](const auto& info) { return ErrToName(info.param); });

// Every line of a combined capture (2>&1) that holds a note begins with it.
void ExpectNotesOnLinesOfTheirOwn(const std::string& both) {
  std::istringstream lines(both);
  int notes = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("thruvex: ");
    if (at == std::string::npos) continue;
    ++notes;
    EXPECT_EQ(at, 0u) << "a note inside a line: " << line;
  }
  EXPECT_GT(notes, 0) << both;
}

// A server serving TCP and UDP at once, with notes on both (a queued TCP
// client, a UDP receive queue of 4 KiB that drops), and a client, each in a
// combined capture: every note begins a line, and no empty line is added.
TEST(WindowNotes, NeverShareALineInACombinedCapture) {
  // Both ends on one processor, so that the 4 KiB queues run over by more
  // than the 1% that a note needs (see WindowDrops).
  const OneProcessor processor;
  ASSERT_TRUE(processor.held());
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  auto server =
      Process::Start(ShellRun({"-s", "-h", "127.0.0.1", "-p", p, "-w", "4k"}, "2>&1"), {StdoutTo::kPipe, {}, -1});
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitTcpListening(port) && WaitTcpListening(port + 1) && WaitUdpBound(port + 1));
  const std::vector<std::string> tcp_args{"-t", "-b", "8k", "-p", p, "127.0.0.1"};
  auto first = Process::StartThruvex(tcp_args);
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(1s);
  auto queued = Process::StartThruvex(tcp_args);
  ASSERT_TRUE(queued);
  const RunResult udp =
      RunCommand(ShellRun({"-u", "-b", "1k", "-w", "4k", "-h", "127.0.0.2", "-p", p, "127.0.0.1"}, "2>&1"), 60s);
  ASSERT_TRUE(udp.exited);
  EXPECT_EQ(udp.status, 0) << udp.out;
  EXPECT_EQ(first->Wait(60s), 0);
  EXPECT_EQ(queued->Wait(60s), 0);
  EXPECT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 3)) << server->Out();
  EXPECT_TRUE(server->WaitForOutput("UDP server listening.\n", 10s, 2)) << server->Out();
  ExpectNotesOnLinesOfTheirOwn(udp.out);
  EXPECT_EQ(udp.out.find("\n\n", Banner().size() + 1), udp.out.size() - 2) << udp.out;
  EXPECT_EQ(server->Interrupt(), 0);
  const std::string both = server->Out();
  ExpectNotesOnLinesOfTheirOwn(both);
  EXPECT_NE(both.find("another client was served"), std::string::npos) << both;
  EXPECT_NE(both.find("socket queue dropped"), std::string::npos) << both;
  EXPECT_EQ(both.find("\n\n", Banner().size() + 1), std::string::npos) << both;
}

}  // namespace
}  // namespace tvtest
