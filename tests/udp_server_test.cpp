// The UDP server on the wire: a scripted fake client drives the real server
// over its control connection and sends and receives its datagrams.
//
// The server binds 127.0.0.1; the fake client connects from 127.0.0.2 and
// takes the server's datagrams on 127.0.0.2:P+1, as a real client would.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "peer.h"
#include "process.h"
#include "udp_support.h"

namespace tvtest {
namespace {

using udp::kFigure;
using SteadyClock = std::chrono::steady_clock;

constexpr char kServerIp[] = "127.0.0.1";
constexpr char kClientIp[] = "127.0.0.2";

const std::string kEstablished = "UDP connection established ... ";
const std::string kListening = "UDP server listening.\n";
const std::string kEnd = "\nDone.\n" + std::string(kListening);

class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = PickPorts();
    ASSERT_GT(port_, 0);
    std::vector<std::string> args = {"-s", "-u", "-h", kServerIp, "-p", std::to_string(port_)};
    args.insert(args.end(), extra_.begin(), extra_.end());
    server_ = StartServer(args, port_, false, true);
    ASSERT_TRUE(server_) << "the UDP server did not start listening";
    ASSERT_TRUE(server_->WaitForOutput(kListening, 5s)) << server_->Out();
  }

  int32_t data_port() const { return port_ + 1; }
  Peer Connect() { return Peer::Connect(kServerIp, data_port(), kClientIp); }

  // Waits until the server has finished `n` connections and listens again.
  bool Finished(int n, Millis limit = 10s) { return server_->WaitForOutput(kEnd, limit, n); }

  // The server's output after its start-up lines.
  std::string Sessions() {
    const std::string out = server_->Out();
    const std::string head = Banner() + "\n" + kListening;
    return out.compare(0, head.size(), head) == 0 ? out.substr(head.size()) : "unexpected start: " + out;
  }

  // A new client is served: its CMD_TO_SERVER comes back as it went.
  void ExpectServesNextClient() {
    Peer next = Connect();
    ASSERT_TRUE(next.valid());
    ASSERT_TRUE(next.SendMsg(1, 1024));
    EXPECT_EQ(next.RecvMsg(), (Msg{1, 1024}));
    ASSERT_TRUE(next.SendMsg(0, 0));
    EXPECT_TRUE(next.WaitClosed());
  }

  std::vector<std::string> extra_;  // options of the server beyond the usual
  int32_t port_ = -1;
  std::unique_ptr<Process> server_;
};

// A server that sends in batches (-g).
class UdpServerBatched : public UdpServerTest {
 protected:
  UdpServerBatched() { extra_ = {"-g"}; }
};

TEST_F(UdpServerTest, EchoesTheAnnouncementByteForByte) {
  Peer client = Connect();
  ASSERT_TRUE(client.valid());
  const std::vector<std::vector<uint8_t>> announcements = {
      {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00},  // 8k
      {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},  // 0
      {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01},  // 1
      {0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00},  // 64k
      {0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00},  // top bit set
      {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF},  // all ones
      {0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78},  // no size at all
  };
  for (const auto& bytes : announcements) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    ASSERT_TRUE(client.SendBytes(bytes));
    EXPECT_EQ(client.RecvExact(8), bytes);
  }
  ASSERT_TRUE(client.SendMsg(0, 0));
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(Finished(1));
  EXPECT_EQ(Count(Sessions(), "\nReceiving from client, packet size "), 7) << Sessions();
}

// What the fake client sends during a receive phase, and from where.
enum class From { kClientPort, kUnbound, kOtherAddress };
struct Burst {
  From from;
  int count;
  size_t size;
};
struct CountCase {
  const char* name;
  std::vector<Burst> bursts;
  uint32_t count;  // the answer to CMD_RESULT
  int64_t bytes;   // what the server's figure stands for
  // A send phase to the client comes first, on the same connection: the
  // receive phase after it still counts datagrams from any sender.
  bool after_send_phase = false;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class UdpServerCounts : public UdpServerTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(UdpServerCounts, AnswersResultWithTheDatagramsItCounted) {
  const CountCase& c = GetParam();
  DatagramSink own(kClientIp, data_port());  // the client's data port
  DatagramSink other("127.0.0.3", 0);
  ASSERT_TRUE(own.valid() && other.valid());
  Peer client = Connect();
  ASSERT_TRUE(client.valid());

  if (c.after_send_phase) {
    ASSERT_TRUE(client.SendMsg(2, 1024));
    const auto report = client.RecvMsg(30s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->cmd, 3u);
  }
  const auto outer_start = SteadyClock::now();
  ASSERT_TRUE(client.SendMsg(1, 100));
  ASSERT_EQ(client.RecvMsg(), (Msg{1, 100}));
  const auto inner_start = SteadyClock::now();
  for (const Burst& b : c.bursts) {
    for (int i = 0; i < b.count; ++i) {
      switch (b.from) {
        case From::kClientPort: ASSERT_TRUE(own.SendTo(kServerIp, data_port(), b.size)); break;
        case From::kUnbound: ASSERT_TRUE(SendDatagram(kServerIp, data_port(), b.size)); break;
        case From::kOtherAddress: ASSERT_TRUE(other.SendTo(kServerIp, data_port(), b.size)); break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  // Let the receiver take everything in; the phase lasts about a second.
  std::this_thread::sleep_until(inner_start + 1s);
  const double inner = udp::SecondsSince(inner_start);
  ASSERT_TRUE(client.SendMsg(3, 0xDEADBEEF));  // its value is not looked at
  EXPECT_EQ(client.RecvMsg(), (Msg{3, c.count}));
  ASSERT_TRUE(client.SendMsg(0, 0));
  EXPECT_TRUE(client.WaitClosed());
  const double outer = udp::SecondsSince(outer_start);  // the server has stopped its clock by now
  ASSERT_TRUE(Finished(1));

  const std::string sessions = Sessions();
  udp::Groups m;
  const std::string sending = c.after_send_phase ? Lit("\nSending to client, packet size  1k ... ") + kFigure : "";
  ASSERT_TRUE(udp::FullMatch(
      sessions, m,
      Lit(kEstablished) + sending + Lit("\nReceiving from client, packet size 100 ... ") + kFigure + Lit(kEnd)))
      << sessions;
  const std::string& figure = m[c.after_send_phase ? 2 : 1];
  const udp::Range r = udp::ImpliedBytes(figure, inner, outer);
  EXPECT_TRUE(r.Holds(static_cast<double>(c.bytes), 0.02))
      << figure << " over " << inner << ".." << outer << " s stands for " << r.lo << ".." << r.hi << " bytes";
  if (c.bytes == 0) {
    EXPECT_EQ(figure, " 0 Byte/s");
  }
  EXPECT_EQ(server_->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UdpServerCounts,
    ::testing::Values(
        CountCase{"FromTheClient", {{From::kClientPort, 50, 100}}, 50, 5000},
        CountCase{"EmptyOnesCountForNothing",
                  {{From::kClientPort, 20, 100}, {From::kClientPort, 10, 0}, {From::kClientPort, 20, 100}},
                  40,
                  4000},
        CountCase{"FromAnySender",
                  {{From::kClientPort, 20, 100}, {From::kUnbound, 20, 100}, {From::kOtherAddress, 10, 100}},
                  50,
                  5000},
        CountCase{"LargestDatagramInFull", {{From::kClientPort, 1, 65507}}, 1, 65507}, CountCase{"Nothing", {}, 0, 0},
        CountCase{"FromAnySenderAfterASendPhase",
                  {{From::kClientPort, 20, 100}, {From::kUnbound, 20, 100}, {From::kOtherAddress, 10, 100}},
                  50,
                  5000,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpServerTest, ResultBeforeAnyReceivePhaseGivesTheCountWithoutAFigure) {
  // A first connection opens a receive phase and leaves without closing it.
  {
    Peer first = Connect();
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(first.SendMsg(1, 100));
    ASSERT_EQ(first.RecvMsg(), (Msg{1, 100}));
    ASSERT_TRUE(first.SendMsg(0, 0));
    EXPECT_TRUE(first.WaitClosed());
    ASSERT_TRUE(Finished(1));
  }
  DatagramSink own(kClientIp, data_port());
  ASSERT_TRUE(own.valid());
  ASSERT_TRUE(udp::SendPaced(own, kServerIp, data_port(), 5, 100));
  std::this_thread::sleep_for(300ms);

  Peer second = Connect();
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(second.SendMsg(3, 0));
  EXPECT_EQ(second.RecvMsg(), (Msg{3, 5}));
  ASSERT_TRUE(second.SendMsg(0, 0));
  EXPECT_TRUE(second.WaitClosed());
  ASSERT_TRUE(Finished(2));
  const std::string sessions = Sessions();
  // The second connection's lines: no figure, nothing measured against the first one's start.
  const std::string tail = kEstablished + kEnd;
  ASSERT_GE(sessions.size(), tail.size());
  EXPECT_EQ(sessions.substr(sessions.size() - tail.size()), tail) << sessions;
  EXPECT_EQ(Count(sessions, kEstablished), 2);
}

TEST_F(UdpServerTest, SendPhaseLastsSixSecondsAndReportsEveryBlockItSent) {
  DatagramSink own(kClientIp, data_port());
  ASSERT_TRUE(own.valid());
  Peer client = Connect();
  ASSERT_TRUE(client.valid());

  const auto start = SteadyClock::now();
  ASSERT_TRUE(client.SendMsg(2, 8192));
  const auto report = client.RecvMsg(30s);
  const double took = udp::SecondsSince(start);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->cmd, 3u);
  const uint32_t blocks = report->value;
  EXPECT_GT(took, 5.9);
  EXPECT_LT(took, 20.0);

  // Every datagram that reached the client's port, read or dropped from a full
  // queue, was one of the reported blocks, and whole.
  const uint64_t arrived = udp::SettledArrivals(own, kClientIp, data_port());
  EXPECT_GT(own.datagrams(), 0u);
  EXPECT_EQ(own.bytes(), own.datagrams() * 8192);
  EXPECT_LE(arrived, blocks);
  EXPECT_GE(static_cast<double>(arrived), 0.99 * blocks) << "arrived " << arrived << " of " << blocks;
  // From the server's own datagram port, as every datagram of the program.
  EXPECT_EQ(own.FirstSender(), std::string(kServerIp) + ":" + std::to_string(data_port()));

  ASSERT_TRUE(client.SendMsg(0, 0));
  EXPECT_TRUE(client.WaitClosed());
  const double stopped = udp::SecondsSince(start);  // the server has stopped its clock by now
  ASSERT_TRUE(Finished(1));
  const std::string sessions = Sessions();
  udp::Groups m;
  ASSERT_TRUE(udp::FullMatch(sessions, m,
                             Lit(kEstablished + "\nSending to client, packet size  8k ... ") + kFigure + Lit(kEnd)))
      << sessions;
  const udp::Range r = udp::ImpliedBytes(m[1], 5.99, stopped);
  EXPECT_TRUE(r.Holds(8192.0 * blocks, 0.01)) << m[1] << " for " << blocks << " blocks in " << took << " s";
  EXPECT_EQ(server_->Err(), "");
}

TEST_F(UdpServerTest, BlockSizeBeyondTheBufferOrZeroEndsTheConnection) {
  DatagramSink own(kClientIp, data_port());
  ASSERT_TRUE(own.valid());
  const std::vector<uint32_t> sizes = {0, 65537, 0xFFFFFFFF};
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    Peer client = Connect();
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.SendMsg(2, sizes[i]));
    // Ended at once: no send phase ran.
    EXPECT_TRUE(client.WaitClosed(3s));
    ASSERT_TRUE(Finished(static_cast<int>(i) + 1));
  }
  EXPECT_EQ(own.datagrams(), 0u);
  std::string expected;
  for (size_t i = 0; i < sizes.size(); ++i) expected += kEstablished + kEnd;
  EXPECT_EQ(Sessions(), expected);
  ExpectServesNextClient();
}

// How a fake client leaves part-way.
enum class Leave { kCloseAfterEcho, kResetAfterEcho, kCloseDuringSendPhase, kResetDuringSendPhase };

void PrintTo(Leave how, std::ostream* os) { *os << static_cast<int>(how); }

class UdpServerClientLeaves : public UdpServerTest, public ::testing::WithParamInterface<Leave> {};

TEST_P(UdpServerClientLeaves, ServerEndsThatConnectionAndServesTheNext) {
  const Leave how = GetParam();
  DatagramSink own(kClientIp, data_port());
  ASSERT_TRUE(own.valid());
  {
    Peer client = Connect();
    ASSERT_TRUE(client.valid());
    const bool in_send_phase = how == Leave::kCloseDuringSendPhase || how == Leave::kResetDuringSendPhase;
    if (in_send_phase) {
      ASSERT_TRUE(client.SendMsg(2, 8192));
      std::this_thread::sleep_for(1s);
    } else {
      ASSERT_TRUE(client.SendMsg(1, 8192));
      ASSERT_EQ(client.RecvMsg(), (Msg{1, 8192}));
    }
    if (how == Leave::kResetAfterEcho || how == Leave::kResetDuringSendPhase)
      client.Reset();
    else
      client.Close();
  }
  ASSERT_TRUE(Finished(1, 20s)) << Sessions();
  const std::string sessions = Sessions();
  const std::string phase = (how == Leave::kCloseAfterEcho || how == Leave::kResetAfterEcho)
                                ? Lit("\nReceiving from client, packet size  8k ... ")
                                : Lit("\nSending to client, packet size  8k ... ") + "(?:" + kFigure + ")?";
  EXPECT_TRUE(udp::FullMatch(sessions, Lit(kEstablished) + phase + Lit(kEnd))) << sessions;
  ExpectServesNextClient();
}

INSTANTIATE_TEST_SUITE_P(Leaving, UdpServerClientLeaves,
                         ::testing::Values(Leave::kCloseAfterEcho, Leave::kResetAfterEcho, Leave::kCloseDuringSendPhase,
                                           Leave::kResetDuringSendPhase),
                         [](const auto& info) {
                           switch (info.param) {
                             case Leave::kCloseAfterEcho: return "CloseAfterEcho";
                             case Leave::kResetAfterEcho: return "ResetAfterEcho";
                             case Leave::kCloseDuringSendPhase: return "CloseDuringSendPhase";
                             case Leave::kResetDuringSendPhase: return "ResetDuringSendPhase";
                           }
                           return "Unknown";
                         });

TEST_F(UdpServerTest, DatagramsTooLargeToSendAreReportedOncePerPhaseAndStillCounted) {
  DatagramSink own(kClientIp, data_port());
  ASSERT_TRUE(own.valid());
  Peer client = Connect();
  ASSERT_TRUE(client.valid());
  const std::string report = "sendto(): Message too long\n";

  for (int phase = 1; phase <= 2; ++phase) {
    SCOPED_TRACE(phase);
    ASSERT_TRUE(client.SendMsg(2, 65536));
    const auto reply = client.RecvMsg(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cmd, 3u);
    EXPECT_GT(reply->value, 0u);  // every abandoned block counts as sent
    EXPECT_EQ(Count(server_->Err(), report), phase) << server_->Err();
  }
  EXPECT_EQ(own.datagrams(), 0u);

  // The connection goes on, and a size that fits is sent.
  ASSERT_TRUE(client.SendMsg(2, 1024));
  const auto reply = client.RecvMsg(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cmd, 3u);
  EXPECT_GT(reply->value, 0u);
  udp::SettledArrivals(own, kClientIp, data_port());
  EXPECT_GT(own.datagrams(), 0u);
  ASSERT_TRUE(client.SendMsg(0, 0));
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(Finished(1));

  // A datagram that the system refused moved nothing: the figure says so,
  // while the report above still counted every block tried.
  const std::string sessions = Sessions();
  EXPECT_TRUE(udp::FullMatch(sessions, Lit(kEstablished + "\nSending to client, packet size 64k ...  0 Byte/s" +
                                           "\nSending to client, packet size 64k ...  0 Byte/s" +
                                           "\nSending to client, packet size  1k ... ") +
                                           kFigure + Lit(kEnd)))
      << sessions;
  EXPECT_EQ(server_->Err(), report + report);
  ExpectServesNextClient();
}

// A client whose data port closes part-way through a send phase: the system
// answers each datagram after that with a port unreachable, which the
// server's socket, connected to the client for the phase, takes in as
// ECONNREFUSED. It is reported once, every block still counts, and the
// server serves the next client.
TEST_F(UdpServerTest, RefusedDatagramsAreReportedOnceAndTheServerServesOn) {
  auto own = std::make_unique<DatagramSink>(kClientIp, data_port());
  ASSERT_TRUE(own->valid());
  Peer client = Connect();
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(client.SendMsg(2, 1024));
  std::this_thread::sleep_for(1s);
  const uint64_t taken = own->datagrams();
  own.reset();  // the port closes
  const auto reply = client.RecvMsg(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cmd, 3u);
  EXPECT_GT(reply->value, taken) << "the refused blocks count as sent";
  EXPECT_GT(taken, 0u);
  ASSERT_TRUE(client.SendMsg(0, 0));
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(Finished(1));
  const std::string sessions = Sessions();
  EXPECT_TRUE(
      udp::FullMatch(sessions, Lit(kEstablished + "\nSending to client, packet size  1k ... ") + kFigure + Lit(kEnd)))
      << sessions;
  EXPECT_EQ(server_->Err(), "sendto(): Connection refused\n");
  ExpectServesNextClient();
  EXPECT_EQ(server_->Err(), "sendto(): Connection refused\n") << "a late refusal reported again";
}

// With -g a send phase goes in whole batches of the datagrams that a server
// without it sends: 1000-byte blocks 32 to a batch, and a 40000-byte block,
// of which only one fits in a batch, one per call as without -g. The
// batched datagrams are the first 1000 bytes of the single ones, so both
// come from the buffer alike. The phase ends at the first batch past its
// six seconds.
TEST_F(UdpServerBatched, SendsTheSameDatagramsInWholeBatches) {
  DatagramSink own(kClientIp, data_port());
  ASSERT_TRUE(own.valid());
  Peer client = Connect();
  ASSERT_TRUE(client.valid());
  struct Phase {
    uint32_t size;
    uint32_t per_batch;
    std::vector<std::vector<uint8_t>> datagrams;  // the first ones that arrived
  };
  std::vector<Phase> phases = {{1000, 32, {}}, {40000, 1, {}}};
  uint64_t arrived_before = 0;
  for (Phase& p : phases) {
    SCOPED_TRACE(p.size);
    own.RecordNext(500);
    const auto start = SteadyClock::now();
    ASSERT_TRUE(client.SendMsg(2, p.size));
    const auto report = client.RecvMsg(30s);
    const double took = udp::SecondsSince(start);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->cmd, 3u);
    EXPECT_GT(took, 5.9);
    EXPECT_LT(took, 20.0);
    const uint32_t blocks = report->value;
    EXPECT_GT(blocks, 0u);
    EXPECT_EQ(blocks % p.per_batch, 0u) << blocks << " blocks";
    const uint64_t arrived = udp::SettledArrivals(own, kClientIp, data_port()) - arrived_before;
    arrived_before += arrived;
    EXPECT_LE(arrived, blocks);
    EXPECT_GE(static_cast<double>(arrived), 0.99 * blocks) << "arrived " << arrived << " of " << blocks;
    p.datagrams = own.Recorded();
    ASSERT_FALSE(p.datagrams.empty());
    const std::vector<uint8_t>& first = p.datagrams[0];
    ASSERT_EQ(first.size(), p.size);
    EXPECT_EQ(first[0], 0);
    for (const auto& d : p.datagrams) ASSERT_EQ(d, first) << "datagrams differ";
  }
  const std::vector<uint8_t>& batched = phases[0].datagrams[0];
  const std::vector<uint8_t>& single = phases[1].datagrams[0];
  EXPECT_TRUE(std::equal(batched.begin(), batched.end(), single.begin()));
  ASSERT_TRUE(client.SendMsg(0, 0));
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(Finished(1));
  const std::string sessions = Sessions();
  EXPECT_TRUE(udp::FullMatch(sessions, Lit(kEstablished + "\nSending to client, packet size 1000 ... ") + kFigure +
                                           Lit("\nSending to client, packet size 40000 ... ") + kFigure + Lit(kEnd)))
      << sessions;
  EXPECT_EQ(server_->Err(), "");
}

// Two receive phases on one connection each count only their own datagrams
// and print their own figure; a CMD_RESULT that closes no receive phase of its
// own (a second one, or one after a send phase) prints nothing.
TEST_F(UdpServerTest, EachReceivePhaseCountsOnlyItsOwnDatagrams) {
  DatagramSink own(kClientIp, data_port());
  ASSERT_TRUE(own.valid());
  Peer client = Connect();
  ASSERT_TRUE(client.valid());

  struct Phase {
    uint32_t size;
    int count;
    double inner, outer;  // seconds the server's phase lasted at least / at most
  };
  std::vector<Phase> phases = {{100, 30, 0, 0}, {200, 20, 0, 0}};
  for (Phase& p : phases) {
    SCOPED_TRACE(p.size);
    const auto outer_start = SteadyClock::now();
    ASSERT_TRUE(client.SendMsg(1, p.size));
    ASSERT_EQ(client.RecvMsg(), (Msg{1, p.size}));
    const auto inner_start = SteadyClock::now();
    ASSERT_TRUE(udp::SendPaced(own, kServerIp, data_port(), p.count, p.size));
    std::this_thread::sleep_until(inner_start + 1s);
    p.inner = udp::SecondsSince(inner_start);
    ASSERT_TRUE(client.SendMsg(3, 0));
    EXPECT_EQ(client.RecvMsg(), (Msg{3, static_cast<uint32_t>(p.count)}));
    p.outer = udp::SecondsSince(outer_start);
  }
  // Closes nothing: the count is answered, no figure printed.
  ASSERT_TRUE(client.SendMsg(3, 0));
  EXPECT_EQ(client.RecvMsg(), (Msg{3, 20}));
  // A receive phase left open by a send phase is not closed by a later result.
  ASSERT_TRUE(client.SendMsg(1, 300));
  ASSERT_EQ(client.RecvMsg(), (Msg{1, 300}));
  ASSERT_TRUE(client.SendMsg(2, 1024));
  const auto report = client.RecvMsg(30s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->cmd, 3u);
  ASSERT_TRUE(client.SendMsg(3, 0));
  ASSERT_TRUE(client.RecvMsg());
  ASSERT_TRUE(client.SendMsg(0, 0));
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(Finished(1));

  const std::string sessions = Sessions();
  udp::Groups m;
  ASSERT_TRUE(udp::FullMatch(sessions, m,
                             Lit(kEstablished + "\nReceiving from client, packet size 100 ... ") + kFigure +
                                 Lit("\nReceiving from client, packet size 200 ... ") + kFigure +
                                 Lit("\nReceiving from client, packet size 300 ... "
                                     "\nSending to client, packet size  1k ... ") +
                                 kFigure + Lit(kEnd)))
      << sessions;
  for (size_t i = 0; i < phases.size(); ++i) {
    const Phase& p = phases[i];
    const udp::Range r = udp::ImpliedBytes(m[i + 1], p.inner, p.outer);
    EXPECT_TRUE(r.Holds(static_cast<double>(p.size) * p.count, 0.02))
        << m[i + 1] << " over " << p.inner << ".." << p.outer << " s stands for " << r.lo << ".." << r.hi;
  }
}

// With its datagram port taken, the UDP server cannot serve: the process
// ends with status 3, its TCP server with it, and a UDP client finds nobody.
TEST(UdpServerReceiverFailure, EndsTheServerWithStatusThree) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  DatagramSink taken(kServerIp, port + 1);
  ASSERT_TRUE(taken.valid());
  auto server = Process::StartThruvex({"-s", "-h", kServerIp, "-p", std::to_string(port)});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Wait(5s), 3) << "still idling, or ended otherwise";
  EXPECT_EQ(server->Err(), "bind(DGRAM): Address already in use\n");
  EXPECT_FALSE(TcpListening(port + 1));
  EXPECT_FALSE(TcpListening(port));
  const std::string out = server->Out();
  EXPECT_EQ(out.find("UDP server listening."), std::string::npos) << out;

  const auto start = SteadyClock::now();
  const RunResult client = RunThruvex({"-u", "-b", "1k", "-h", kClientIp, "-p", std::to_string(port), kServerIp}, 20s);
  EXPECT_LT(udp::SecondsSince(start), 5.0);
  ASSERT_TRUE(client.exited) << client.err;
  EXPECT_EQ(client.status, 1);
  EXPECT_EQ(client.err, "connect(): Connection refused\n");
  EXPECT_EQ(client.out, Banner() + "\n");
}

}  // namespace
}  // namespace tvtest
