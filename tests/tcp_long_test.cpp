// TCP tests that take more than a minute each: peers that fall silent on
// either side, and a run of the whole default block size table.
#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "peer.h"
#include "process.h"
#include "tcp_support.h"

namespace tvtest::tcp {
namespace {

RunResult RunRealClient(int32_t port) {
  return RunThruvex({"-t", "-b", "1k", "-p", std::to_string(port), "127.0.0.1"}, 200s);
}

enum class Silence { kSaysNothing, kStopsMidBlock, kStopsReading, kStopsReadingMidBlock };

struct SilentClientCase {
  std::string name;
  Silence silence;
  std::string phase;       // the phase's part of the server's lines
  std::string report;      // standard error, exactly
  bool queue_real_client;  // a real client waits in the listen queue meanwhile
  Millis latest;           // the report comes before this much silence has passed
};

void PrintTo(const SilentClientCase& c, std::ostream* os) { *os << c.name; }

class TcpServerSilentClient : public testing::TestWithParam<SilentClientCase> {};

// A client that falls silent is given up after a minute, with the report of
// the call that waited, and the next client is served: one that waited in the
// listen queue all that time, or one that comes later.
TEST_P(TcpServerSilentClient, IsGivenUpAndTheNextClientServed) {
  const SilentClientCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port);
  ASSERT_TRUE(server);
  Peer silent = Peer::Connect("127.0.0.1", port);
  ASSERT_TRUE(silent.valid());
  ASSERT_TRUE(server->WaitForOutput("TCP connection established ... ", 10s));
  switch (c.silence) {
    case Silence::kSaysNothing: break;
    case Silence::kStopsMidBlock: {
      ASSERT_TRUE(silent.SendMsg(1, 8192));
      std::vector<uint8_t> part(3000, 0xA5);
      part[0] = 0;
      ASSERT_TRUE(silent.SendBytes(part));
      break;
    }
    case Silence::kStopsReading: ASSERT_TRUE(silent.SendMsg(2, 1024)); break;
    // 8k blocks: the send that runs out of time has already taken part of its block.
    case Silence::kStopsReadingMidBlock: ASSERT_TRUE(silent.SendMsg(2, 8192)); break;
  }
  const auto quiet_since = Clock::now();

  std::future<RunResult> queued;
  if (c.queue_real_client) {
    // Late enough that the queued client's own patience outlasts the server's.
    std::this_thread::sleep_for(2s);
    queued = std::async(std::launch::async, RunRealClient, port);
  }
  ASSERT_TRUE(server->WaitForError(c.report, 150s)) << server->Err();
  const auto reported = Clock::now();
  EXPECT_GE(reported - quiet_since, 59s);
  EXPECT_LE(reported - quiet_since, c.latest);
  EXPECT_TRUE(silent.WaitClosed(10s));

  const RunResult next = c.queue_real_client ? queued.get() : RunRealClient(port);
  ASSERT_TRUE(next.exited) << next.err;
  EXPECT_EQ(next.status, 0);
  // A queued client's Tx phase ran into a server that took nothing; it says
  // so, and the server says so of the receive phase that follows.
  const std::string queued_note =
      "thruvex: Receiving 1k from 127.0.0.1: the client's data had arrived while another client was served; this "
      "figure is not the link's\n";
  if (c.queue_real_client)
    EXPECT_TRUE(MatchAll(next.err, Lit("thruvex: Tx 1k: the server took no data for ") + "[0-9]+\\.[0-9]" +
                                       Lit(" of ") + "[0-9]+\\.[0-9]" +
                                       Lit(" s (it was serving another client); this figure is not the link's\n")))
        << next.err;
  else
    EXPECT_EQ(next.err, "");
  EXPECT_TRUE(MatchAll(AfterBanner(next.out), ClientRunPattern(" 1k"))) << next.out;

  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 3)) << server->Out();
  EXPECT_TRUE(MatchAll(AfterBanner(server->Out()), kServerStart + Lit("TCP connection established ... ") + c.phase +
                                                       Lit("\nDone.\nTCP server listening.\n") +
                                                       ServerSessionPattern(" 1k", kFigureOrInf)))
      << server->Out();
  EXPECT_EQ(server->Err(), c.report + (c.queue_real_client ? queued_note : std::string()));
}

// A client that stops reading is given up once the server's send has waited a
// minute after the client's receive buffer filled (which takes a few seconds
// while that buffer grows); a send that had taken part of its block by then
// counts as timed out too, rather than waiting a second minute.
INSTANTIATE_TEST_SUITE_P(
    Silences, TcpServerSilentClient,
    testing::Values(SilentClientCase{"SaysNothing", Silence::kSaysNothing, "", "recv(): Connection timed out\n", true,
                                     75s},
                    SilentClientCase{"StopsMidBlock", Silence::kStopsMidBlock,
                                     Lit("\nReceiving from client, packet size  8k ... ") + kFigure,
                                     "recv(): Connection timed out\n", true, 75s},
                    SilentClientCase{"StopsReading", Silence::kStopsReading,
                                     Lit("\nSending to client, packet size  1k ... ") + "(" + kFigure + ")?",
                                     "send(): Connection timed out\n", false, 135s},
                    SilentClientCase{"StopsReadingMidBlock", Silence::kStopsReadingMidBlock,
                                     Lit("\nSending to client, packet size  8k ... "), "send(): Connection timed out\n",
                                     false, 100s}));

struct SilentServerCase {
  std::string name;
  bool answers_tx;     // the fake server takes the Tx phase, then falls silent
  std::string result;  // pattern of the client's line after its label
  std::string report;  // pattern of standard error
  Millis earliest;     // the client gives up no sooner than this after the server fell silent
  Millis latest;       // and no later than this
};

void PrintTo(const SilentServerCase& c, std::ostream* os) { *os << c.name; }

class TcpClientSilentServer : public testing::TestWithParam<SilentServerCase> {};

// A server that stops reading is given up after three minutes of silence (a
// client may be queued behind a whole run); an Rx phase whose blocks never
// come is given up 66 s after it began (six planned seconds and one minute
// more). Either way: the report of the call that waited (or, for the Rx
// phase, a note that no data came, with 0 for its figure), the line as far
// as it got, "Done.", status 1.
TEST_P(TcpClientSilentServer, GivesUpAndEnds) {
  const SilentServerCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  Listener listener("127.0.0.1", port);
  ASSERT_TRUE(listener.valid());
  auto client = Process::StartThruvex({"-t", "-b", "1k", "-p", std::to_string(port), "127.0.0.1"});
  ASSERT_TRUE(client);
  auto quiet_since = Clock::now();
  Peer server = listener.Accept(10s);
  ASSERT_TRUE(server.valid());
  if (c.answers_tx) {
    ASSERT_EQ(server.RecvMsg(), (Msg{1, 1024}));
    ASSERT_TRUE(server.RecvBlocks(1024, 40s).marked);
    ASSERT_EQ(server.RecvMsg(), (Msg{2, 1024}));
    quiet_since = Clock::now();
  }

  EXPECT_EQ(client->Wait(230s), 1);  // given up: no success
  const auto ended = Clock::now();
  EXPECT_GE(ended - quiet_since, c.earliest);
  EXPECT_LE(ended - quiet_since, c.latest);
  EXPECT_TRUE(MatchAll(AfterBanner(client->Out()),
                       Lit("\nTCP connection established.\nPacket size  1k bytes: ") + kFigure + c.result))
      << client->Out();
  EXPECT_TRUE(MatchAll(client->Err(), c.report)) << client->Err();
}

// A send call whose wait runs out after it took part of its block returns
// that part; the phase then goes on, and the next call that waits gives up.
INSTANTIATE_TEST_SUITE_P(Silences, TcpClientSilentServer,
                         testing::Values(SilentServerCase{"NeverReads", false,
                                                          "(" + Lit(" Tx, Done.\n\n") + "|" + Lit(" Tx, ") + kFigure +
                                                              Lit(" Rx.\nDone.\n\n") + ")",
                                                          "(send|recv)\\(\\): Connection timed out\n", 179s, 210s},
                                         SilentServerCase{
                                             "NeverSendsBlocks", true, Lit(" Tx, ") + kFigure + Lit(" Rx.\nDone.\n\n"),
                                             Lit("thruvex: Rx 1k: the server sent no data for 66 s\n"), 65s, 75s}));

// The default table: six lines on the client, twelve phase lines on the
// server, in table order (the last size, 32767, shows as 32k).
TEST(TcpEndToEnd, DefaultTable) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port);
  ASSERT_TRUE(server);
  const RunResult client = RunThruvex({"-t", "-p", std::to_string(port), "127.0.0.1"}, 170s);
  ASSERT_TRUE(client.exited) << client.err;
  EXPECT_EQ(client.status, 0);
  EXPECT_EQ(client.err, "");

  const std::vector<std::string> labels{" 1k", " 2k", " 4k", " 8k", "16k", "32k"};
  std::string client_lines = Lit("\nTCP connection established.\n");
  std::string server_lines = kServerStart + Lit("TCP connection established ... ");
  for (const auto& label : labels) {
    client_lines += Lit("Packet size " + label + " bytes: ") + kFigure + Lit(" Tx, ") + kFigure + Lit(" Rx.\n");
    server_lines += Lit("\nReceiving from client, packet size " + label + " ... ") + kFigure +
                    Lit("\nSending to client, packet size " + label + " ... ") + kFigure;
  }
  client_lines += Lit("Done.\n\n");
  server_lines += Lit("\nDone.\nTCP server listening.\n");
  EXPECT_TRUE(MatchAll(AfterBanner(client.out), client_lines)) << client.out;
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 2)) << server->Out();
  EXPECT_TRUE(MatchAll(AfterBanner(server->Out()), server_lines)) << server->Out();
  EXPECT_EQ(server->Err(), "");
}

}  // namespace
}  // namespace tvtest::tcp
