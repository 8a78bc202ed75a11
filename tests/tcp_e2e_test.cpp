// A real TCP client against a real server on loopback: both sides' lines
// around the figures, the units forced on either side, and the server
// listening again afterwards.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "process.h"
#include "tcp_support.h"

namespace tvtest::tcp {
namespace {

TEST(TcpEndToEnd, OneBlockSize) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port);
  ASSERT_TRUE(server);
  // With one size the run is a single Tx and Rx pair. A client still running after 60 s is killed
  // and leaves exited false, so the next check stops the test before the status is compared.
  const RunResult client = RunThruvex({"-t", "-b", "8k", "-p", std::to_string(port), "127.0.0.1"}, 60s);
  ASSERT_TRUE(client.exited) << client.err;
  EXPECT_EQ(client.status, 0);
  EXPECT_EQ(client.err, "");
  EXPECT_TRUE(MatchAll(AfterBanner(client.out), ClientRunPattern(" 8k"))) << client.out;

  // The server prints this line once at startup and again after the session, so waiting for a
  // single occurrence would return at once and the output could be matched before the session's
  // last lines arrive.
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 2)) << server->Out();
  EXPECT_TRUE(MatchAll(AfterBanner(server->Out()), kServerStart + ServerSessionPattern(" 8k"))) << server->Out();
  EXPECT_EQ(server->Err(), "");
  EXPECT_TRUE(TcpListening(port));
  // Interrupt returns -1 when the signal itself kills the process, so 0 shows that the server
  // handled SIGINT and exited normally.
  EXPECT_EQ(server->Interrupt(), 0);
}

// The figures are regular expressions, joined unescaped between Lit parts. Each begins with a
// space of its own, so "bytes: " followed by " 12.34 KByte/s" matches two spaces after the colon.
struct UnitCase {
  std::string client_flag;
  std::string client_figure;
  std::string server_flag;
  std::string server_figure;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the first case as
// Client-KServer-M.
void PrintTo(const UnitCase& c, std::ostream* os) { *os << "Client" << c.client_flag << "Server" << c.server_flag; }

class TcpForcedUnits : public testing::TestWithParam<UnitCase> {};

// Each side prints its figures in the unit of its own option.
TEST_P(TcpForcedUnits, EachSideUsesItsOwnUnit) {
  const UnitCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port, {c.server_flag});
  ASSERT_TRUE(server);
  const RunResult client = RunThruvex({"-t", c.client_flag, "-b", "4k", "-p", std::to_string(port), "127.0.0.1"}, 60s);
  ASSERT_TRUE(client.exited) << client.err;
  EXPECT_EQ(client.status, 0);
  EXPECT_TRUE(MatchAll(AfterBanner(client.out), Lit("\nTCP connection established.\nPacket size  4k bytes: ") +
                                                    c.client_figure + Lit(" Tx, ") + c.client_figure +
                                                    Lit(" Rx.\nDone.\n\n")))
      << client.out;
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 2)) << server->Out();
  EXPECT_TRUE(MatchAll(AfterBanner(server->Out()),
                       kServerStart +
                           Lit("TCP connection established ... \nReceiving from client, packet size  4k ... ") +
                           c.server_figure + Lit("\nSending to client, packet size  4k ... ") + c.server_figure +
                           Lit("\nDone.\nTCP server listening.\n")))
      << server->Out();
}

// The two sides get different units in each case, so a side that took its unit from the other
// would fail to match. Two runs cover all four flags, and the patterns also fix the decimals: none
// for Byte, two for KByte and MByte, three for GByte.
INSTANTIATE_TEST_SUITE_P(Units, TcpForcedUnits,
                         testing::Values(UnitCase{"-K", " [0-9]+\\.[0-9]{2} KByte/s", "-M",
                                                  " [0-9]+\\.[0-9]{2} MByte/s"},
                                         UnitCase{"-G", " [0-9]+\\.[0-9]{3} GByte/s", "-B", " [0-9]+ Byte/s"}));

}  // namespace
}  // namespace tvtest::tcp
