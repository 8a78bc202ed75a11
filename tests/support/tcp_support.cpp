// Helpers shared by the TCP benchmark tests.
#include "tcp_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tvtest::tcp {

// Builds the expected output of client and server runs and checks real runs against it. A client's
// output loses its banner, then must match as a whole a pattern joined from escaped text and raw
// figure expressions. Throughput figures are checked separately, against the bytes moved and the
// time they took.
std::string AfterBanner(const std::string& out) {
  const std::string banner = Banner();
  if (out.compare(0, banner.size(), banner) != 0) return "<no banner>\n" + out;
  return out.substr(banner.size());
}

double Units(Clock::duration d) { return std::chrono::duration<double>(d).count() * 1024.0; }

void ExpectKFigure(const std::string& printed, uint64_t bytes, double lo_units, double hi_units) {
  SCOPED_TRACE("figure " + printed + " KByte/s for " + std::to_string(bytes) + " bytes in " + std::to_string(lo_units) +
               " .. " + std::to_string(hi_units) + " units");
  // The upper bound divides by lo_units - 1, which must stay positive.
  ASSERT_GT(lo_units, 1.0);
  const double value = std::strtod(printed.c_str(), nullptr);
  // Bytes per 1/1024 s equal KByte/s, so no further scaling is needed. 4096 bytes in 1025 to 2047
  // units allow 4096 / 2048 - 0.005 = 1.995 up to 4096 / 1024 + 0.005 = 4.005.
  const double low = static_cast<double>(bytes) / (hi_units + 1.0) - 0.005;
  const double high = static_cast<double>(bytes) / (lo_units - 1.0) + 0.005;
  EXPECT_GE(value, low);
  EXPECT_LE(value, high);
}

std::string ClientRunPattern(const std::string& label) {
  return Lit("\nTCP connection established.\nPacket size " + label + " bytes: ") + kFigure + Lit(" Tx, ") + kFigure +
         Lit(" Rx.\nDone.\n\n");
}

std::string ServerSessionPattern(const std::string& label, const std::string& receive_figure) {
  return Lit("TCP connection established ... \nReceiving from client, packet size " + label + " ... ") +
         receive_figure + Lit("\nSending to client, packet size " + label + " ... ") + kFigure +
         Lit("\nDone.\nTCP server listening.\n");
}

std::unique_ptr<Process> StartTcpServer(int32_t port, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-s", "-t", "-h", "127.0.0.1", "-p", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return StartServer(args, port, true, false);
}

void ExpectRealClientServed(Process& server, int32_t port, int waiting_lines_before) {
  SCOPED_TRACE("a real client served afterwards");
  ASSERT_TRUE(server.WaitForOutput("TCP server listening.\n", 10s, waiting_lines_before)) << server.Out();
  // Out() grows over the server's whole life, so its length here marks where this client's session
  // begins; the wait above keeps earlier sessions' lines out of that part.
  const std::string before = server.Out();
  const RunResult client = RunThruvex({"-t", "-b", "1k", "-p", std::to_string(port), "127.0.0.1"}, 60s);
  ASSERT_TRUE(client.exited) << client.err;
  EXPECT_EQ(client.status, 0);
  EXPECT_EQ(client.err, "");
  EXPECT_TRUE(MatchAll(AfterBanner(client.out), ClientRunPattern(" 1k"))) << client.out;
  // The client may exit before the server has printed its last lines, so one more waiting line
  // marks the session as complete.
  ASSERT_TRUE(server.WaitForOutput("TCP server listening.\n", 10s, waiting_lines_before + 1)) << server.Out();
  const std::string after = server.Out().substr(before.size());
  EXPECT_TRUE(MatchAll(after, ServerSessionPattern(" 1k"))) << after;
}

}  // namespace tvtest::tcp
