// The command line end to end: banner, usage text, the failures that end a
// run early with their streams and statuses, the client's connection set-up
// against a port with nobody behind it, the options a client acts on, the
// server settings that are refused, and the stop signals: at any time, also
// during a slow name lookup, and with SIGHUP ignored at start.
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "process.h"

namespace tvtest {
namespace {

using Args = std::vector<std::string>;

// The usage text, written out line by line.
std::string Usage(const std::string& port = "18767") {
  return "\n"
         "Usage: thruvex [options] [<server>]\n"
         "\n"
         "  -s              run server side of benchmark (otherwise run client)\n"
         "  -b <size>[k]    use this block size (otherwise run with 1,2,4,8,16 and 32k)\n"
         "  -B -K -M -G     force number formatting to Bytes, K, M or G Bytes\n"
         "\n"
         "  -t              use TCP protocol for benchmark\n"
         "  -u              use UDP protocol for benchmark\n"
         "  -h <addr/name>  bind TCP and UDP sockets to this local host address/name\n"
         "                  defaults to all (server) or unspecified (client)\n"
         "  -p <port>       bind TCP and UDP servers to this port (default is " +
         port +
         ")\n"
         "\n"
         "  <server>        If the client side of the benchmark is running,\n"
         "                  a server name or address is required.\n"
         "\n"
         "The server side can run either TCP (-t) or UDP (-u) protocol or both\n"
         "(default, if neither -t or -u is specified). The client runs one of\n"
         "these protocols only (must specify -t or -u).\n"
         "\n";
}

// A client given neither -t nor -u.
const std::string kNoProtocol = "thruvex: a client needs -t (TCP) or -u (UDP): nothing was measured\n";

std::string InvalidOption(char c) { return BinaryPath() + ": invalid option -- '" + c + "'\n"; }
std::string MissingArgument(char c) { return BinaryPath() + ": option requires an argument -- '" + c + "'\n"; }

std::string Show(const Args& args) {
  std::string s = "thruvex";
  for (const auto& a : args) s += " " + a;
  return s;
}

struct RunCase {
  Args args;
  std::string out;
  std::string err;
  int status;
};

void ExpectRun(const RunCase& c, const RunResult& r) {
  ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

TEST(FrameCli, BannerComesFirstAndShowsTheVersion) {
  const RunResult r = RunThruvex({"127.0.0.1"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.out.rfind("\nTHRUVEX - Network Throughput Benchmark, Version 1.33\n", 0), 0u) << r.out;
  // The banner is the header line and one copyright line.
  EXPECT_EQ(Count(Banner(), "\n"), 3);
  EXPECT_EQ(r.out, Banner());
}

TEST(FrameCli, UsageTextAndEarlyEnds) {
  const RunCase cases[] = {
      {{}, Banner() + Usage(), "", 1},
      {{"-x"}, Banner() + Usage(), InvalidOption('x'), 1},
      {{"-b"}, Banner() + Usage(), MissingArgument('b'), 1},
      {{"-h"}, Banner() + Usage(), MissingArgument('h'), 1},
      {{"-t", "-p"}, Banner() + Usage(), MissingArgument('p'), 1},
      {{"-d"}, Banner() + Usage(), "", 1},
      {{"-?"}, Banner() + Usage(), "", 1},
      {{"-s", "-d"}, Banner() + Usage(), "", 1},
      // The usage text shows the port as far as the options were read.
      {{"-p", "5000", "-x"}, Banner() + Usage("5000"), InvalidOption('x'), 1},
      {{"-x", "-p", "5000"}, Banner() + Usage(), InvalidOption('x'), 1},
      {{"-p", "5000", "-t"}, Banner() + Usage("5000"), "", 1},
      // A client protocol without a server operand.
      {{"-t"}, Banner() + Usage(), "", 1},
      {{"-u", "-b", "4k"}, Banner() + Usage(), "", 1},
      // Both protocols for a client.
      {{"-t", "-u", "127.0.0.1"}, Banner() + Usage(), "", 1},
      // Reading stops at the first unwanted option, the rest is not looked at.
      {{"-t", "-d", "127.0.0.1"}, Banner() + Usage(), "", 1},
      // A client without a protocol runs nothing and contacts nobody, and
      // says so with status 1: a script that forgot -t records no success.
      {{"127.0.0.1"}, Banner(), kNoProtocol, 1},
      {{"-b", "4k", "-K", "-p", "5000", "127.0.0.1"}, Banner(), kNoProtocol, 1},
      {{"-b", "4k"}, Banner(), kNoProtocol, 1},
      {{"-w", "4m", "127.0.0.1"}, Banner(), kNoProtocol, 1},
      // A server that no client could reach is refused before it opens anything.
      {{"-s", "-p", "65535"}, Banner(), "thruvex: UDP port 65536 is outside 1..65535\n", 1},
      {{"-s", "-u", "-p", "65535"}, Banner(), "thruvex: UDP port 65536 is outside 1..65535\n", 1},
      {{"-s", "-p", "0"}, Banner(), "thruvex: TCP port 0 is outside 1..65535\n", 1},
      {{"-s", "-t", "-p", "abc"}, Banner(), "thruvex: TCP port 0 is outside 1..65535\n", 1},
      {{"-s", "-p", "70000"}, Banner(), "thruvex: TCP port 70000 is outside 1..65535\n", 1},
      {{"-s", "-h", "1host"}, Banner(), "thruvex: -h 1host: not a dotted IPv4 address\n", 1},
      {{"-s", "-u", "-h", "127.0.0.256"}, Banner(), "thruvex: -h 127.0.0.256: not a dotted IPv4 address\n", 1},
      // A buffer size that cannot be had is refused on either end, before anything is opened.
      {{"-s", "-w", "12x"},
       Banner(),
       "thruvex: -w 12x: not a buffer size (bytes, or a number followed by k or m)\n",
       1},
      {{"-t", "-w", "4M", "127.0.0.1"},
       Banner(),
       "thruvex: -w 4M: not a buffer size (bytes, or a number followed by k or m)\n",
       1},
      {{"-u", "-w", "", "127.0.0.1"},
       Banner(),
       "thruvex: -w : not a buffer size (bytes, or a number followed by k or m)\n",
       1},
      {{"-s", "-t", "-w", "1024m"}, Banner(), "thruvex: -w 1024m: larger than the largest buffer size, 512m\n", 1},
      {{"-w", "4m", "-w", "-3", "-t", "-p", "0", "127.0.0.1"},
       Banner(),
       "thruvex: -w -3: not a buffer size (bytes, or a number followed by k or m)\n",
       1},
      // So is a rate that -r cannot pace at.
      {{"-s", "-r", "9x"},
       Banner(),
       "thruvex: -r 9x: not a rate (bits per second: digits, optionally followed by k, m or g)\n",
       1},
      {{"-u", "-r", "7999", "127.0.0.1"}, Banner(), "thruvex: -r 7999: below the lowest rate, 8k\n", 1},
      {{"-s", "-u", "-r", "9m", "-r", "101g"}, Banner(), "thruvex: -r 101g: above the highest rate, 100g\n", 1},
      {{"-s", "-r"}, Banner() + Usage(), MissingArgument('r'), 1},
      // A good rate is said once; a client without a protocol paces nothing.
      {{"-t", "-r", "9m", "-p", "0", "127.0.0.1"},
       Banner() + "\n",
       "thruvex: -r 9m: the TCP sender paced at 9 Mbit/s by the system\nconnect(): Connection refused\n",
       1},
      {{"-r", "9m", "127.0.0.1"}, Banner(), kNoProtocol, 1},
      // -w takes an argument; the usage text stays as it was.
      {{"-s", "-w"}, Banner() + Usage(), MissingArgument('w'), 1},
      // A good size changes nothing else on the command line.
      // (A size within net.core.rmem_max, so that the system grants it to anyone.)
      {{"-t", "-w", "64k", "-p", "0", "127.0.0.1"}, Banner() + "\n", "connect(): Connection refused\n", 1},
      {{"-t", "-w", "0", "-p", "0", "127.0.0.1"}, Banner() + "\n", "connect(): Connection refused\n", 1},
      // A client's -p that gives no usable port: the connect fails with its report.
      {{"-t", "-p", "0", "127.0.0.1"}, Banner() + "\n", "connect(): Connection refused\n", 1},
      {{"-u", "-p", "65535", "-h", "127.0.0.1", "127.0.0.1"}, Banner() + "\n", "connect(): Connection refused\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    ExpectRun(c, RunThruvex(c.args, 10s));
  }
}

// --help and --version come as the first argument, without the banner, on
// standard output, status 0; anywhere else they read as today's options do.
TEST(FrameCli, HelpAndVersion) {
  const RunCase cases[] = {
      {{"--version"}, "thruvex 1.33\n", "", 0},
      {{"--version", "-s"}, "thruvex 1.33\n", "", 0},
      {{"-s", "--help"}, Banner() + Usage(), InvalidOption('-'), 1},
      {{"-t", "--version", "127.0.0.1"}, Banner() + Usage(), InvalidOption('-'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    ExpectRun(c, RunThruvex(c.args, 10s));
  }

  const RunResult r = RunThruvex({"--help"}, 10s);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage: thruvex [options] <server>", 0), 0u) << r.out;
  // Every option on a line of its own, its description in column 19, and
  // no line wider than a terminal.
  for (const char* option : {"-s", "-t", "-u", "-b <size>[k]", "-h <addr/name>", "-p <port>", "-w <size>[k|m]", "-g",
                             "-r <rate>[kmg]", "-B -K -M -G", "-d, -?", "--help", "--version"}) {
    SCOPED_TRACE(option);
    const std::string start = std::string("\n  ") + option + " ";
    const auto at = r.out.find(start);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find_first_not_of(' ', at + start.size()), at + 1 + 18) << r.out;
  }
  EXPECT_NE(r.out.find("(default 18767)"), std::string::npos) << r.out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  const auto statuses = r.out.find("\nExit status:\n");
  ASSERT_NE(statuses, std::string::npos) << r.out;
  for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "})
    EXPECT_NE(r.out.find(status, statuses), std::string::npos) << status;
}

// The texts the resolver gives for a name it cannot find.
std::set<std::string> ResolverReasons() {
  std::set<std::string> reasons;
  for (int code : {HOST_NOT_FOUND, TRY_AGAIN, NO_RECOVERY, NO_DATA}) reasons.insert(hstrerror(code));
  return reasons;
}

RunResult RunWithoutNetwork(const Args& args) {
  Args argv{"unshare", "-n", BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, 20s);
}

TEST(FrameCli, UnresolvableNamesEndWithTheResolversReason) {
  if (!CanUnshareNet()) GTEST_SKIP() << "needs an empty network namespace for name look-ups";
  const std::string kName = "no-such-host.invalid";
  const Args cases[] = {
      {"-t", kName},
      // The names are resolved before both protocols are refused.
      {"-t", "-u", kName},
      {"-u", "-h", kName, "127.0.0.1"},
      {"-s", "-h", kName},
      {"-s", "-t", "-h", "127.0.0.1", "-h", kName},
  };
  const auto reasons = ResolverReasons();
  for (const auto& args : cases) {
    SCOPED_TRACE(Show(args));
    const RunResult r = RunWithoutNetwork(args);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner());
    const std::string kPrefix = "gethostbyname(): ";
    ASSERT_EQ(r.err.rfind(kPrefix, 0), 0u) << r.err;
    ASSERT_EQ(r.err.back(), '\n') << r.err;
    const std::string reason = r.err.substr(kPrefix.size(), r.err.size() - kPrefix.size() - 1);
    EXPECT_EQ(reasons.count(reason), 1u) << "not a resolver text: " << reason;
  }
}

TEST(FrameCli, ClientWithoutProtocolResolvesNothing) {
  if (!CanUnshareNet()) GTEST_SKIP() << "needs an empty network namespace for name look-ups";
  ExpectRun({{"no-such-host.invalid"}, Banner(), kNoProtocol, 1}, RunWithoutNetwork({"no-such-host.invalid"}));
}

TEST(FrameCli, NumericLookingNameIsTakenAsAnAddress) {
  if (!CanUnshareNet()) GTEST_SKIP() << "needs an empty network namespace";
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  // "1host" is 255.255.255.255, which cannot be connected to: the run failed.
  const RunResult r = RunWithoutNetwork({"-t", "-p", std::to_string(port), "1host"});
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Banner() + "\n");
  EXPECT_EQ(r.err.rfind("connect(): ", 0), 0u) << r.err;
  EXPECT_EQ(Count(r.err, "\n"), 1) << r.err;
}

TEST(FrameCli, ClientWhoseSetUpFailsEndsWithOne) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  const RunCase cases[] = {
      // Nobody listens on the picked ports.
      {{"-t", "-p", p, "127.0.0.1"}, Banner() + "\n", "connect(): Connection refused\n", 1},
      {{"-t", "-b", "1k", "-p", p, "localhost"}, Banner() + "\n", "connect(): Connection refused\n", 1},
      {{"-u", "-p", p, "127.0.0.1"}, Banner() + "\n", "connect(): Connection refused\n", 1},
      // 198.18.0.1 is no address of this machine.
      {{"-t", "-h", "198.18.0.1", "-p", p, "127.0.0.1"},
       Banner() + "\n",
       "bind(): Cannot assign requested address\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    ExpectRun(c, RunThruvex(c.args, 20s));
  }
}

TEST(FrameCli, UdpClientWhoseDatagramSocketCannotBindEnds) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  // Without its datagram socket the client cannot run; it must say so and end, not wait for ever.
  const RunResult r = RunThruvex({"-u", "-h", "198.18.0.1", "-p", std::to_string(port), "127.0.0.1"}, 20s);
  ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", still waiting" : "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Banner());
  EXPECT_EQ(r.err, "bind(DGRAM): Cannot assign requested address\n");
}

// What a client announces first on its control connection, from a fake server.
struct Announced {
  std::optional<Msg> msg;
  int status = -1;
  std::string out;
  std::string err;
};

Announced FirstMessage(Listener& listener, const Args& args) {
  Announced a;
  auto client = Process::StartThruvex(args);
  if (!client) return a;
  Peer peer = listener.Accept(10s);
  if (peer.valid()) a.msg = peer.RecvMsg(10s);
  // The fake server goes away at once; the client must take that as a failure, not die of it.
  peer.Reset();
  a.status = client->Wait(20s);
  a.out = client->Out();
  a.err = client->Err();
  return a;
}

TEST(FrameCli, ClientActsOnItsOptions) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  Listener listener("127.0.0.1", port);
  ASSERT_TRUE(listener.valid());
  const struct {
    Args args;
    uint32_t size;
    const char* label;
  } cases[] = {
      {{"-t", "-p", p, "127.0.0.1"}, 1024, " 1k"},
      {{"-t", "-b", "16k", "-p", p, "127.0.0.1"}, 16384, "16k"},
      {{"-t", "-b", "100k", "-p", p, "127.0.0.1"}, 65536, "64k"},
      {{"-t", "-b", "2K", "-p", p, "127.0.0.1"}, 2, "2"},
      {{"-t", "-b", "abc", "-p", p, "127.0.0.1"}, 1, "1"},
      {{"-t", "-b", "1k", "-b", "3000", "-p", p, "127.0.0.1"}, 3000, "3000"},
      // Beyond 32 bits the port wraps: 4294967296 + port.
      {{"-t", "-p", std::to_string(4294967296LL + port), "127.0.0.1"}, 1024, " 1k"},
      {{"-t", "-p", "18767", "-p", p, "127.0.0.1"}, 1024, " 1k"},
      {{"-t", "-h", "198.18.0.1", "-h", "127.0.0.1", "-p", p, "127.0.0.1"}, 1024, " 1k"},
      // Options may follow the server operand.
      {{"127.0.0.1", "-t", "-b", "8k", "-p", p}, 8192, " 8k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args));
    const Announced a = FirstMessage(listener, c.args);
    ASSERT_TRUE(a.msg) << a.out << a.err;
    EXPECT_EQ(*a.msg, (Msg{1, c.size}));
    EXPECT_EQ(a.status, 1) << "the server went away: " << a.err;
    EXPECT_NE(a.out.find(std::string("Packet size ") + c.label + " bytes: "), std::string::npos) << a.out;
  }
}

TEST(FrameCli, UdpClientUsesTheControlPortOneAbove) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  Listener listener("127.0.0.1", port + 1);
  ASSERT_TRUE(listener.valid());
  const Announced a = FirstMessage(listener, {"-u", "-b", "4k", "-p", std::to_string(port), "127.0.0.1"});
  ASSERT_TRUE(a.msg) << a.out << a.err;
  EXPECT_EQ(*a.msg, (Msg{1, 4096}));
  EXPECT_EQ(a.status, 1) << "the server went away: " << a.err;
}

TEST(FrameCli, ServerGoneMidRunIsReportedAsASendFailure) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  Listener listener("127.0.0.1", port);
  ASSERT_TRUE(listener.valid());
  const Announced a = FirstMessage(listener, {"-t", "-b", "32k", "-p", std::to_string(port), "127.0.0.1"});
  ASSERT_TRUE(a.msg);
  // A broken pipe must not end the process: it reports and ends normally,
  // with the status of a run that failed.
  EXPECT_EQ(a.status, 1) << "the client did not exit normally, or took the failure for success";
  EXPECT_NE(a.err.find("send(): "), std::string::npos) << a.err;
  EXPECT_NE(a.out.find("Done.\n"), std::string::npos) << a.out;
}

// Ctrl-C, kill and systemd's stop, and a closed terminal all end a server and
// a client in the middle of a phase with status 0.
TEST(FrameCli, StopSignalsEndWithZero) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    {
      SCOPED_TRACE("server");
      auto server = StartServer({"-s", "-h", "127.0.0.1", "-p", p}, port, true, true);
      ASSERT_TRUE(server);
      EXPECT_EQ(server->Signal(sig), 0);
    }
    {
      SCOPED_TRACE("client in the middle of a phase");
      Listener listener("127.0.0.1", port);
      ASSERT_TRUE(listener.valid());
      auto client = Process::StartThruvex({"-t", "-b", "64k", "-p", p, "127.0.0.1"});
      ASSERT_TRUE(client);
      Peer peer = listener.Accept(10s);
      ASSERT_TRUE(peer.valid());
      ASSERT_TRUE(client->WaitForOutput("Packet size 64k bytes: ", 10s)) << client->Out();
      EXPECT_EQ(client->Signal(sig), 0);
      EXPECT_EQ(client->Err(), "");
    }
  }
}

// The program with a name lookup that takes `ms` milliseconds: LD_PRELOAD
// puts a gethostbyname in front of the system's that waits first.
std::unique_ptr<Process> StartWithSlowLookup(const Args& args, int ms) {
  // A sanitizer's run-time wants to come first; this library before it does no harm.
  std::string asan = "verify_asan_link_order=0";
  const char* given = std::getenv("ASAN_OPTIONS");
  if (given != nullptr && *given != '\0') asan = std::string(given) + ":" + asan;
  Args argv{"env", std::string("LD_PRELOAD=") + THRUVEX_SLOW_LOOKUP, "THRUVEX_TEST_LOOKUP_MS=" + std::to_string(ms),
            "ASAN_OPTIONS=" + asan, BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::Start(argv);
}

// A stop signal while a name is being looked up ends the program as one
// later does: at once, with status 0 and the banner written.
TEST(FrameCli, StopSignalDuringASlowLookupEndsWithZero) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  const struct {
    Args args;
    int sig;
  } cases[] = {
      {{"-t", "-b", "1k", "-p", p, "localhost"}, SIGTERM},
      {{"-u", "-b", "1k", "-h", "localhost", "-p", p, "127.0.0.1"}, SIGINT},
      {{"-s", "-h", "localhost", "-p", p}, SIGTERM},
      {{"-s", "-t", "-h", "localhost", "-p", p}, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Show(c.args) + ", " + strsignal(c.sig));
    auto run = StartWithSlowLookup(c.args, 20000);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WaitForOutput(Banner(), 10s)) << run->Out() << run->Err();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(run->Running()) << "the lookup was not slow: " << run->Out() << run->Err();
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(run->Signal(c.sig, 5s), 0) << "ended by the signal, or still looking up";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    EXPECT_EQ(run->Out(), Banner());
    EXPECT_EQ(run->Err(), "");
  }
}

// Started by nohup, with SIGHUP ignored, a server goes on serving through a
// SIGHUP, and still ends with status 0 on SIGTERM.
TEST(FrameCli, SighupIgnoredAtStartStaysIgnored) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  StdoutTo to;
  to.kind = StdoutTo::kPipe;  // which nohup leaves as it is
  auto server = Process::Start({"nohup", BinaryPath(), "-s", "-h", "127.0.0.1", "-p", std::to_string(port)}, to);
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitTcpListening(port) && WaitTcpListening(port + 1)) << server->Err();
  ASSERT_EQ(kill(server->pid(), SIGHUP), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server->Running()) << "ended by SIGHUP";
  Peer peer = Peer::Connect("127.0.0.1", port);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.SendMsg(0, 0));
  EXPECT_TRUE(peer.WaitClosed(5s));
  EXPECT_EQ(server->Signal(SIGTERM), 0);
  EXPECT_NE(server->Out().find("TCP connection established ... \nDone.\n"), std::string::npos) << server->Out();
  EXPECT_EQ(server->Err(), "");
}

}  // namespace
}  // namespace tvtest
