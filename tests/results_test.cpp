// Results that stay whole in real use: clients queued behind others are
// served, a server's log on a pipe or in a file keeps every line on Ctrl-C,
// and a server serving TCP and UDP at once never mixes their lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "files.h"
#include "peer.h"
#include "process.h"
#include "tcp_support.h"
#include "udp_support.h"

namespace tvtest {
namespace {

using tvtest::ReadFile;

constexpr char kServerIp[] = "127.0.0.1";
constexpr char kClientIp[] = "127.0.0.2";

// The lines a real UDP client prints for one block size, after the banner.
std::string UdpClientRunPattern(const std::string& label) {
  return Lit("\nUDP connection established.\nPacket size " + label + " bytes: ") + udp::kFigure + udp::kLoss +
         Lit(" Tx, ") + udp::kFigure + udp::kLoss + Lit(" Rx.\nDone.\n\n");
}

// What a TCP client queued behind another says of its Tx phase, and what the
// server says of its receive phase when it takes the client at last.
const std::string kIdleTx = Lit("thruvex: Tx 1k: the server took no data for ") + "[0-9]+\\.[0-9]" + Lit(" of ") +
                            "[0-9]+\\.[0-9]" +
                            Lit(" s (it was serving another client); this figure is not the link's\n");
const std::string kQueuedRx =
    "thruvex: Receiving 1k from 127.0.0.1: the client's data had arrived while another client was served; this "
    "figure is not the link's\n";

std::vector<std::string> ClientArgs(bool tcp, int32_t port, const std::string& size) {
  if (tcp) return {"-t", "-b", size, "-p", std::to_string(port), kServerIp};
  return {"-u", "-b", size, "-h", kClientIp, "-p", std::to_string(port), kServerIp};
}

// A client that connects while a whole default run is served waits for it
// (about 75 s) and is then served in full: no time-out on either end.
TEST(QueuedClient, BehindAWholeDefaultRunIsServed) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = tcp::StartTcpServer(port);
  ASSERT_TRUE(server);
  auto first = Process::StartThruvex({"-t", "-p", std::to_string(port), kServerIp});
  ASSERT_TRUE(first);
  ASSERT_TRUE(server->WaitForOutput("TCP connection established ... ", 10s));
  std::this_thread::sleep_for(2s);
  auto queued = Process::StartThruvex(ClientArgs(true, port, "1k"));
  ASSERT_TRUE(queued);

  EXPECT_EQ(first->Wait(120s), 0);
  EXPECT_EQ(queued->Wait(60s), 0);
  EXPECT_EQ(first->Err(), "");
  // The queued client's Tx phase ran into a server that took nothing; both
  // ends say so, and no figure is infinite.
  EXPECT_TRUE(MatchAll(queued->Err(), kIdleTx)) << queued->Err();
  EXPECT_TRUE(MatchAll(tcp::AfterBanner(queued->Out()), tcp::ClientRunPattern(" 1k"))) << queued->Out();
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 3)) << server->Out();
  EXPECT_EQ(Count(server->Out(), "\nDone.\n"), 2) << server->Out();
  EXPECT_EQ(server->Out().find("inf"), std::string::npos) << server->Out();
  EXPECT_EQ(server->Out().find("nan"), std::string::npos) << server->Out();
  EXPECT_EQ(server->Err(), kQueuedRx);
}

class QueuedBehindIdle : public testing::TestWithParam<bool> {};

// A client queued behind a connection that says nothing waits until the
// server gives that one up after its minute, and is then served in full.
TEST_P(QueuedBehindIdle, IsServedOnceTheServerGivesUpTheIdleOne) {
  const bool tcp = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", tcp ? "-t" : "-u", "-h", kServerIp, "-p", std::to_string(port)}, port, tcp, !tcp);
  ASSERT_TRUE(server);
  Peer idle = Peer::Connect(kServerIp, tcp ? port : port + 1);
  ASSERT_TRUE(idle.valid());
  ASSERT_TRUE(server->WaitForOutput(tcp ? "TCP connection established ... " : "UDP connection established ... ", 10s));

  const auto queued_at = std::chrono::steady_clock::now();
  auto queued = Process::StartThruvex(ClientArgs(tcp, port, "1k"));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Wait(120s), 0);
  EXPECT_GT(udp::SecondsSince(queued_at), 55.0);  // it really waited for the idle one
  // A TCP client's Tx phase runs into the server that takes nothing; a UDP
  // client waits for the server's answer before it sends.
  if (tcp)
    EXPECT_TRUE(MatchAll(queued->Err(), kIdleTx)) << queued->Err();
  else
    EXPECT_EQ(WithoutDropNotes(queued->Err()), "");
  const std::string pattern = tcp ? tcp::ClientRunPattern(" 1k") : UdpClientRunPattern(" 1k");
  EXPECT_TRUE(MatchAll(tcp::AfterBanner(queued->Out()), pattern)) << queued->Out();
  EXPECT_EQ(tcp ? server->Err() : WithoutDropNotes(server->Err()),
            "recv(): Connection timed out\n" + (tcp ? kQueuedRx : std::string()));
}

INSTANTIATE_TEST_SUITE_P(Protocols, QueuedBehindIdle, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Udp"; });

class InterruptedLog : public testing::TestWithParam<StdoutTo::Kind> {};

// With standard output on a pipe or in a file (fully buffered), Ctrl-C still
// leaves every line printed so far in the log, the unfinished last one
// included, and nothing more; the status is 0.
TEST_P(InterruptedLog, KeepsEveryLinePrintedSoFar) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  const std::string path = testing::TempDir() + "thruvex-log-" + std::to_string(getpid()) + ".txt";
  StdoutTo to{GetParam(), path};
  auto server = Process::StartThruvex({"-s", "-t", "-h", kServerIp, "-p", std::to_string(port)}, to);
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitTcpListening(port));

  const RunResult done = RunThruvex(ClientArgs(true, port, "1k"), 60s);
  ASSERT_TRUE(done.exited) << done.err;
  EXPECT_EQ(done.status, 0);
  // A second client is inside its Tx phase when the server is interrupted.
  auto cut = Process::StartThruvex(ClientArgs(true, port, "1k"));
  ASSERT_TRUE(cut);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server->Interrupt(), 0);

  const std::string log = GetParam() == StdoutTo::kFile ? ReadFile(path) : server->Out();
  unlink(path.c_str());
  EXPECT_TRUE(MatchAll(tcp::AfterBanner(log), tcp::kServerStart + tcp::ServerSessionPattern(" 1k") +
                                                  Lit("TCP connection established ... \n"
                                                      "Receiving from client, packet size  1k ... ")))
      << log;
  EXPECT_EQ(server->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Outputs, InterruptedLog, testing::Values(StdoutTo::kPipe, StdoutTo::kFile),
                         [](const auto& info) { return info.param == StdoutTo::kPipe ? "Pipe" : "File"; });

// A server serving a TCP and a UDP client at the same time: each line of its
// log is one of its own lines, whole, and every phase has its line.
TEST(BothProtocolsAtOnce, EveryLineOfTheLogIsWhole) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-h", kServerIp, "-p", std::to_string(port)}, port, true, true);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForOutput("UDP server listening.\n", 10s));
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s));

  // Started together, so that their phases overlap; the sizes tell the
  // protocols' lines apart.
  auto tcp_client = Process::StartThruvex({"-t", "-b", "1k", "-p", std::to_string(port), kServerIp});
  auto udp_client = Process::StartThruvex(ClientArgs(false, port, "2k"));
  ASSERT_TRUE(tcp_client && udp_client);
  EXPECT_EQ(tcp_client->Wait(60s), 0);
  EXPECT_EQ(udp_client->Wait(60s), 0);
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 2)) << server->Out();
  ASSERT_TRUE(server->WaitForOutput("UDP server listening.\n", 10s, 2)) << server->Out();

  const std::string log = tcp::AfterBanner(server->Out());
  ASSERT_FALSE(log.empty());
  const std::string line_pattern =
      "(|(TCP|UDP) server listening\\.|Done\\.|(TCP|UDP) connection established \\.\\.\\. |"
      "(Receiving from|Sending to) client, packet size ( 1k| 2k) \\.\\.\\. " +
      std::string(udp::kFigure) + ")";
  std::istringstream lines(log);
  std::string line;
  int phases = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(MatchAll(line, line_pattern)) << "line: '" << line << "' in\n" << log;
    if (line.rfind("Receiving", 0) == 0 || line.rfind("Sending", 0) == 0) ++phases;
  }
  EXPECT_EQ(phases, 4) << log;
  EXPECT_EQ(Count(log, "Receiving from client, packet size  1k ... "), 1) << log;
  EXPECT_EQ(Count(log, "Sending to client, packet size  2k ... "), 1) << log;
  EXPECT_EQ(Count(log, "\nDone.\n"), 2) << log;
  EXPECT_EQ(WithoutDropNotes(server->Err()), "");
  EXPECT_EQ(server->Interrupt(), 0);
}

}  // namespace
}  // namespace tvtest
