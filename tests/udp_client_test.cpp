// The UDP client on the wire: a scripted fake server answers the real client's
// control messages with chosen counts and sends it a known number of datagrams.
//
// The fake server listens on 127.0.0.1:P+1 and takes the client's datagrams on
// the same UDP port; the client binds 127.0.0.2, as it would on a second host.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "peer.h"
#include "process.h"
#include "udp_support.h"

namespace tvtest {
namespace {

using udp::kFigure;
using udp::kLoss;
using SteadyClock = std::chrono::steady_clock;

constexpr char kServerIp[] = "127.0.0.1";
constexpr char kClientIp[] = "127.0.0.2";

// An acknowledgement that is no echo at all; the client must not care.
const std::vector<uint8_t> kOddAck = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xC0, 0xFF, 0xEE};
constexpr uint32_t kOddAckValue = 0x00C0FFEE;

const std::string kHead = "\nUDP connection established.\nPacket size  8k bytes: ";
// The note of an Rx phase of one datagram of which none arrived.
const std::string kNoneOfOne = "thruvex: Rx 8k: none of the 1 datagrams that the server sent arrived\n";

// A fake UDP server in front of one real client, run with -b 8k unless a test
// says otherwise.
class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = PickPorts();
    ASSERT_GT(port_, 0);
    control_ = std::make_unique<Listener>(kServerIp, data_port());
    data_ = std::make_unique<DatagramSink>(kServerIp, data_port());
    ASSERT_TRUE(control_->valid() && data_->valid());
  }

  int32_t data_port() const { return port_ + 1; }

  void StartClient(std::vector<std::string> extra = {}, const std::string& size = "8k", uint32_t bytes = 8192) {
    size_ = bytes;
    std::vector<std::string> args = {"-u", "-b", size, "-h", kClientIp, "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(kServerIp);
    client_ = Process::StartThruvex(args);
    ASSERT_TRUE(client_);
  }

  // Accepts the control connection and takes the announcement of the block size.
  void AcceptAnnouncement() {
    conn_ = control_->Accept(15s);
    ASSERT_TRUE(conn_.valid()) << client_->Out() << client_->Err();
    EXPECT_EQ(control_->last_peer.sin_addr.s_addr, inet_addr(kClientIp));
    EXPECT_EQ(conn_.RecvMsg(), (Msg{1, size_}));
  }

  // Acknowledges with odd bytes and waits out the Tx phase; the number of
  // datagrams that reached the fake server's port.
  uint64_t AcknowledgeAndTakeTx() {
    EXPECT_TRUE(conn_.SendBytes(kOddAck));
    EXPECT_EQ(conn_.RecvMsg(30s), (Msg{3, kOddAckValue})) << "CMD_RESULT carries the acknowledgement's value";
    const uint64_t arrived = udp::SettledArrivals(*data_, kServerIp, data_port());
    EXPECT_EQ(data_->bytes(), data_->datagrams() * size_);
    // From the client's own datagram port, as every datagram of the program.
    if (arrived > 0) {
      EXPECT_EQ(data_->FirstSender(), std::string(kClientIp) + ":" + std::to_string(data_port()));
    }
    return arrived;
  }

  int32_t port_ = -1;
  uint32_t size_ = 8192;
  std::unique_ptr<Listener> control_;
  std::unique_ptr<DatagramSink> data_;
  std::unique_ptr<Process> client_;
  Peer conn_;
};

struct LossCase {
  const char* name;
  uint32_t (*received)(uint64_t arrived);  // the answer to CMD_RESULT
  const char* tx_loss;
  int to_client;          // datagrams sent to the client in its Rx phase
  uint32_t server_count;  // the block count reported after them
  const char* rx_loss;
  // The Rx datagrams come from another host's address than the one that the
  // Tx phase sent to.
  bool strays = false;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class UdpClientLoss : public FakeServerTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(UdpClientLoss, PrintsFiguresAndTruncatedLossPercentages) {
  const LossCase& c = GetParam();
  StartClient({"-K"});
  AcceptAnnouncement();
  const uint64_t sent = AcknowledgeAndTakeTx();
  ASSERT_GT(sent, 1000u) << "too few datagrams for the loss cases";
  const uint32_t received = c.received(sent);
  ASSERT_TRUE(conn_.SendMsg(3, received));

  ASSERT_EQ(conn_.RecvMsg(), (Msg{2, 8192}));
  const auto rx_start = SteadyClock::now();
  std::this_thread::sleep_for(300ms);  // the client sets its counters to 0 after announcing
  DatagramSink stray("127.0.0.3", 0);
  ASSERT_TRUE(stray.valid());
  ASSERT_TRUE(udp::SendPaced(c.strays ? stray : *data_, kClientIp, data_port(), c.to_client, 100));
  std::this_thread::sleep_for(300ms);  // and its receiver takes them in
  const double rx_inner = udp::SecondsSince(rx_start);
  ASSERT_TRUE(conn_.SendMsg(3, c.server_count));
  EXPECT_EQ(conn_.RecvMsg(), (Msg{0, 0}));
  const double rx_outer = udp::SecondsSince(rx_start);
  EXPECT_TRUE(conn_.WaitClosed());
  EXPECT_EQ(client_->Wait(10s), 0);

  const std::string out = client_->Out();
  udp::Groups m;
  ASSERT_TRUE(udp::FullMatch(
      out, m, Lit(Banner() + kHead) + kFigure + kLoss + Lit(" Tx, ") + kFigure + kLoss + Lit(" Rx.\nDone.\n\n")))
      << out;
  SCOPED_TRACE(out);
  // Tx: the server's count times the block size over about six seconds (-K).
  // The phase ends six seconds after its start on the steady clock, while its
  // figure is timed on the wall clock, which the system may adjust by a few
  // milliseconds meanwhile.
  const udp::Range tx = udp::ImpliedBytes(m[1], 5.99, 6.5);
  EXPECT_TRUE(tx.Holds(8192.0 * received)) << m[1] << " for " << received << " datagrams";
  EXPECT_EQ(m[2], c.tx_loss) << "sent about " << sent << ", received " << received;
  // Rx: the bytes the client's receiver counted over the phase.
  const udp::Range rx = udp::ImpliedBytes(m[3], rx_inner, rx_outer);
  EXPECT_TRUE(rx.Holds(100.0 * c.to_client, 0.05)) << m[3] << " over " << rx_inner << ".." << rx_outer << " s";
  EXPECT_EQ(m[4], c.rx_loss);
  EXPECT_EQ(client_->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Counts, UdpClientLoss,
    ::testing::Values(
        LossCase{"AllArrived", [](uint64_t a) { return static_cast<uint32_t>(a); }, "0", 150, 150, "0"},
        // 100/151 and 1/sent of a percent: truncated to 0.
        LossCase{"OneMissing", [](uint64_t a) { return static_cast<uint32_t>(a - 1); }, "0", 150, 151, "0"},
        // -100/149 and -1/sent of a percent: truncated toward zero, not down to -1.
        LossCase{"OneExtra", [](uint64_t a) { return static_cast<uint32_t>(a + 1); }, "0", 150, 149, "0"},
        LossCase{"Half", [](uint64_t a) { return static_cast<uint32_t>(a / 2); }, "50", 50, 100, "50"},
        // 66.7% and 1.96%: truncated, not rounded.
        LossCase{"TwoThirds", [](uint64_t a) { return static_cast<uint32_t>(a / 3); }, "66", 50, 51, "1"},
        // -33.3% and -2.04%: truncated toward zero, not down.
        LossCase{"MoreThanSent", [](uint64_t a) { return static_cast<uint32_t>(a + a / 3); }, "-33", 50, 49, "-2"},
        LossCase{"NothingArrived", [](uint64_t) { return 0u; }, "100", 50, 0, "0"},
        // The Tx phase's socket was connected to the server: strays from
        // elsewhere count in the Rx phase after it all the same.
        LossCase{"StraysAfterTx", [](uint64_t a) { return static_cast<uint32_t>(a); }, "0", 150, 150, "0", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest count: far more than were sent, and times the block size it
// needs 64 bits: 4294967295 x 8192 bytes over 6144..6656 units is
// 5286113594.09..5726623060.00 KByte/s.
TEST_F(FakeServerTest, LargestCountGivesAWideFigureAndANegativeLoss) {
  StartClient({"-K"});
  AcceptAnnouncement();
  AcknowledgeAndTakeTx();
  ASSERT_TRUE(conn_.SendMsg(3, 0xFFFFFFFF));
  ASSERT_EQ(conn_.RecvMsg(), (Msg{2, 8192}));
  std::this_thread::sleep_for(100ms);  // an Rx phase of no time at all would print 0/0
  ASSERT_TRUE(conn_.SendMsg(3, 1));    // no datagram went to the client
  EXPECT_EQ(conn_.RecvMsg(), (Msg{0, 0}));
  EXPECT_EQ(client_->Wait(10s), 1) << "nothing arrived in the Rx phase";
  const std::string out = client_->Out();
  udp::Groups m;
  ASSERT_TRUE(udp::FullMatch(
      out, m, Lit(Banner() + kHead) + " ([0-9.]+) KByte/s" + kLoss + Lit(" Tx,  0.00 KByte/s (100%) Rx.\nDone.\n\n")))
      << out;
  const double kbytes = std::stod(m[1]);
  EXPECT_GE(kbytes, 5286113594.09) << out;
  EXPECT_LE(kbytes, 5726623060.00) << out;
  EXPECT_LT(std::stoll(m[2]), -100) << out;
  EXPECT_EQ(client_->Err(), kNoneOfOne);
}

// With -g the Tx datagrams go in batches (seven blocks of 8k to a batch)
// and are those sent without it: each the 8192 bytes of the buffer, the
// first of them 0, and every one counted.
TEST_F(FakeServerTest, BatchedTxSendsTheSameDatagrams) {
  data_.reset();
  data_ = std::make_unique<DatagramSink>(kServerIp, data_port(), 500);
  ASSERT_TRUE(data_->valid());
  StartClient({"-g", "-K"});
  AcceptAnnouncement();
  const uint64_t arrived = AcknowledgeAndTakeTx();
  const auto datagrams = data_->Recorded();
  ASSERT_FALSE(datagrams.empty());
  ASSERT_EQ(datagrams[0].size(), 8192u);
  EXPECT_EQ(datagrams[0][0], 0);
  for (const auto& d : datagrams) ASSERT_EQ(d, datagrams[0]) << "datagrams differ";
  ASSERT_TRUE(conn_.SendMsg(3, static_cast<uint32_t>(arrived)));
  ASSERT_EQ(conn_.RecvMsg(), (Msg{2, 8192}));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(conn_.SendMsg(3, 1));  // no datagram went to the client
  EXPECT_EQ(conn_.RecvMsg(), (Msg{0, 0}));
  EXPECT_EQ(client_->Wait(10s), 1) << "nothing arrived in the Rx phase";
  const std::string out = client_->Out();
  udp::Groups m;
  ASSERT_TRUE(
      udp::FullMatch(out, m, Lit(Banner() + kHead) + kFigure + kLoss + Lit(" Tx,  0.00 KByte/s (100%) Rx.\nDone.\n\n")))
      << out;
  const udp::Range tx = udp::ImpliedBytes(m[1], 5.99, 6.5);
  EXPECT_TRUE(tx.Holds(8192.0 * static_cast<double>(arrived))) << m[1] << " for " << arrived << " datagrams";
  EXPECT_EQ(m[2], "0");
  EXPECT_EQ(client_->Err(), kNoneOfOne);
}

// Blocks above the largest datagram: every send fails, the failure is
// reported once, and every block still counts as sent, so all are lost.
TEST_F(FakeServerTest, DatagramsTooLargeToSendAreReportedOnceAndCountAsSent) {
  StartClient({}, "64k", 65536);
  AcceptAnnouncement();
  EXPECT_EQ(AcknowledgeAndTakeTx(), 0u);
  ASSERT_TRUE(conn_.SendMsg(3, 0));
  ASSERT_EQ(conn_.RecvMsg(), (Msg{2, 65536}));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(conn_.SendMsg(3, 1));
  EXPECT_EQ(conn_.RecvMsg(), (Msg{0, 0}));
  EXPECT_EQ(client_->Wait(10s), 1) << "a phase reported a failed call";
  EXPECT_EQ(client_->Out(), Banner() +
                                "\nUDP connection established.\nPacket size 64k bytes:  0 Byte/s (100%) Tx,  0 Byte/s "
                                "(100%) Rx.\nDone.\n\n");
  EXPECT_EQ(client_->Err(),
            "sendto(): Message too long\nthruvex: Rx 64k: none of the 1 datagrams that the server sent arrived\n");
}

// Where the fake server closes the control connection.
enum class CloseAt { kAnnouncement, kResult, kReport };

void PrintTo(CloseAt at, std::ostream* os) { *os << static_cast<int>(at); }

class UdpClientServerCloses : public FakeServerTest, public ::testing::WithParamInterface<CloseAt> {};

TEST_P(UdpClientServerCloses, DoneEndsTheUnfinishedLine) {
  const CloseAt at = GetParam();
  StartClient();
  AcceptAnnouncement();
  std::string line;  // the pattern of what follows "Packet size  8k bytes: "
  if (at != CloseAt::kAnnouncement) {
    const uint64_t sent = AcknowledgeAndTakeTx();
    if (at == CloseAt::kReport) {
      ASSERT_TRUE(conn_.SendMsg(3, static_cast<uint32_t>(sent)));
      ASSERT_EQ(conn_.RecvMsg(), (Msg{2, 8192}));
      line = std::string(kFigure) + Lit(" (0%) Tx, ");
    }
  }
  conn_.Close();
  EXPECT_EQ(client_->Wait(10s), 1) << "the server went away";
  const std::string out = client_->Out();
  EXPECT_TRUE(udp::FullMatch(out, Lit(Banner() + kHead) + line + Lit("Done.\n\n"))) << out;
  // A phase cut short says so, after the line that "Done." ended.
  const std::string cut = "the server ended the connection before it reported the phase's end\n";
  switch (at) {
    case CloseAt::kAnnouncement: EXPECT_EQ(client_->Err(), ""); break;
    case CloseAt::kResult: EXPECT_EQ(client_->Err(), "thruvex: Tx 8k: " + cut); break;
    case CloseAt::kReport: EXPECT_EQ(client_->Err(), "thruvex: Rx 8k: " + cut); break;
  }
}

// An Rx phase in which none of the server's datagrams arrived has no figure
// of the path: 0 in the line's own form, a note that says so, status 1.
TEST_F(FakeServerTest, RxPhaseWithoutDatagramsEndsWithStatusOne) {
  StartClient();
  AcceptAnnouncement();
  const uint64_t sent = AcknowledgeAndTakeTx();
  ASSERT_TRUE(conn_.SendMsg(3, static_cast<uint32_t>(sent)));
  ASSERT_EQ(conn_.RecvMsg(), (Msg{2, 8192}));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(conn_.SendMsg(3, 700));
  EXPECT_EQ(conn_.RecvMsg(), (Msg{0, 0}));
  EXPECT_EQ(client_->Wait(10s), 1);
  const std::string out = client_->Out();
  EXPECT_TRUE(udp::FullMatch(out, Lit(Banner() + kHead) + kFigure + Lit(" (0%) Tx,  0 Byte/s (100%) Rx.\nDone.\n\n")))
      << out;
  EXPECT_EQ(client_->Err(), "thruvex: Rx 8k: none of the 700 datagrams that the server sent arrived\n");
}

INSTANTIATE_TEST_SUITE_P(Closing, UdpClientServerCloses,
                         ::testing::Values(CloseAt::kAnnouncement, CloseAt::kResult, CloseAt::kReport),
                         [](const auto& info) {
                           switch (info.param) {
                             case CloseAt::kAnnouncement: return "BeforeAcknowledgement";
                             case CloseAt::kResult: return "BeforeAnsweringResult";
                             case CloseAt::kReport: return "BeforeRxReport";
                           }
                           return "Unknown";
                         });

// A server that resets the control connection right after its last report:
// the client's closing message fails, is reported, and the run, measured in
// full, still ends with status 1.
TEST_F(FakeServerTest, ClosingMessageThatFailsEndsWithStatusOne) {
  StartClient({"-K"});
  AcceptAnnouncement();
  const uint64_t sent = AcknowledgeAndTakeTx();
  ASSERT_TRUE(conn_.SendMsg(3, static_cast<uint32_t>(sent)));
  ASSERT_EQ(conn_.RecvMsg(), (Msg{2, 8192}));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(udp::SendPaced(*data_, kClientIp, data_port(), 50, 8192));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(conn_.SendMsg(3, 50));
  conn_.Reset();
  EXPECT_EQ(client_->Wait(10s), 1) << client_->Err();
  const std::string out = client_->Out();
  EXPECT_TRUE(
      udp::FullMatch(out, Lit(Banner() + kHead) + kFigure + Lit(" (0%) Tx, ") + kFigure + Lit(" (0%) Rx.\nDone.\n\n")))
      << out;
  EXPECT_TRUE(MatchAll(client_->Err(), "send\\(\\): (Connection reset by peer|Broken pipe)\n")) << client_->Err();
}

// A client whose datagram port is taken ends at once, before it connects.
TEST_F(FakeServerTest, ReceiverThatCannotBindEndsTheClientWithStatusOne) {
  DatagramSink taken(kClientIp, data_port());
  ASSERT_TRUE(taken.valid());
  const auto start = SteadyClock::now();
  const RunResult r = RunThruvex({"-u", "-b", "8k", "-h", kClientIp, "-p", std::to_string(port_), kServerIp}, 20s);
  EXPECT_LT(udp::SecondsSince(start), 5.0);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bind(DGRAM): Address already in use\n");
  EXPECT_EQ(r.out, Banner());
  EXPECT_FALSE(control_->Accept(100ms).valid()) << "the client connected all the same";
}

}  // namespace
}  // namespace tvtest
