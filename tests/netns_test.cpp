// thruvex between two hosts: a server and a client in network namespaces of
// their own, joined by a veth link (tests/netns/testbed.sh). The runs use the
// default ports and no -h, as between two machines. Besides the lines of both
// sides, the figures are checked against truths that do not come from the
// program: the rate of a shaped link, and the datagram counters of each
// host's kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netns_support.h"
#include "patterns.h"
#include "process.h"
#include "tcp_support.h"
#include "udp_support.h"

namespace tvtest::netns {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kTcpPort = 18767;
constexpr int32_t kUdpPort = 18768;
const std::vector<std::string> kDefaultLabels{" 1k", " 2k", " 4k", " 8k", "16k", "32k"};

// What the server prints after its banner when it starts serving both kinds.
const std::string kServerStart =
    "\n(TCP server listening\\.\nUDP server listening\\.\n|UDP server listening\\.\nTCP server listening\\.\n)";

// A KByte/s figure (-K) with its value captured.
const std::string kK = " ([0-9]+\\.[0-9]{2}) KByte/s";

std::string TcpClientLines(const std::vector<std::string>& labels, const std::string& figure) {
  std::string p = Lit("\nTCP connection established.\n");
  for (const auto& l : labels)
    p += Lit("Packet size " + l + " bytes: ") + figure + Lit(" Tx, ") + figure + Lit(" Rx.\n");
  return p + Lit("Done.\n\n");
}

std::string TcpServerSession(const std::vector<std::string>& labels, const std::string& figure) {
  std::string p = Lit("TCP connection established ... ");
  for (const auto& l : labels)
    p += Lit("\nReceiving from client, packet size " + l + " ... ") + figure +
         Lit("\nSending to client, packet size " + l + " ... ") + figure;
  return p + Lit("\nDone.\nTCP server listening.\n");
}

std::string UdpClientLines(const std::vector<std::string>& labels, const std::string& figure) {
  std::string p = Lit("\nUDP connection established.\n");
  for (const auto& l : labels)
    p +=
        Lit("Packet size " + l + " bytes: ") + figure + udp::kLoss + Lit(" Tx, ") + figure + udp::kLoss + Lit(" Rx.\n");
  return p + Lit("Done.\n\n");
}

std::string UdpServerSession(const std::vector<std::string>& labels, const std::string& figure) {
  std::string p = Lit("UDP connection established ... ");
  for (const auto& l : labels)
    p += Lit("\nReceiving from client, packet size " + l + " ... ") + figure +
         Lit("\nSending to client, packet size " + l + " ... ") + figure;
  return p + Lit("\nDone.\nUDP server listening.\n");
}

class TwoHosts : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = WhyNoTestBed()) GTEST_SKIP() << *why;
    bed_ = std::make_unique<TestBed>();
    ASSERT_TRUE(bed_->ok()) << bed_->error();
  }

  // Starts the server; `before_` is what it printed until it listened.
  void StartTheServer(const std::vector<std::string>& extra = {}) {
    server_ = StartServer(*bed_, extra);
    ASSERT_TRUE(server_) << "no server listening";
    before_ = server_->Out();
    ASSERT_TRUE(MatchAll(tcp::AfterBanner(before_), kServerStart)) << before_;
  }

  // What the server printed since it listened, once it listens again after
  // `sessions` clients of the kind whose waiting line is `waiting`.
  std::string ServerSessions(const std::string& waiting, int sessions = 1) {
    EXPECT_TRUE(server_->WaitForOutput(waiting, 15s, sessions + 1)) << server_->Out();
    return server_->Out().substr(before_.size());
  }

  // Runs a client with these arguments on the client host to its end.
  std::unique_ptr<Process> RunClient(const std::vector<std::string>& args, Millis limit) {
    auto client = bed_->StartThruvex(Host::kClient, args);
    EXPECT_TRUE(client);
    if (client) {
      EXPECT_EQ(client->Wait(limit), 0) << client->Out() << client->Err();
    }
    return client;
  }

  // After a cut: the link back up, the next TCP client is served in full and
  // the server listens again.
  void ExpectNextClientServedOnceTheLinkIsBack() {
    ASSERT_TRUE(bed_->Link(true));
    before_ = server_->Out();
    auto next = RunClient({"-t", "-b", "1k", kServerAddr}, 60s);
    ASSERT_TRUE(next);
    EXPECT_TRUE(MatchAll(tcp::AfterBanner(next->Out()), TcpClientLines({" 1k"}, tcp::kFigure))) << next->Out();
    EXPECT_EQ(next->Err(), "");
    ASSERT_TRUE(server_->WaitForOutput("TCP server listening.\n", 15s, 3)) << server_->Out();
    const std::string after = server_->Out().substr(before_.size());
    EXPECT_TRUE(MatchAll(after, TcpServerSession({" 1k"}, tcp::kFigure))) << after;
    EXPECT_EQ(server_->Interrupt(), 0);
  }

  std::unique_ptr<TestBed> bed_;
  std::unique_ptr<Process> server_;
  std::string before_;
};

// The whole default table over TCP between the two hosts.
TEST_F(TwoHosts, DefaultTableOverTcp) {
  StartTheServer();
  auto client = RunClient({"-t", kServerAddr}, 200s);
  ASSERT_TRUE(client);
  EXPECT_TRUE(MatchAll(tcp::AfterBanner(client->Out()), TcpClientLines(kDefaultLabels, tcp::kFigure))) << client->Out();
  EXPECT_EQ(client->Err(), "");
  const std::string session = ServerSessions("TCP server listening.\n");
  EXPECT_TRUE(MatchAll(session, TcpServerSession(kDefaultLabels, tcp::kFigure))) << session;
  EXPECT_EQ(server_->Err(), "");
  EXPECT_EQ(server_->Interrupt(), 0);
}

// The whole default table over UDP: the control connection to the server's
// port 18768 and datagrams between the ports 18768 of both hosts.
TEST_F(TwoHosts, DefaultTableOverUdp) {
  StartTheServer();
  auto client = RunClient({"-u", kServerAddr}, 200s);
  ASSERT_TRUE(client);
  EXPECT_TRUE(MatchAll(tcp::AfterBanner(client->Out()), UdpClientLines(kDefaultLabels, udp::kFigure))) << client->Out();
  EXPECT_EQ(client->Err(), "");
  const std::string session = ServerSessions("UDP server listening.\n");
  EXPECT_TRUE(MatchAll(session, UdpServerSession(kDefaultLabels, udp::kFigure))) << session;
  EXPECT_EQ(server_->Err(), "");
  EXPECT_EQ(server_->Interrupt(), 0);
}

// The shaped link: a tbf of 100 Mbit/s on each host's end. Its burst is
// what lets the shaper make up for the timer's late wake-ups: with a burst of
// one packet (1600 bytes) it ran 0.8% slow, with 4 KiB a whole phase once came
// out 0.9% slow; with 64 KiB its own byte counter held the rate within 0.02%
// over seconds, offloads on or off. The bucket, full at the start of a phase,
// adds at most 64 KiB to a phase of some 68 MiB (0.1%). The limit of 1 MiB is
// more than either end's send buffer holds, so the shaper drops nothing.
// Offloads are off, so that the shaper handles the packets as they go on the
// wire.
const std::string kRate = "100mbit";
constexpr double kRateBits = 100e6;
const std::string kBurst = "64k";
const std::string kLimit = "1m";

void ShapeTheLink(TestBed& bed) {
  ASSERT_TRUE(bed.Shape(kRate, kBurst, kLimit));
  ASSERT_TRUE(bed.Offloads(false));
}

// The deviation of `printed` (KByte/s) from `truth`, checked against `bound`
// (a fraction) and logged.
double Deviation(const std::string& what, const std::string& printed, double truth, double bound) {
  const double value = std::stod(printed);
  const double deviation = value / truth - 1;
  std::printf("%-40s %10.2f KByte/s  %+.3f%%\n", what.c_str(), value, deviation * 100);
  EXPECT_LE(std::abs(deviation), bound) << what << ": " << printed << " KByte/s against " << truth;
  return deviation;
}

// Every TCP figure of the default table against the link's payload rate.
// Where data arrives (the server's receiving figure, the client's Rx) the
// figure is within 0.5%; where it leaves (the client's Tx, the server's
// sending figure) it counts what was handed to the socket, so the send
// buffer's content bounds its error: within 3%.
TEST_F(TwoHosts, TcpFiguresMatchTheShapedLinkRate) {
  ShapeTheLink(*bed_);
  StartTheServer({"-K"});
  auto client = bed_->StartThruvex(Host::kClient, {"-t", "-K", kServerAddr});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput("Packet size  1k bytes: ", 10s)) << client->Out();
  std::this_thread::sleep_for(1s);
  const auto path = ReadTcpPath(*bed_, Host::kClient, kTcpPort);
  ASSERT_TRUE(path) << "no connection to read the segment size from";
  ASSERT_EQ(client->Wait(200s), 0) << client->Out() << client->Err();

  // Each full segment carries mss bytes of data in mss + 40 (IPv4 and TCP
  // headers) + options (12 with timestamps: the path MTU less the segment
  // less 40) + 14 (Ethernet) bytes that the shaper counts.
  const int options = path->pmtu - path->mss - 40;
  ASSERT_TRUE(options == 0 || options == 12) << "mss " << path->mss << " pmtu " << path->pmtu;
  const double truth_bits = kRateBits * path->mss / (path->mss + 40 + options + 14);
  const double truth = truth_bits / 8 / 1024;  // KByte/s
  std::printf("mss %d, pmtu %d: truth %.0f bit/s = %.2f KByte/s\n", path->mss, path->pmtu, truth_bits, truth);

  std::vector<std::string> c, s;
  {
    auto m = MatchAll(tcp::AfterBanner(client->Out()), TcpClientLines(kDefaultLabels, kK));
    ASSERT_TRUE(m) << client->Out();
    c = *m;
  }
  const std::string session = ServerSessions("TCP server listening.\n");
  {
    auto m = MatchAll(session, TcpServerSession(kDefaultLabels, kK));
    ASSERT_TRUE(m) << session;
    s = *m;
  }
  double arrival = 0, departure = 0;
  auto worst = [](double& w, double d) {
    if (std::abs(d) > std::abs(w)) w = d;
  };
  for (size_t i = 0; i < kDefaultLabels.size(); ++i) {
    const std::string l = kDefaultLabels[i];
    worst(departure, Deviation("client Tx" + l, c[1 + 2 * i], truth, 0.03));
    worst(arrival, Deviation("client Rx" + l, c[2 + 2 * i], truth, 0.005));
    worst(arrival, Deviation("server receiving" + l, s[1 + 2 * i], truth, 0.005));
    worst(departure, Deviation("server sending" + l, s[2 + 2 * i], truth, 0.03));
  }
  std::printf("largest deviation: arrival %+.3f%%, departure %+.3f%%\n", arrival * 100, departure * 100);
  RecordProperty("arrival_deviation_percent", std::to_string(arrival * 100));
  RecordProperty("departure_deviation_percent", std::to_string(departure * 100));
  EXPECT_EQ(client->Err(), "");
  EXPECT_EQ(server_->Err(), "");
}

// Every UDP figure of the default table against the link's payload rate. A
// block goes as one datagram of size + 8 bytes (the UDP header), in as many
// IPv4 fragments as it takes at the link's MTU (each carrying up to MTU - 20
// bytes, a multiple of 8), each with 20 bytes of IPv4 and 14 of Ethernet
// header. Three figures count what arrived: the server's receiving figure,
// the client's Rx, and the client's Tx (the server's count over the client's
// sending time, so what its send buffer still held when the time was up counts
// too: at most 0.4%); within 0.5%. The server's sending figure counts what
// was handed to the socket: within 3%.
TEST_F(TwoHosts, UdpFiguresMatchTheShapedLinkRate) {
  ShapeTheLink(*bed_);
  const RunResult mtu_read = bed_->Run(Host::kClient, {"cat", "/sys/class/net/tvx0/mtu"});
  ASSERT_TRUE(mtu_read.exited && mtu_read.status == 0) << mtu_read.err;
  const int mtu = std::stoi(mtu_read.out);
  StartTheServer({"-K"});
  auto client = RunClient({"-u", "-K", kServerAddr}, 200s);
  ASSERT_TRUE(client);
  const auto c = MatchAll(tcp::AfterBanner(client->Out()), UdpClientLines(kDefaultLabels, kK));
  ASSERT_TRUE(c) << client->Out();
  const std::string session = ServerSessions("UDP server listening.\n");
  const auto s = MatchAll(session, UdpServerSession(kDefaultLabels, kK));
  ASSERT_TRUE(s) << session;

  const int sizes[] = {1024, 2048, 4096, 8192, 16384, 32767};
  const int fragment_payload = (mtu - 20) / 8 * 8;
  double arrival = 0, departure = 0;
  auto worst = [](double& w, double d) {
    if (std::abs(d) > std::abs(w)) w = d;
  };
  for (size_t i = 0; i < kDefaultLabels.size(); ++i) {
    const int datagram = sizes[i] + 8;
    const int fragments = (datagram + fragment_payload - 1) / fragment_payload;
    const double truth = kRateBits / 8 * sizes[i] / (datagram + fragments * (20 + 14)) / 1024;  // KByte/s
    const std::string l = kDefaultLabels[i];
    std::printf("%s: %d fragments, truth %.2f KByte/s\n", l.c_str(), fragments, truth);
    // The client's line: Tx figure, Tx loss, Rx figure, Rx loss.
    worst(arrival, Deviation("client Tx" + l, (*c)[1 + 4 * i], truth, 0.005));
    worst(arrival, Deviation("client Rx" + l, (*c)[3 + 4 * i], truth, 0.005));
    worst(arrival, Deviation("server receiving" + l, (*s)[1 + 2 * i], truth, 0.005));
    worst(departure, Deviation("server sending" + l, (*s)[2 + 2 * i], truth, 0.03));
  }
  std::printf("largest deviation: arrival %+.3f%%, departure %+.3f%%\n", arrival * 100, departure * 100);
  RecordProperty("arrival_deviation_percent", std::to_string(arrival * 100));
  RecordProperty("departure_deviation_percent", std::to_string(departure * 100));
  EXPECT_EQ(client->Err(), "");
  EXPECT_EQ(server_->Err(), "");
}

// Loss against the kernels' own counts. Each host's /proc/net/snmp counts the
// datagrams its sockets handed to the system (OutDatagrams, plus SndbufErrors
// for those the system then could not queue: the program counts them as sent)
// and those its sockets took in (InDatagrams, counted when a socket reads
// one; datagrams dropped at a full socket queue count as RcvbufErrors
// instead; those that find no socket as NoPorts). Only the benchmark sends
// UDP between the two hosts, so the counters' changes over one run are the
// two directions' truth. A counting rule at each receiver's input adds what
// no counter holds: the datagrams that arrived there.
struct LossCase {
  std::string size;
  bool drop;  // every 16th benchmark datagram dropped on arrival at either host
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.size << (c.drop ? "EverySixteenthDropped" : "NoDrops"); }

class UdpLoss : public TwoHosts, public testing::WithParamInterface<LossCase> {};

int64_t Delta(const std::map<std::string, int64_t>& before, const std::map<std::string, int64_t>& after,
              const std::string& name) {
  return after.at(name) - before.at(name);
}

// The loss as the program computes it: truncated toward zero.
int64_t Percent(int64_t sent, int64_t received) { return sent == 0 ? 0 : (sent - received) * 100 / sent; }

// The nftables rule of the receiving host: every 16th datagram to the
// benchmark's port dropped (6.25%, away from a whole percent). It matches the
// datagrams after reassembly, so a fragmented block is dropped whole.
const std::string kDropRule =
    "table inet thruvex_loss { chain input { type filter hook input priority 0; "
    "policy accept; udp dport " +
    std::to_string(kUdpPort) + " numgen inc mod 16 == 0 counter drop; }; }";

// The counting rule: every benchmark datagram that arrives at the host, seen
// before the drop rule (whose priority is 0) takes its share.
const std::string kCountRule =
    "table inet thruvex_count { chain input { type filter hook input priority -10; "
    "policy accept; udp dport " +
    std::to_string(kUdpPort) + " counter; }; }";

// The packets that the one counter of table `table` on `host` counted; 0
// without the table.
int64_t RuleCount(TestBed& bed, Host host, const std::string& table) {
  const RunResult r = bed.Run(host, {"nft", "list", "table", "inet", table});
  if (!r.exited || r.status != 0) return 0;
  const auto at = r.out.find("counter packets ");
  return at == std::string::npos ? 0 : std::stoll(r.out.substr(at + 16));
}

// One direction of a run as each host's kernel counted it.
struct Direction {
  const char* name;
  int64_t sent;     // handed to the system by the sender's socket
  int64_t arrived;  // seen by the receiving host's counting rule
  int64_t taken;    // read by the receiver's socket
  int64_t overrun;  // dropped at the receiver's full socket queue
  int64_t ruled;    // dropped by the rule
  int64_t noports;  // arrived when the receiver had no socket on the port
  int64_t printed;  // the program's percentage
  int64_t Truth() const { return Percent(sent, taken); }
  // Arrived but neither read nor dropped nor turned away: datagrams that were
  // still in the receiving socket's queue when the counters were read, or
  // when the socket closed (the system then discards them, counting them
  // nowhere).
  int64_t Unread() const { return arrived - taken - overrun - ruled - noports; }
};

// A UDP run of one block size from the client host, the server already
// listening with -K; the two directions as the kernels counted them, with the
// program's percentages. Nothing when the lines do not match.
std::optional<std::pair<Direction, Direction>> CountedRun(TestBed& bed, Process& server, const std::string& size) {
  const std::string before = server.Out();
  const int waiting = Count(before, "UDP server listening.\n");
  for (Host h : {Host::kServer, Host::kClient}) {
    const RunResult r = bed.Run(h, {"nft", kCountRule});
    if (!r.exited || r.status != 0) {
      ADD_FAILURE() << "no counting rule: " << r.err;
      return std::nullopt;
    }
  }
  const auto srv0 = bed.UdpCounters(Host::kServer), cli0 = bed.UdpCounters(Host::kClient);
  auto client = bed.StartThruvex(Host::kClient, {"-u", "-K", "-b", size, kServerAddr});
  if (!client || srv0.empty() || cli0.empty()) {
    ADD_FAILURE() << "no client, or no counters";
    return std::nullopt;
  }
  EXPECT_EQ(client->Wait(60s), 0) << client->Out() << client->Err();
  EXPECT_TRUE(server.WaitForOutput("UDP server listening.\n", 15s, waiting + 1)) << server.Out();
  const auto srv1 = bed.UdpCounters(Host::kServer), cli1 = bed.UdpCounters(Host::kClient);
  if (srv1.empty() || cli1.empty()) {
    ADD_FAILURE() << "no counters";
    return std::nullopt;
  }
  const std::string label = std::string(size.size() < 3 ? " " : "") + size;
  const auto m = MatchAll(tcp::AfterBanner(client->Out()), UdpClientLines({label}, kK));
  const std::string session = server.Out().substr(before.size());
  EXPECT_TRUE(MatchAll(session, UdpServerSession({label}, kK))) << session;
  EXPECT_EQ(client->Err(), "");
  if (!m) {
    ADD_FAILURE() << client->Out();
    return std::nullopt;
  }
  const Direction tx{"Tx",
                     Delta(cli0, cli1, "OutDatagrams") + Delta(cli0, cli1, "SndbufErrors"),
                     RuleCount(bed, Host::kServer, "thruvex_count"),
                     Delta(srv0, srv1, "InDatagrams"),
                     Delta(srv0, srv1, "RcvbufErrors"),
                     RuleCount(bed, Host::kServer, "thruvex_loss"),
                     Delta(srv0, srv1, "NoPorts"),
                     std::stoll((*m)[2])};
  const Direction rx{"Rx",
                     Delta(srv0, srv1, "OutDatagrams") + Delta(srv0, srv1, "SndbufErrors"),
                     RuleCount(bed, Host::kClient, "thruvex_count"),
                     Delta(cli0, cli1, "InDatagrams"),
                     Delta(cli0, cli1, "RcvbufErrors"),
                     RuleCount(bed, Host::kClient, "thruvex_loss"),
                     Delta(cli0, cli1, "NoPorts"),
                     std::stoll((*m)[4])};
  for (const Direction& d : {tx, rx}) {
    std::printf(
        "%s: %lld sent, %lld arrived, %lld taken in, %lld dropped by the rule, %lld at the full queue, "
        "%lld without a socket, %lld unread: %lld%%, printed %lld%%\n",
        d.name, static_cast<long long>(d.sent), static_cast<long long>(d.arrived), static_cast<long long>(d.taken),
        static_cast<long long>(d.ruled), static_cast<long long>(d.overrun), static_cast<long long>(d.noports),
        static_cast<long long>(d.Unread()), static_cast<long long>(d.Truth()), static_cast<long long>(d.printed));
    ::testing::Test::RecordProperty(std::string(d.name) + "_loss", std::to_string(d.printed) + "% printed, " +
                                                                       std::to_string(d.Truth()) + "% counted");
  }
  return std::make_pair(tx, rx);
}

// The blocks of `size` bytes that a socket's queue holds at most: the system
// charges each datagram at least its size and queues one while the charge
// stays within the receive buffer (2 x 128 KiB) plus that datagram.
int64_t QueuedAtMost(int64_t size) { return 2 * 131072 / size + 1; }

// The bed's own accounting of a run of blocks of `size` bytes: the link lost
// nothing, no datagram found the port without a socket (on a veth link one
// reaches the receiving socket within the sender's send call, before the
// report that ends its phase), and every datagram that arrived was read or
// dropped, but for those the client left in its queue.
void ExpectEveryDatagramAccountedFor(const Direction& tx, const Direction& rx, int64_t size) {
  for (const Direction& d : {tx, rx}) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.arrived, d.sent);
    EXPECT_EQ(d.noports, 0);
  }
  // The server's socket stays open, and its Tx phase ended a whole Rx phase
  // before the counters were read: it left nothing unread.
  EXPECT_EQ(tx.Unread(), 0);
  // The client's socket closes when the client ends, right after the server's
  // report; what its receiving thread had not read by then goes with it,
  // uncounted by the system (a busy machine was seen to leave 11 datagrams at
  // full speed, up to 7 on the shaped link), at most a full queue.
  EXPECT_GE(rx.Unread(), 0);
  EXPECT_LE(rx.Unread(), QueuedAtMost(size));
}

TEST_P(UdpLoss, PrintedLossEqualsTheKernelsCount) {
  const LossCase& p = GetParam();
  // On a shaped link each sender waits for its send buffer, and no datagram
  // is lost unless the rule drops it or the receiving socket's queue runs
  // full. A fifth of the rate of the TCP tests gives each receiver some 50 ms
  // of datagrams in its queue before one is lost, so that a busy machine
  // loses none.
  ASSERT_TRUE(bed_->Shape("20mbit", kBurst, kLimit));
  ASSERT_TRUE(bed_->Offloads(false));
  if (p.drop) {
    for (Host h : {Host::kServer, Host::kClient}) {
      const RunResult r = bed_->Run(h, {"nft", kDropRule});
      ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    }
  }
  StartTheServer({"-K"});
  const auto counted = CountedRun(*bed_, *server_, p.size);
  ASSERT_TRUE(counted);
  for (const Direction& d : {counted->first, counted->second}) {
    SCOPED_TRACE(d.name);
    EXPECT_GT(d.sent, 0);
    EXPECT_EQ(d.printed, d.Truth());
    // The bed's own checks: the rule took one in 16, and nothing else was
    // lost.
    EXPECT_EQ(d.ruled, p.drop ? (d.sent + 15) / 16 : 0);
    EXPECT_EQ(d.overrun, 0);
    EXPECT_EQ(d.Truth(), p.drop ? 6 : 0);
  }
  ExpectEveryDatagramAccountedFor(counted->first, counted->second, std::stoll(p.size) * 1024);
  EXPECT_EQ(server_->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(TwoHosts, UdpLoss,
                         testing::Values(LossCase{"1k", false}, LossCase{"1k", true}, LossCase{"8k", false},
                                         LossCase{"8k", true}));

// At full speed on the bare link the receivers' socket queues run over, and
// a third or more of the datagrams is lost there, not by any rule. The
// printed loss is the kernels' count all the same. The program stops counting
// when the phase's report comes, while the receiving thread may still have
// datagrams queued that the kernel counts once read: at most a full queue,
// 257 blocks of 1k (measured: 113, charged 2304 bytes each). The printed
// figure thus lies between the counters' percentage with and without them
// (nearly always one and the same).
TEST_F(TwoHosts, UdpLossAtFullSpeedEqualsTheKernelsCount) {
  StartTheServer({"-K"});
  const auto counted = CountedRun(*bed_, *server_, "1k");
  ASSERT_TRUE(counted);
  const int64_t queued_at_most = QueuedAtMost(1024);
  for (const Direction& d : {counted->first, counted->second}) {
    SCOPED_TRACE(d.name);
    EXPECT_GT(d.sent, 0);
    EXPECT_GE(d.printed, d.Truth());
    EXPECT_LE(d.printed, Percent(d.sent, d.taken - queued_at_most));
  }
  // The bed's own check: what was lost, was lost at the full queue.
  ExpectEveryDatagramAccountedFor(counted->first, counted->second, 1024);
  EXPECT_EQ(server_->Err(), "");
}

// The program's limits for a silent peer: the server gives up a client on
// which nothing arrives or leaves for 60 s, the client a server after 180 s;
// a TCP receive phase that has not ended 60 s after its planned six seconds
// is given up like a silent peer. Giving up takes a little longer than the
// limit (the reports, the closing); no end may come before a limit ran out.
constexpr auto kServerSilentLimit = 60s;
constexpr auto kClientSilentLimit = 180s;
constexpr auto kPhase = 6s;
constexpr auto kReceiveOverrun = 60s;
constexpr auto kEndSlack = 10s;
constexpr auto kShortestLimit = std::min(kServerSilentLimit, kClientSilentLimit);

// The latest end of a limit that a socket's time limit (SO_RCVTIMEO,
// SO_SNDTIMEO) keeps: the system's timer wheel lets a long timeout fire late
// by up to an eighth of its length (a 20 s SO_SNDTIMEO was seen to return
// after 21.7 s, a 180 s one after 197 s).
constexpr std::chrono::seconds Late(std::chrono::seconds limit) { return limit + limit / 8; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The link goes down two seconds into the Rx phase of an 8k TCP run. The
// server, sending, gives up the silent client with its report and listens
// again; the client, receiving, gives up with its report too, and ends. Once
// the link is back, the server serves the next client.
TEST_F(TwoHosts, LinkCutDuringRxBothEndsGiveUpAndTheServerServesTheNextClient) {
  StartTheServer();
  auto client = bed_->StartThruvex(Host::kClient, {"-t", "-b", "8k", kServerAddr});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput(" Tx, ", 20s)) << client->Out();
  const auto rx_start = Clock::now();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(bed_->Link(false));
  const auto cut = Clock::now();

  // The server's send has no taker from the cut on.
  EXPECT_TRUE(server_->WaitForError("send(): Connection timed out\n", Late(kServerSilentLimit) + kEndSlack))
      << server_->Err();
  ASSERT_TRUE(server_->WaitForOutput("TCP server listening.\n", kEndSlack, 2)) << server_->Out();
  const auto server_end = Clock::now();
  std::printf("server gave up %.1f s after the cut\n", Seconds(server_end - cut));
  EXPECT_GE(server_end - cut, kServerSilentLimit - 1s);
  EXPECT_LE(server_end - cut, Late(kServerSilentLimit) + kEndSlack);
  const std::string session = server_->Out().substr(before_.size());
  EXPECT_TRUE(MatchAll(session, Lit("TCP connection established ... \nReceiving from client, packet size  8k ... ") +
                                    tcp::kFigure +
                                    Lit("\nSending to client, packet size  8k ... \nDone.\nTCP server listening.\n")))
      << session;
  EXPECT_EQ(server_->Err(), "send(): Connection timed out\n");

  // The client's receive phase ends at its overrun limit or at the silent
  // server's, whichever comes first.
  const auto client_limit = std::min(rx_start + kPhase + kReceiveOverrun, cut + Late(kClientSilentLimit));
  const int status = client->Wait(std::chrono::duration_cast<Millis>(client_limit + kEndSlack - Clock::now()));
  const auto client_end = Clock::now();
  EXPECT_EQ(status, 1) << "a run that gave up is no success: " << client->Out() << client->Err();
  std::printf("client gave up %.1f s after the cut, %.1f s after its Rx phase began\n", Seconds(client_end - cut),
              Seconds(client_end - rx_start));
  EXPECT_GE(client_end - cut, kShortestLimit - 1s);
  EXPECT_TRUE(MatchAll(tcp::AfterBanner(client->Out()), Lit("\nTCP connection established.\nPacket size  8k bytes: ") +
                                                            tcp::kFigure + Lit(" Tx, ") + tcp::kFigure +
                                                            Lit(" Rx.\nDone.\n\n")))
      << client->Out();
  EXPECT_EQ(client->Err(), "recv(): Connection timed out\n");

  // The link back, the next client is served.
  ExpectNextClientServedOnceTheLinkIsBack();
}

// The link goes down two seconds into the Tx phase of an 8k TCP run. The
// server, receiving, gives up the silent client with its figure and its
// report and listens again; the client, whose send has no taker, gives up
// the silent server after its own, longer limit. Once the link is back, the
// server serves the next client.
TEST_F(TwoHosts, LinkCutDuringTxBothEndsGiveUpAndTheServerServesTheNextClient) {
  StartTheServer();
  auto client = bed_->StartThruvex(Host::kClient, {"-t", "-b", "8k", kServerAddr});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput("Packet size  8k bytes: ", 20s)) << client->Out();
  const auto tx_start = Clock::now();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(bed_->Link(false));
  const auto cut = Clock::now();

  // The server's receive phase ends at the silent client's limit or at its
  // overrun limit, whichever comes first.
  const auto server_limit = std::min(tx_start + kPhase + kReceiveOverrun, cut + Late(kServerSilentLimit));
  EXPECT_TRUE(server_->WaitForError("recv(): Connection timed out\n",
                                    std::chrono::duration_cast<Millis>(server_limit + kEndSlack - Clock::now())))
      << server_->Err();
  ASSERT_TRUE(server_->WaitForOutput("TCP server listening.\n", kEndSlack, 2)) << server_->Out();
  const auto server_end = Clock::now();
  std::printf("server gave up %.1f s after the cut\n", Seconds(server_end - cut));
  EXPECT_GE(server_end - cut, kShortestLimit - 1s);
  const std::string session = server_->Out().substr(before_.size());
  EXPECT_TRUE(MatchAll(session, Lit("TCP connection established ... \nReceiving from client, packet size  8k ... ") +
                                    tcp::kFigure + Lit("\nDone.\nTCP server listening.\n")))
      << session;
  EXPECT_EQ(server_->Err(), "recv(): Connection timed out\n");

  const int status =
      client->Wait(std::chrono::duration_cast<Millis>(cut + Late(kClientSilentLimit) + kEndSlack - Clock::now()));
  const auto client_end = Clock::now();
  EXPECT_EQ(status, 1) << "a run that gave up is no success: " << client->Out() << client->Err();
  std::printf("client gave up %.1f s after the cut\n", Seconds(client_end - cut));
  EXPECT_GE(client_end - cut, kClientSilentLimit - 1s);
  EXPECT_TRUE(MatchAll(tcp::AfterBanner(client->Out()), Lit("\nTCP connection established.\nPacket size  8k bytes: ") +
                                                            tcp::kFigure + Lit(" Tx, Done.\n\n")))
      << client->Out();
  EXPECT_EQ(client->Err(), "send(): Connection timed out\n");

  ExpectNextClientServedOnceTheLinkIsBack();
}

}  // namespace
}  // namespace tvtest::netns
