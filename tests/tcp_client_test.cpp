// The TCP client against a scripted fake server: the bytes it sends, the
// figures of both phases against what really moved, and servers that close
// or reset in either phase.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "peer.h"
#include "process.h"
#include "tcp_support.h"

namespace tvtest::tcp {
namespace {

using Bytes = std::vector<uint8_t>;

// A fake server on a fresh port and a real client started against it.
struct FakeServerRun {
  int32_t port = PickPorts();
  Listener listener{"127.0.0.1", port};
  Clock::time_point launched;
  std::unique_ptr<Process> client;

  // Starts `thruvex -t -K -p port [size args] 127.0.0.1` and accepts it.
  Peer Start(const std::vector<std::string>& size_args) {
    std::vector<std::string> args{"-t", "-K", "-p", std::to_string(port)};
    args.insert(args.end(), size_args.begin(), size_args.end());
    args.push_back("127.0.0.1");
    launched = Clock::now();
    client = Process::StartThruvex(args);
    return listener.Accept(10s);
  }
};

struct ExchangeCase {
  std::string arg;  // the -b argument
  uint32_t size;
  std::string label;
  Bytes to_server;  // the client's CMD_TO_SERVER
  Bytes to_client;  // the client's CMD_TO_CLIENT
  Millis stall;     // how long the fake server reads nothing of the Tx phase
};

void PrintTo(const ExchangeCase& c, std::ostream* os) {
  *os << c.size << "bytes" << (c.stall.count() > 0 ? "AfterAStall" : "");
}

class TcpClientExchange : public testing::TestWithParam<ExchangeCase> {};

// One size step as the server sees it, and the client's figures: Tx counts
// the timed blocks over at least the six seconds of the phase, Rx counts every
// block up to and including the marked one.
TEST_P(TcpClientExchange, SendsTheProtocolAndReportsWhatMoved) {
  const ExchangeCase& c = GetParam();
  FakeServerRun run;
  ASSERT_GT(run.port, 0);
  ASSERT_TRUE(run.listener.valid());
  Peer server = run.Start({"-b", c.arg});
  ASSERT_TRUE(server.valid());

  EXPECT_EQ(server.RecvExact(8), c.to_server);
  std::this_thread::sleep_for(c.stall);
  const Blocks tx = server.RecvBlocks(c.size, 40s);
  ASSERT_TRUE(tx.marked);
  EXPECT_EQ(tx.bytes, (tx.unmarked + 1) * c.size);
  EXPECT_GT(tx.unmarked, 0u);
  ASSERT_TRUE(run.client->WaitForOutput(" Tx, ", 10s)) << run.client->Out();
  const auto tx_seen = Clock::now();

  EXPECT_EQ(server.RecvExact(8), c.to_client);
  const auto rx_start = Clock::now();
  EXPECT_TRUE(server.Quiet(200ms)) << "the client sent more than its messages";
  const auto rx_first = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.SendBlock(c.size, false));
  std::this_thread::sleep_for(2s);
  const auto rx_marked = Clock::now();
  ASSERT_TRUE(server.SendBlock(c.size, true));
  ASSERT_TRUE(run.client->WaitForOutput(" Rx.\n", 10s)) << run.client->Out();
  const auto rx_seen = Clock::now();

  EXPECT_EQ(server.RecvExact(8), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(server.WaitClosed(10s)) << "the client must close right after its last message";
  EXPECT_EQ(run.client->Wait(10s), 0);

  const auto m = MatchAll(AfterBanner(run.client->Out()),
                          Lit("\nTCP connection established.\nPacket size " + c.label + " bytes: ") + kKFigure +
                              Lit(" Tx, ") + kKFigure + Lit(" Rx.\nDone.\n\n"));
  ASSERT_TRUE(m) << run.client->Out();
  {
    SCOPED_TRACE("Tx");
    ExpectKFigure((*m)[1], tx.unmarked * c.size, kShortestPhaseUnits, Units(tx_seen - run.launched));
  }
  {
    SCOPED_TRACE("Rx");
    // The client's clock starts when the phase's first byte arrives, not
    // when its message went out (200 ms earlier here).
    const double slack = Units(100ms);
    EXPECT_GT(rx_first - rx_start, 150ms);
    ExpectKFigure((*m)[2], 4 * c.size, Units(rx_marked - rx_first) - slack, Units(rx_seen - rx_first) + slack);
  }
  EXPECT_EQ(run.client->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TcpClientExchange,
    testing::Values(ExchangeCase{"8k", 8192, " 8k", {0, 0, 0, 1, 0, 0, 0x20, 0}, {0, 0, 0, 2, 0, 0, 0x20, 0}, 0ms},
                    ExchangeCase{
                        "1000", 1000, "1000", {0, 0, 0, 1, 0, 0, 0x03, 0xE8}, {0, 0, 0, 2, 0, 0, 0x03, 0xE8}, 0ms},
                    ExchangeCase{"64k", 65536, "64k", {0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 2, 0, 1, 0, 0}, 6300ms}));

enum class Failure { kCloseInTx, kResetInTx, kCloseInRx, kResetInRx };

struct FailureCase {
  std::string name;
  Failure failure;
  std::string errors;  // pattern of standard error
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TcpClientServerFailure : public testing::TestWithParam<FailureCase> {};

const std::string kSendFailed = "send\\(\\): (Connection reset by peer|Broken pipe)\n";
// A server that closed in the Rx phase before its marked block.
const std::string kCutShort =
    Lit("thruvex: Rx 8k: the server closed the connection before its closing block; this figure is of what came until "
        "then\n");

// A server that goes away in the Tx phase ends that phase at once, with one
// report for the whole event (not one per block until the alarm, nor more
// for the marked block and the closing message on the lost connection); the
// figure and " Tx, " follow, and closing ends the same line with "Done.". In the Rx phase the block in progress counts
// in full and the line ends as usual. The client never dies of the broken pipe,
// and ends with status 1: the server went away.
TEST_P(TcpClientServerFailure, EndsThePhaseAndClosesWithStatusOne) {
  const FailureCase& c = GetParam();
  FakeServerRun run;
  ASSERT_GT(run.port, 0);
  ASSERT_TRUE(run.listener.valid());
  Peer server = run.Start({"-b", "8k"});
  ASSERT_TRUE(server.valid());
  ASSERT_TRUE(server.RecvMsg());

  const bool in_tx = c.failure == Failure::kCloseInTx || c.failure == Failure::kResetInTx;
  Clock::time_point rx_start, gone;
  if (in_tx) {
    ASSERT_TRUE(server.RecvExact(5 * 8192).has_value());
  } else {
    ASSERT_TRUE(server.RecvBlocks(8192, 40s).marked);
    ASSERT_EQ(server.RecvMsg(), (Msg{2, 8192}));
    rx_start = Clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.SendBlock(8192, false));
    Bytes half(4096, 0xA5);
    half[0] = 0;
    ASSERT_TRUE(server.SendBytes(half));
    std::this_thread::sleep_for(2s);
  }
  gone = Clock::now();
  if (c.failure == Failure::kCloseInTx || c.failure == Failure::kCloseInRx)
    server.Close();
  else
    server.Reset();

  ASSERT_TRUE(run.client->WaitForOutput("Done.\n", 20s)) << run.client->Out();
  const auto done_seen = Clock::now();
  EXPECT_EQ(run.client->Wait(10s), 1);
  const std::string out = AfterBanner(run.client->Out());
  if (in_tx) {
    // Waiting for the alarm would take the rest of the six seconds.
    EXPECT_LT(done_seen - gone, 4s);
    EXPECT_TRUE(MatchAll(
        out, Lit("\nTCP connection established.\nPacket size  8k bytes: ") + kKFigureOrInf + Lit(" Tx, Done.\n\n")))
        << out;
  } else {
    const auto m = MatchAll(out, Lit("\nTCP connection established.\nPacket size  8k bytes: ") + kKFigure +
                                     Lit(" Tx, ") + kKFigure + Lit(" Rx.\nDone.\n\n"));
    ASSERT_TRUE(m) << out;
    // Three blocks and the half one, counted in full.
    const double slack = Units(100ms);
    ExpectKFigure((*m)[2], 4 * 8192, Units(gone - rx_start) - slack, Units(done_seen - rx_start) + slack);
  }
  EXPECT_TRUE(MatchAll(run.client->Err(), c.errors)) << run.client->Err();
}

INSTANTIATE_TEST_SUITE_P(Phases, TcpClientServerFailure,
                         testing::Values(FailureCase{"CloseInTx", Failure::kCloseInTx, kSendFailed},
                                         FailureCase{"ResetInTx", Failure::kResetInTx, kSendFailed},
                                         FailureCase{"CloseInRx", Failure::kCloseInRx, kCutShort},
                                         FailureCase{"ResetInRx", Failure::kResetInRx,
                                                     Lit("recv(): Connection reset by peer\n") +
                                                         "(send\\(\\): Broken pipe\n)?"}));

// With the whole table, a server that closes in the first Rx phase ends that
// line as usual; the next size step begins, and its failed control message or
// Tx phase leads to closing on its line.
TEST(TcpClientSeveralSizes, CloseInRxGoesOnWithTheNextSize) {
  FakeServerRun run;
  ASSERT_GT(run.port, 0);
  ASSERT_TRUE(run.listener.valid());
  Peer server = run.Start({});
  ASSERT_TRUE(server.valid());
  ASSERT_EQ(server.RecvMsg(), (Msg{1, 1024}));
  ASSERT_TRUE(server.RecvBlocks(1024, 40s).marked);
  ASSERT_EQ(server.RecvMsg(), (Msg{2, 1024}));
  ASSERT_TRUE(server.SendBlock(1024, false));
  ASSERT_TRUE(server.SendBlock(1024, false));
  std::this_thread::sleep_for(200ms);  // long enough for a measurable Rx phase
  server.Close();

  EXPECT_EQ(run.client->Wait(20s), 1);
  const std::string out = AfterBanner(run.client->Out());
  EXPECT_TRUE(MatchAll(out, Lit("\nTCP connection established.\nPacket size  1k bytes: ") + kKFigure + Lit(" Tx, ") +
                                kKFigure + Lit(" Rx.\nPacket size  2k bytes: ") + "(" + kKFigureOrInf + Lit(" Tx, ") +
                                ")?" + Lit("Done.\n\n")))
      << out;
  EXPECT_TRUE(MatchAll(run.client->Err(),
                       "(" + kSendFailed + ")?" +
                           Lit("thruvex: Rx 1k: the server closed the connection before its closing block; this "
                               "figure is of what came until then\n") +
                           "(" + kSendFailed + "){0,3}"))
      << run.client->Err();
}

// Rx phases that brought no data of their own: nothing at all before the
// server closed, or only the marked block after a while. No figure comes
// from a clock that never started or stopped at once.
enum class RxOnly { kNothingThenClose, kMarkedBlockAfterAWhile };

struct RxOnlyCase {
  std::string name;
  RxOnly what;
  std::string rx;  // the pattern of the Rx figure
  std::string err;
  int status;
};

void PrintTo(const RxOnlyCase& c, std::ostream* os) { *os << c.name; }

class TcpClientRxWithoutData : public testing::TestWithParam<RxOnlyCase> {};

TEST_P(TcpClientRxWithoutData, SaysWhatCame) {
  const RxOnlyCase& c = GetParam();
  FakeServerRun run;
  ASSERT_GT(run.port, 0);
  ASSERT_TRUE(run.listener.valid());
  Peer server = run.Start({"-b", "8k"});
  ASSERT_TRUE(server.valid());
  ASSERT_EQ(server.RecvMsg(), (Msg{1, 8192}));
  ASSERT_TRUE(server.RecvBlocks(8192, 40s).marked);
  ASSERT_EQ(server.RecvMsg(), (Msg{2, 8192}));
  const auto requested = Clock::now();
  std::this_thread::sleep_for(400ms);
  if (c.what == RxOnly::kNothingThenClose) {
    server.Close();
  } else {
    ASSERT_TRUE(server.SendBlock(8192, true));
    EXPECT_EQ(server.RecvMsg(), (Msg{0, 0}));
  }
  ASSERT_TRUE(run.client->WaitForOutput("Done.\n", 20s)) << run.client->Out();
  const auto done = Clock::now();
  EXPECT_EQ(run.client->Wait(10s), c.status);
  const auto m =
      MatchAll(AfterBanner(run.client->Out()), Lit("\nTCP connection established.\nPacket size  8k bytes: ") +
                                                   kKFigure + Lit(" Tx, ") + c.rx + Lit(" Rx.\nDone.\n\n"));
  ASSERT_TRUE(m) << run.client->Out();
  if (c.what == RxOnly::kMarkedBlockAfterAWhile) {
    // One block over the time since the request.
    ExpectKFigure((*m)[2], 8192, Units(400ms) - Units(50ms), Units(done - requested) + Units(50ms));
  }
  EXPECT_TRUE(MatchAll(run.client->Err(), c.err)) << run.client->Err();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, TcpClientRxWithoutData,
    testing::Values(RxOnlyCase{"NothingThenClose", RxOnly::kNothingThenClose, Lit(" 0.00 KByte/s"),
                               Lit("thruvex: Rx 8k: the server sent no data before it closed\n"), 1},
                    RxOnlyCase{"MarkedBlockAfterAWhile", RxOnly::kMarkedBlockAfterAWhile, kKFigure,
                               Lit("thruvex: Rx 8k: the server's data came only as its closing block; this figure is "
                                   "timed from the request\n"),
                               0}));

// Nobody listening: only the report of the failed connect, status 1.
TEST(TcpClientConnect, UnreachableServer) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const RunResult r = RunThruvex({"-t", "-b", "8k", "-p", std::to_string(port), "127.0.0.1"}, 20s);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Banner() + "\n");
  EXPECT_EQ(r.err, "connect(): Connection refused\n");
}

}  // namespace
}  // namespace tvtest::tcp
