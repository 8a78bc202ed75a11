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
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netns_support.h"
#include "patterns.h"
#include "process.h"
#include "tcp_support.h"
#include "udp_support.h"
#ifdef NETNS_READS_REPORT
#include "report_reads.h"
#endif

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

// The receive-queue notes (the program's phase notes for a UDP receive
// phase whose own socket queue dropped datagrams) that make up all of `err`,
// by block size ("1k"): the datagrams each says were dropped. A client's
// note also splits its loss, which must add up. Nothing when `err` holds
// anything else.
std::optional<std::map<std::string, int64_t>> QueueNotes(const std::string& err, Host host) {
  const std::regex note(host == Host::kClient
                            ? "thruvex: Rx ([0-9]+k): this host's socket queue dropped ([0-9]+) of the ([0-9]+) "
                              "datagrams lost \\(the network lost ([0-9]+)\\); run both ends with -w [0-9]+[km]?, or "
                              "give the receiver a quieter CPU"
                            : "thruvex: Receiving ([0-9]+k) from 198\\.18\\.0\\.2: this host's socket queue dropped "
                              "([0-9]+) datagrams; run both ends with -w [0-9]+[km]?, or give the receiver a quieter "
                              "CPU");
  std::map<std::string, int64_t> notes;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, note) || notes.count(m[1])) return std::nullopt;
    notes[m[1]] = std::stoll(m[2]);
    if (host == Host::kClient) {
      EXPECT_LE(std::stoll(m[2]), std::stoll(m[3])) << line;
      EXPECT_EQ(std::stoll(m[3]) - std::stoll(m[2]), std::stoll(m[4])) << line;
    }
  }
  if (!err.empty() && err.back() != '\n') return std::nullopt;
  return notes;
}

// What a receiving host's socket queue dropped in a phase, and the
// datagrams against which the program weighs that: for a client those the
// server sent, for a server those its receiver counted.
struct PhaseDrops {
  int64_t dropped, datagrams;
};

// `err` is the receive-queue notes of the phases (by block size) whose drops
// reach 1% of their datagrams, each with the drops the host counted, and
// nothing else. The host's counts are read around the phase, the program's
// at its ends, so within a tenth of that share of either side a note may be
// there or not.
void ExpectQueueNotes(const std::string& err, Host host, const std::map<std::string, PhaseDrops>& phases) {
  const auto notes = QueueNotes(err, host);
  ASSERT_TRUE(notes) << err;
  for (const auto& [size, d] : *notes) {
    SCOPED_TRACE(size);
    const auto p = phases.find(size);
    ASSERT_NE(p, phases.end()) << err;
    EXPECT_EQ(d, p->second.dropped) << err;
    EXPECT_GE(p->second.dropped * 1000, p->second.datagrams * 9) << err;
  }
  for (const auto& [size, p] : phases) {
    if (p.dropped > 0 && p.dropped * 1000 >= p.datagrams * 11) {
      EXPECT_EQ(notes->count(size), 1u) << size << "\n" << err;
    }
  }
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
  // At full speed the receiving sockets' queues run over; the notes that say
  // so are all either end writes on standard error.
  EXPECT_TRUE(QueueNotes(client->Err(), Host::kClient)) << client->Err();
  const std::string session = ServerSessions("UDP server listening.\n");
  EXPECT_TRUE(MatchAll(session, UdpServerSession(kDefaultLabels, udp::kFigure))) << session;
  EXPECT_TRUE(QueueNotes(server_->Err(), Host::kServer)) << server_->Err();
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

// What the link carried in each phase of a run: the phases as the sampler
// found them, checked against the shaper (no phase runs faster than its
// rate, but for the bucket that fills while the link waits) and against the
// program's order of phases (Tx, then Rx, for each size). On a quiet machine
// every phase runs at the link's rate; on a busy one a sender that waits for
// a CPU leaves the link idle, or a receiver's socket queue drops, and the
// phase carries less. The program's figures are checked against what the
// phase carried, so that the check holds on a busy machine too.
std::vector<LinkPhase> CarriedPhases(LinkSampler& sampler, size_t sizes, double rate_bits = kRateBits) {
  const auto samples = sampler.Stop();
  auto phases = LinkPhases(samples, rate_bits / 8);
  std::printf("%zu samples, %zu phases\n", samples.size(), phases.size());
  EXPECT_EQ(phases.size(), 2 * sizes);
  for (size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE("phase " + std::to_string(i));
    EXPECT_EQ(phases[i].to_server, i % 2 == 0);
    const double rate = phases[i].bytes * 8 / phases[i].seconds;
    std::printf("phase %zu: %s %lld frames, %lld bytes in %.4f s: %.3f%% of the rate, %lld dropped at the queue\n", i,
                phases[i].to_server ? "to the server" : "to the client", static_cast<long long>(phases[i].packets),
                static_cast<long long>(phases[i].bytes), phases[i].seconds, rate / rate_bits * 100,
                static_cast<long long>(phases[i].queue_drops));
    // The bucket adds at most its burst to what the phase carried.
    EXPECT_LE(rate, rate_bits * 1.003);
  }
  return phases;
}

// The TCP payload a phase carried (KByte/s): the frames' bytes less their
// headers, 14 Ethernet, 40 IPv4 and TCP, and `options` of TCP options.
double CarriedTcp(const LinkPhase& p, int options) {
  return (p.bytes - p.packets * (14 + 40 + options)) / p.seconds / 1024;
}

// The TCP options in each segment of the connection on `path`: 12 with
// timestamps (the path MTU less the segment less 40), or none.
int TcpOptions(const TcpPath& path) { return path.pmtu - path.mss - 40; }

// Every TCP figure of the default table against the payload that the link
// carried in its phase: the frames' bytes less their headers (14 Ethernet, 40
// IPv4 and TCP, and the TCP options: 12 with timestamps, the path MTU less
// the segment less 40) over the time the phase's frames took. Where data
// arrives (the server's receiving figure, the client's Rx) the figure is
// within 0.5%; where it leaves (the client's Tx, the server's sending figure)
// it counts what was handed to the socket, so the send buffer's content
// bounds its error: within 3%.
TEST_F(TwoHosts, TcpFiguresMatchTheShapedLinkRate) {
  ShapeTheLink(*bed_);
  StartTheServer({"-K"});
  LinkSampler sampler(*bed_);
  ASSERT_TRUE(sampler.ok()) << "no link counters";
  auto client = bed_->StartThruvex(Host::kClient, {"-t", "-K", kServerAddr});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput("Packet size  1k bytes: ", 10s)) << client->Out();
  std::this_thread::sleep_for(1s);
  const auto path = ReadTcpPath(*bed_, Host::kClient, kTcpPort);
  ASSERT_TRUE(path) << "no connection to read the segment size from";
  ASSERT_EQ(client->Wait(200s), 0) << client->Out() << client->Err();
  const auto phases = CarriedPhases(sampler, kDefaultLabels.size());
  ASSERT_EQ(phases.size(), 2 * kDefaultLabels.size());

  const int options = TcpOptions(*path);
  ASSERT_TRUE(options == 0 || options == 12) << "mss " << path->mss << " pmtu " << path->pmtu;
  const double nominal = kRateBits / 8 / 1024 * path->mss / (path->mss + 40 + options + 14);  // KByte/s
  std::printf("mss %d, pmtu %d: the link's payload rate %.2f KByte/s\n", path->mss, path->pmtu, nominal);
  auto carried = [&](const LinkPhase& p) { return CarriedTcp(p, options); };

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
    const double tx = carried(phases[2 * i]), rx = carried(phases[2 * i + 1]);
    std::printf("%s: carried %.2f KByte/s Tx, %.2f KByte/s Rx (%+.3f%%, %+.3f%% against the link's rate)\n", l.c_str(),
                tx, rx, (tx / nominal - 1) * 100, (rx / nominal - 1) * 100);
    worst(departure, Deviation("client Tx" + l, c[1 + 2 * i], tx, 0.03));
    worst(arrival, Deviation("client Rx" + l, c[2 + 2 * i], rx, 0.005));
    worst(arrival, Deviation("server receiving" + l, s[1 + 2 * i], tx, 0.005));
    worst(departure, Deviation("server sending" + l, s[2 + 2 * i], rx, 0.03));
  }
  std::printf("largest deviation: arrival %+.3f%%, departure %+.3f%%\n", arrival * 100, departure * 100);
  RecordProperty("arrival_deviation_percent", std::to_string(arrival * 100));
  RecordProperty("departure_deviation_percent", std::to_string(departure * 100));
  EXPECT_EQ(client->Err(), "");
  EXPECT_EQ(server_->Err(), "");
}

// Every UDP figure of the default table against what the link carried in its
// phase, less what the receiving host's full socket queue dropped. A block
// goes as one datagram of size + 8 bytes (the UDP header), in as many IPv4
// fragments as it takes at the link's MTU (each carrying up to MTU - 20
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
  LinkSampler sampler(*bed_);
  ASSERT_TRUE(sampler.ok()) << "no link counters";
  auto client = RunClient({"-u", "-K", kServerAddr}, 200s);
  ASSERT_TRUE(client);
  const auto phases = CarriedPhases(sampler, kDefaultLabels.size());
  ASSERT_EQ(phases.size(), 2 * kDefaultLabels.size());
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
  // Each phase's drops at its receiving host's queue, against the datagrams
  // that the server sent (the client's Rx) or that it counted (receiving).
  std::map<std::string, PhaseDrops> client_drops, server_drops;
  for (size_t i = 0; i < kDefaultLabels.size(); ++i) {
    const int datagram = sizes[i] + 8;
    const int fragments = (datagram + fragment_payload - 1) / fragment_payload;
    const int frames_bytes = datagram + fragments * (20 + 14);
    const std::string size = kDefaultLabels[i].substr(kDefaultLabels[i].find_first_not_of(' '));
    const LinkPhase &to_server = phases[2 * i], &to_client = phases[2 * i + 1];
    server_drops[size] = {to_server.queue_drops, to_server.bytes / frames_bytes - to_server.queue_drops};
    client_drops[size] = {to_client.queue_drops, to_client.bytes / frames_bytes};
    const double nominal = kRateBits / 8 * sizes[i] / frames_bytes / 1024;  // KByte/s
    // The datagrams that crossed (the control connection's few frames aside)
    // and those of them that the receiving socket took.
    auto carried = [&](const LinkPhase& p) {
      return static_cast<double>(p.bytes) / frames_bytes * sizes[i] / p.seconds / 1024;
    };
    auto taken = [&](const LinkPhase& p) {
      return (static_cast<double>(p.bytes) / frames_bytes - p.queue_drops) * sizes[i] / p.seconds / 1024;
    };
    const LinkPhase &tx = phases[2 * i], &rx = phases[2 * i + 1];
    const std::string l = kDefaultLabels[i];
    std::printf(
        "%s: %d fragments; carried %.2f KByte/s Tx, %.2f KByte/s Rx (%+.3f%%, %+.3f%% against the link's "
        "rate %.2f KByte/s)\n",
        l.c_str(), fragments, carried(tx), carried(rx), (carried(tx) / nominal - 1) * 100,
        (carried(rx) / nominal - 1) * 100, nominal);
    // The client's line: Tx figure, Tx loss, Rx figure, Rx loss.
    worst(arrival, Deviation("client Tx" + l, (*c)[1 + 4 * i], taken(tx), 0.005));
    worst(arrival, Deviation("client Rx" + l, (*c)[3 + 4 * i], taken(rx), 0.005));
    worst(arrival, Deviation("server receiving" + l, (*s)[1 + 2 * i], taken(tx), 0.005));
    worst(departure, Deviation("server sending" + l, (*s)[2 + 2 * i], carried(rx), 0.03));
  }
  std::printf("largest deviation: arrival %+.3f%%, departure %+.3f%%\n", arrival * 100, departure * 100);
  RecordProperty("arrival_deviation_percent", std::to_string(arrival * 100));
  RecordProperty("departure_deviation_percent", std::to_string(departure * 100));
  // A phase whose receiving socket's queue dropped 1% of its datagrams has
  // its note, with the drops the host counted in that phase.
  ExpectQueueNotes(client->Err(), Host::kClient, client_drops);
  ExpectQueueNotes(server_->Err(), Host::kServer, server_drops);
}

// A link with a round trip: the shaped 100 Mbit/s link, each host holding
// what comes in for half the round trip (testbed.sh delay). With the
// program's default buffers the window bounds a TCP phase well below the
// link's rate; with -w 4m on both ends it does not. One size, 8k, in each
// run.
struct DelayCase {
  int rtt_ms;
  std::string window;  // -w on both ends; empty for the default buffers
};

void PrintTo(const DelayCase& c, std::ostream* os) {
  *os << c.rtt_ms << "ms" << (c.window.empty() ? "DefaultBuffers" : "Window" + c.window);
}

class DelayedLink : public TwoHosts, public testing::WithParamInterface<DelayCase> {};

// The note of a phase that a window bounded, for PHASE (see the program's
// phase notes): the window in KiB and the round trip captured.
std::string WindowNote(const std::string& phase) {
  return Lit("thruvex: " + phase + ": limited by the ") + "([0-9]+)" + Lit(" KiB window at ") + "([0-9]+\\.[0-9])" +
         Lit(" ms round trip (at most ") + "[0-9]+(\\.[0-9]+)? (kbit|Mbit|Gbit)/s" + Lit("); run both ends with -w ") +
         "[0-9]+[km]?" + Lit(" or -w 0\n");
}

// What the window let through, KByte/s, from readings of the sending
// connection through a phase: `ss` shows what it keeps in flight and its
// round trip, and the bytes acknowledged so far. The mean of in flight over
// the round trip comes out some 5-8% above what was acknowledged in the same
// time (ss's smoothed round trip is shorter than the time a segment stays
// unacknowledged); the acknowledged bytes are the window's rate itself.
struct WindowRate {
  double in_flight = 0;  // the mean of in flight over the round trip
  double acked = 0;      // acknowledged from the first reading to the last
};

WindowRate RateOfWindow(const std::vector<InFlight>& readings) {
  WindowRate w;
  if (readings.size() < 2) return w;
  for (const auto& r : readings) w.in_flight += r.BytesPerSecond();
  w.in_flight /= readings.size() * 1024.0;
  const double seconds = std::chrono::duration<double>(readings.back().at - readings.front().at).count();
  w.acked = (readings.back().bytes_acked - readings.front().bytes_acked) / seconds / 1024;
  std::printf("the window's rate: %.2f KByte/s in flight over the round trip, %.2f KByte/s acknowledged\n", w.in_flight,
              w.acked);
  return w;
}

// Readings of what `host`'s connection keeps in flight, every 250 ms from 1.5
// to 5.5 s into a phase that began at `start`.
std::vector<InFlight> ReadInFlightDuringPhase(TestBed& bed, Host host, const std::string& filter,
                                              Clock::time_point start) {
  std::vector<InFlight> readings;
  for (auto at = 1500ms; at <= 5500ms; at += 250ms) {
    std::this_thread::sleep_until(start + at);
    if (auto r = ReadInFlight(bed, host, filter)) readings.push_back(*r);
  }
  return readings;
}

TEST_P(DelayedLink, FiguresAndNotesSayWhatHeldThePhaseBack) {
  const DelayCase& p = GetParam();
  ShapeTheLink(*bed_);
  ASSERT_TRUE(bed_->Delay(p.rtt_ms));
  std::vector<std::string> window;
  if (!p.window.empty()) window = {"-w", p.window};
  std::vector<std::string> server_args = window, client_args = window;
  server_args.push_back("-K");
  for (const char* a : {"-t", "-K", "-b", "8k"}) client_args.push_back(a);
  client_args.push_back(kServerAddr);
  StartTheServer(server_args);
  LinkSampler sampler(*bed_);
  ASSERT_TRUE(sampler.ok()) << "no link counters";
  auto client = bed_->StartThruvex(Host::kClient, client_args);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput("Packet size  8k bytes: ", 15s)) << client->Out() << client->Err();
  const auto tx_flight =
      ReadInFlightDuringPhase(*bed_, Host::kClient, "dport = :" + std::to_string(kTcpPort), Clock::now());
  const auto path = ReadTcpPath(*bed_, Host::kClient, kTcpPort);
  ASSERT_TRUE(path) << "no connection to read the segment size from";
  ASSERT_TRUE(client->WaitForOutput(" Tx, ", 15s)) << client->Out() << client->Err();
  const auto rx_flight =
      ReadInFlightDuringPhase(*bed_, Host::kServer, "sport = :" + std::to_string(kTcpPort), Clock::now());
  ASSERT_EQ(client->Wait(60s), 0) << client->Out() << client->Err();
  const auto phases = CarriedPhases(sampler, 1);
  ASSERT_EQ(phases.size(), 2u);
  const auto c = MatchAll(tcp::AfterBanner(client->Out()), TcpClientLines({" 8k"}, kK));
  ASSERT_TRUE(c) << client->Out();
  const std::string session = ServerSessions("TCP server listening.\n");
  const auto s = MatchAll(session, TcpServerSession({" 8k"}, kK));
  ASSERT_TRUE(s) << session;

  if (p.window.empty()) {
    // Each figure is what the window let through: what the sender kept in
    // flight over its round trip.
    ASSERT_GE(tx_flight.size(), 8u) << "no in-flight readings";
    ASSERT_GE(rx_flight.size(), 8u) << "no in-flight readings";
    const WindowRate tx = RateOfWindow(tx_flight), rx = RateOfWindow(rx_flight);
    Deviation("client Tx against the window", (*c)[1], tx.acked, 0.05);
    Deviation("client Rx against the window", (*c)[2], rx.acked, 0.05);
    Deviation("server receiving against the window", (*s)[1], tx.acked, 0.05);
    Deviation("server sending against the window", (*s)[2], rx.acked, 0.05);
    Deviation("client Tx against in flight", (*c)[1], tx.in_flight, 0.12);
    Deviation("client Rx against in flight", (*c)[2], rx.in_flight, 0.12);
    // The client's notes, Tx first, each on a line of its own; the server's
    // for the phase in which it sent. Each names the round trip.
    const auto notes = MatchAll(client->Err(), WindowNote("Tx 8k") + WindowNote("Rx 8k"));
    ASSERT_TRUE(notes) << client->Err();
    const auto server_note = MatchAll(server_->Err(), WindowNote("Sending 8k to " + kClientAddr));
    ASSERT_TRUE(server_note) << server_->Err();
    for (const std::string& ms : {(*notes)[2], (*notes)[6], (*server_note)[2]}) {
      EXPECT_GE(std::stod(ms), p.rtt_ms) << ms;
      EXPECT_LE(std::stod(ms), p.rtt_ms * 1.1 + 1) << ms;
    }
#ifdef NETNS_READS_REPORT
    // The report tool reads both ends' real output with the window on each phase.
    using thruvex::report::Direction, thruvex::report::End, thruvex::report::Limit;
    ExpectReportReads(client->Out() + client->Err(), End::kClient, Direction::kTx, "8k", Limit::kWindow);
    ExpectReportReads(client->Out() + client->Err(), End::kClient, Direction::kRx, "8k", Limit::kWindow);
    ExpectReportReads(server_->Out() + server_->Err(), End::kServer, Direction::kRx, "8k", Limit::kWindow);
#endif
    return;
  }
  // With the window out of the way, every figure is what the link carried
  // in its phase, and that is the link's rate but for the connection's start
  // (slow start over a few round trips: 1% at 20 ms, 3.4% at 50 ms) and a
  // busy machine; the default buffers let through 65% and 26%.
  const int options = TcpOptions(*path);
  const double nominal = kRateBits / 8 / 1024 * path->mss / (path->mss + 40 + options + 14);
  const double tx = CarriedTcp(phases[0], options), rx = CarriedTcp(phases[1], options);
  std::printf("carried %.2f KByte/s Tx, %.2f KByte/s Rx; the link's payload rate %.2f KByte/s\n", tx, rx, nominal);
  EXPECT_GE(tx, 0.9 * nominal);
  EXPECT_GE(rx, 0.9 * nominal);
  Deviation("client Tx", (*c)[1], tx, 0.03);
  Deviation("client Rx", (*c)[2], rx, 0.01);
  Deviation("server receiving", (*s)[1], tx, 0.01);
  Deviation("server sending", (*s)[2], rx, 0.03);
  EXPECT_EQ(client->Err(), "");
  EXPECT_EQ(server_->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(TwoHosts, DelayedLink,
                         testing::Values(DelayCase{20, ""}, DelayCase{50, ""}, DelayCase{20, "4m"},
                                         DelayCase{50, "4m"}));

// UDP at a chosen rate (-r on both ends) over a shaped link: below the
// link's rate every datagram arrives and each figure is the rate; above it
// the link carries what it can, the rest is lost, and the figures say what
// arrived. An 8k block is 6 fragments of 1480 bytes at most, 8404 bytes on
// the wire with their headers: 9 Mbit/s of payload are 9.2 Mbit/s on a 10
// Mbit/s link. Above the link's rate the shaper must drop (a queue shorter
// than the sender's socket buffer; a longer one holds the sender back to the
// link's rate, and the sender says so), and the blocks are 1k: a queue that
// drops a fragment of most 8k datagrams loses nearly all of them.
struct PacedCase {
  std::string link;  // the shaper's rate
  double link_bits;
  std::string burst;  // the shaper's bucket
  int rtt_ms;
  std::string limit;  // the shaper's queue
  std::string size;   // -b
  int bytes;
  std::string rate;  // -r on both ends
  double rate_bits;
  int64_t least_loss, most_loss;  // percent, each direction
};

void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.link << c.rtt_ms << "msAt" << c.rate; }

class PacedLink : public TwoHosts, public testing::WithParamInterface<PacedCase> {};

TEST_P(PacedLink, FiguresAndLossAreThoseOfTheChosenRate) {
  const PacedCase& p = GetParam();
  ASSERT_TRUE(bed_->Shape(p.link, p.burst, p.limit));
  ASSERT_TRUE(bed_->Offloads(false));
  if (p.rtt_ms > 0) {
    ASSERT_TRUE(bed_->Delay(p.rtt_ms));
  }
  const std::string label = p.size == "8k" ? " 8k" : " 1k";
  StartTheServer({"-K", "-r", p.rate});
  LinkSampler sampler(*bed_);
  ASSERT_TRUE(sampler.ok()) << "no link counters";
  auto client = RunClient({"-u", "-K", "-b", p.size, "-r", p.rate, kServerAddr}, 60s);
  ASSERT_TRUE(client);
  const auto phases = CarriedPhases(sampler, 1, p.link_bits);
  ASSERT_EQ(phases.size(), 2u);
  const auto c = MatchAll(tcp::AfterBanner(client->Out()), UdpClientLines({label}, kK));
  ASSERT_TRUE(c) << client->Out();
  const std::string session = ServerSessions("UDP server listening.\n");
  const auto s = MatchAll(session, UdpServerSession({label}, kK));
  ASSERT_TRUE(s) << session;
  const std::string line = "thruvex: -r " + p.rate + ": UDP send phases paced at ";
  EXPECT_EQ(client->Err().rfind(line, 0), 0u) << client->Err();
  EXPECT_EQ(server_->Err().rfind(line, 0), 0u) << server_->Err();

  const int64_t tx_loss = std::stoll((*c)[2]), rx_loss = std::stoll((*c)[4]);
  EXPECT_GE(tx_loss, p.least_loss) << client->Out();
  EXPECT_LE(tx_loss, p.most_loss) << client->Out();
  EXPECT_GE(rx_loss, p.least_loss) << client->Out();
  EXPECT_LE(rx_loss, p.most_loss) << client->Out();
  // The senders held the rate: the server's sending figure counts what it
  // handed to the system.
  const double asked = p.rate_bits / 8 / 1024;  // KByte/s
  Deviation("server sending against the rate", (*s)[2], asked, 0.01);
  if (p.least_loss == 0) {
    Deviation("client Tx against the rate", (*c)[1], asked, 0.01);
    Deviation("client Rx against the rate", (*c)[3], asked, 0.01);
    Deviation("server receiving against the rate", (*s)[1], asked, 0.01);
    return;
  }
  // Above the link's rate: the datagrams that the link carried, one frame
  // each.
  const double frame = p.bytes + 8 + 20 + 14;
  auto carried = [&](const LinkPhase& ph) { return ph.bytes / frame * p.bytes / ph.seconds / 1024; };
  std::printf("carried %.2f KByte/s Tx, %.2f KByte/s Rx\n", carried(phases[0]), carried(phases[1]));
  Deviation("client Tx against the link", (*c)[1], carried(phases[0]), 0.02);
  Deviation("client Rx against the link", (*c)[3], carried(phases[1]), 0.02);
}

INSTANTIATE_TEST_SUITE_P(TwoHosts, PacedLink,
                         testing::Values(PacedCase{"10mbit", 10e6, "8k", 0, kLimit, "8k", 8192, "9m", 9e6, 0, 0},
                                         PacedCase{"100mbit", 100e6, "64k", 20, kLimit, "8k", 8192, "90m", 90e6, 0, 1},
                                         PacedCase{"10mbit", 10e6, "8k", 0, "32k", "1k", 1024, "12m", 12e6, 15, 25}));

// At 10 Mbit/s what the Tx phase left in the client's send buffer takes a
// while to drain; the client's Rx clock starts with the first byte of its
// phase, not when it asks for the phase, so its figure is what the link
// carried. The shaper's burst is 8 KiB here, 0.1% of a phase.
TEST_F(TwoHosts, TcpRxFigureAtTenMbitIsTheLinksRate) {
  ASSERT_TRUE(bed_->Shape("10mbit", "8k", kLimit));
  ASSERT_TRUE(bed_->Offloads(false));
  StartTheServer({"-K"});
  LinkSampler sampler(*bed_);
  ASSERT_TRUE(sampler.ok()) << "no link counters";
  auto client = bed_->StartThruvex(Host::kClient, {"-t", "-K", "-b", "8k", kServerAddr});
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->WaitForOutput("Packet size  8k bytes: ", 10s)) << client->Out();
  std::this_thread::sleep_for(1s);
  const auto path = ReadTcpPath(*bed_, Host::kClient, kTcpPort);
  ASSERT_TRUE(path) << "no connection to read the segment size from";
  ASSERT_EQ(client->Wait(60s), 0) << client->Out() << client->Err();
  const auto phases = CarriedPhases(sampler, 1, 10e6);
  ASSERT_EQ(phases.size(), 2u);
  const auto c = MatchAll(tcp::AfterBanner(client->Out()), TcpClientLines({" 8k"}, kK));
  ASSERT_TRUE(c) << client->Out();
  const std::string session = ServerSessions("TCP server listening.\n");
  const auto s = MatchAll(session, TcpServerSession({" 8k"}, kK));
  ASSERT_TRUE(s) << session;
  const int options = TcpOptions(*path);
  Deviation("client Rx", (*c)[2], CarriedTcp(phases[1], options), 0.01);
  Deviation("server receiving", (*s)[1], CarriedTcp(phases[0], options), 0.01);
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
  bool drop;           // every 16th benchmark datagram dropped on arrival at either host
  bool batch = false;  // both ends send in batches (-g)
};

void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.size << (c.drop ? "EverySixteenthDropped" : "NoDrops") << (c.batch ? "Batched" : "");
}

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
  int64_t sent;            // handed to the system by the sender's socket
  int64_t arrived;         // seen by the receiving host's counting rule
  int64_t taken;           // read by the receiver's socket
  int64_t overrun;         // dropped at the receiver's full socket queue
  int64_t ruled;           // dropped by the rule
  int64_t noports;         // arrived when the receiver had no socket on the port
  int64_t printed;         // the program's percentage
  int64_t per_packet = 1;  // datagrams per packet of the counts of packets (-g)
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
// With -g, the one line that says the system refused to segment datagrams
// (blocks larger than the link's MTU): their batches then go with sendmmsg.
const char kBatchNote[] = "thruvex: -g: the system does not segment datagrams";

// Standard error without that line.
std::string WithoutBatchNote(const std::string& err) {
  const auto at = err.find(kBatchNote);
  if (at == std::string::npos) return err;
  const auto end = err.find('\n', at);
  return err.substr(0, at) + (end == std::string::npos ? "" : err.substr(end + 1));
}

// How many datagrams each packet that a sender's system and the rules count
// stands for. With -g a batch of segments leaves, crosses the link and
// passes the rules as one packet, and is cut into its datagrams only at the
// receiving socket (whose counts are per datagram); so the counts of packets
// are multiplied by the batch. Where the sender was refused segmentation
// (its note), each datagram is a packet.
int64_t DatagramsPerPacket(bool batch, const std::string& sender_err, const std::string& size) {
  if (!batch || sender_err.find(kBatchNote) != std::string::npos) return 1;
  // As many as fit in 65507 bytes of payload, at most 32.
  return std::min<int64_t>(32, std::max<int64_t>(1, 65507 / (std::stoll(size) * 1024)));
}

std::optional<std::pair<Direction, Direction>> CountedRun(TestBed& bed, Process& server, const std::string& size,
                                                          bool batch = false) {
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
  std::vector<std::string> args = {"-u", "-K", "-b", size, kServerAddr};
  if (batch) args.insert(args.begin(), "-g");
  auto client = bed.StartThruvex(Host::kClient, args);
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
  if (!m) {
    ADD_FAILURE() << client->Out();
    return std::nullopt;
  }
  const int64_t tx_per = DatagramsPerPacket(batch, client->Err(), size);
  const int64_t rx_per = DatagramsPerPacket(batch, server.Err(), size);
  const Direction tx{"Tx",
                     tx_per * (Delta(cli0, cli1, "OutDatagrams") + Delta(cli0, cli1, "SndbufErrors")),
                     tx_per * RuleCount(bed, Host::kServer, "thruvex_count"),
                     Delta(srv0, srv1, "InDatagrams"),
                     Delta(srv0, srv1, "RcvbufErrors"),
                     tx_per * RuleCount(bed, Host::kServer, "thruvex_loss"),
                     Delta(srv0, srv1, "NoPorts"),
                     std::stoll((*m)[2]),
                     tx_per};
  const Direction rx{"Rx",
                     rx_per * (Delta(srv0, srv1, "OutDatagrams") + Delta(srv0, srv1, "SndbufErrors")),
                     rx_per * RuleCount(bed, Host::kClient, "thruvex_count"),
                     Delta(cli0, cli1, "InDatagrams"),
                     Delta(cli0, cli1, "RcvbufErrors"),
                     rx_per * RuleCount(bed, Host::kClient, "thruvex_loss"),
                     Delta(cli0, cli1, "NoPorts"),
                     std::stoll((*m)[4]),
                     rx_per};
  // The phases whose receiving socket's queue dropped have their notes, with
  // the host's count: the only receiving socket on either host.
  ExpectQueueNotes(WithoutBatchNote(client->Err()), Host::kClient, {{size, {rx.overrun, rx.sent}}});
  ExpectQueueNotes(WithoutBatchNote(server.Err()), Host::kServer, {{size, {tx.overrun, tx.taken}}});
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
  StartTheServer(p.batch ? std::vector<std::string>{"-K", "-g"} : std::vector<std::string>{"-K"});
  const auto counted = CountedRun(*bed_, *server_, p.size, p.batch);
  ASSERT_TRUE(counted);
  for (const Direction& d : {counted->first, counted->second}) {
    SCOPED_TRACE(d.name);
    EXPECT_GT(d.sent, 0);
    EXPECT_EQ(d.printed, d.Truth());
    // The bed's own checks: the rule took one in 16, and nothing else was
    // lost.
    EXPECT_EQ(d.ruled, p.drop ? (d.sent / d.per_packet + 15) / 16 * d.per_packet : 0);
    EXPECT_EQ(d.overrun, 0);
    EXPECT_EQ(d.Truth(), p.drop ? 6 : 0);
  }
  ExpectEveryDatagramAccountedFor(counted->first, counted->second, std::stoll(p.size) * 1024);
}

INSTANTIATE_TEST_SUITE_P(TwoHosts, UdpLoss,
                         testing::Values(LossCase{"1k", false}, LossCase{"1k", true}, LossCase{"8k", false},
                                         LossCase{"8k", true}, LossCase{"1k", true, true}, LossCase{"8k", true, true}));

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
  // The report; the phase note that the server took no data may follow it.
  EXPECT_TRUE(MatchAll(client->Err(), Lit("send(): Connection timed out\n") +
                                          "(thruvex: Tx 8k: the server took no data for [0-9]+\\.[0-9] of "
                                          "[0-9]+\\.[0-9] s \\(it was serving another client\\); this figure is "
                                          "not the link's\n)?"))
      << client->Err();

  ExpectNextClientServedOnceTheLinkIsBack();
}

}  // namespace
}  // namespace tvtest::netns
