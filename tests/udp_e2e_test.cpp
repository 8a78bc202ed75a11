// The UDP benchmark end to end: the real client against the real server on
// loopback, the server on 127.0.0.1 and the client on 127.0.0.2 (both ends
// bind the same UDP port).
#include <gtest/gtest.h>

#include "process.h"
#include "udp_support.h"

namespace tvtest {
namespace {

using udp::kFigure;
using udp::kLoss;

TEST(UdpEndToEnd, ClientAndServerPrintMatchingLinesAndTheServerListensAgain) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-u", "-h", "127.0.0.1", "-p", std::to_string(port)}, port, false, true);
  ASSERT_TRUE(server);

  const RunResult client =
      RunThruvex({"-u", "-b", "8k", "-h", "127.0.0.2", "-p", std::to_string(port), "127.0.0.1"}, 60s);
  ASSERT_TRUE(client.exited) << client.err;
  EXPECT_EQ(client.status, 0);
  // A phase at full speed may overrun a socket queue; that is said, and nothing else.
  EXPECT_EQ(WithoutDropNotes(client.err), "");
  udp::Groups c;
  ASSERT_TRUE(udp::FullMatch(client.out, c,
                             Lit(Banner() + "\nUDP connection established.\nPacket size  8k bytes: ") + kFigure +
                                 kLoss + Lit(" Tx, ") + kFigure + kLoss + Lit(" Rx.\nDone.\n\n")))
      << client.out;

  ASSERT_TRUE(server->WaitForOutput("UDP server listening.\n", 10s, 2)) << server->Out();
  const std::string out = server->Out();
  udp::Groups s;
  ASSERT_TRUE(udp::FullMatch(out, s,
                             Lit(Banner() + "\nUDP server listening.\nUDP connection established ... " +
                                 "\nReceiving from client, packet size  8k ... ") +
                                 kFigure + Lit("\nSending to client, packet size  8k ... ") + kFigure +
                                 Lit("\nDone.\nUDP server listening.\n")))
      << out;
  EXPECT_EQ(WithoutDropNotes(server->Err()), "");

  // Nothing but the two ends sends to either port: no loss is negative, and
  // none can exceed all.
  for (int i : {2, 4}) {
    SCOPED_TRACE(client.out);
    const long long loss = std::stoll(c[i]);
    EXPECT_GE(loss, 0);
    EXPECT_LE(loss, 100);
  }
  // The client's Tx figure and the server's receive figure both come from the
  // server's count, over nearly the same six seconds.
  const double client_tx = udp::BytesPerSecond(c[1]), server_rx = udp::BytesPerSecond(s[1]);
  EXPECT_GT(client_tx, 0);
  EXPECT_NEAR(client_tx / server_rx, 1.0, 0.1) << c[1] << " vs " << s[1];
  // What the client took in cannot exceed what the server sent.
  EXPECT_LE(udp::BytesPerSecond(c[3]), udp::BytesPerSecond(s[2]) * 1.1) << c[3] << " vs " << s[2];

  EXPECT_EQ(server->Interrupt(), 0);
}

// -r on both ends: each end says once what it paces, and a rate that any
// machine reaches comes out in every figure, with and without -g.
struct PacedCase {
  const char* name;
  const char* size;
  bool batch;
};

void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

class UdpPaced : public ::testing::TestWithParam<PacedCase> {};

TEST_P(UdpPaced, BothEndsHoldTheRateAndSaySo) {
  const PacedCase& p = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  std::vector<std::string> server_args = {"-s", "-u", "-h", "127.0.0.1", "-r", "50m", "-p", std::to_string(port)};
  std::vector<std::string> client_args = {
      "-u", "-b", p.size, "-r", "50m", "-h", "127.0.0.2", "-p", std::to_string(port), "127.0.0.1"};
  if (p.batch) {
    server_args.push_back("-g");
    client_args.push_back("-g");
  }
  auto server = StartServer(server_args, port, false, true);
  ASSERT_TRUE(server);
  const RunResult client = RunThruvex(client_args, 60s);
  ASSERT_TRUE(client.exited) << client.err;
  EXPECT_EQ(client.status, 0);
  const std::string line = "thruvex: -r 50m: UDP send phases paced at 50 Mbit/s of payload\n";
  EXPECT_EQ(WithoutDropNotes(client.err), line);
  udp::Groups c;
  ASSERT_TRUE(udp::FullMatch(client.out, c,
                             Lit(Banner() + "\nUDP connection established.\nPacket size  " + p.size + " bytes: ") +
                                 kFigure + kLoss + Lit(" Tx, ") + kFigure + kLoss + Lit(" Rx.\nDone.\n\n")))
      << client.out;
  ASSERT_TRUE(server->WaitForOutput("UDP server listening.\n", 10s, 2)) << server->Out();
  udp::Groups s;
  ASSERT_TRUE(udp::FullMatch(server->Out(), s,
                             Lit(Banner() + "\nUDP server listening.\nUDP connection established ... " +
                                 "\nReceiving from client, packet size  " + p.size + " ... ") +
                                 kFigure + Lit("\nSending to client, packet size  " + std::string(p.size) + " ... ") +
                                 kFigure + Lit("\nDone.\nUDP server listening.\n")))
      << server->Out();
  EXPECT_EQ(WithoutDropNotes(server->Err()), line);
  // 50 Mbit/s of payload is 6,250,000 bytes a second, sent (the server's
  // Sending) and, on loopback, received: a few per cent leave room for a
  // busy machine's lost datagrams, not for an unpaced sender.
  const double kRate = 6250000;
  EXPECT_NEAR(udp::BytesPerSecond(s[2]) / kRate, 1.0, 0.03) << s[2];
  EXPECT_NEAR(udp::BytesPerSecond(c[1]) / kRate, 1.0, 0.03) << c[1];
  EXPECT_NEAR(udp::BytesPerSecond(c[3]) / kRate, 1.0, 0.03) << c[3];
  EXPECT_EQ(server->Interrupt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, UdpPaced,
                         ::testing::Values(PacedCase{"Blocks8k", "8k", false}, PacedCase{"Batches1k", "1k", true}),
                         [](const ::testing::TestParamInfo<PacedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvtest
