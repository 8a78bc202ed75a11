// A quick whole-program check: a TCP client against a server on loopback.
#include <gtest/gtest.h>

#include "peer.h"
#include "process.h"

namespace tvtest {
namespace {

TEST(Smoke, TcpClientAgainstServerOnLoopback) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-t", "-h", "127.0.0.1", "-p", std::to_string(port)}, port, true, false);
  ASSERT_TRUE(server);
  const RunResult client = RunThruvex({"-t", "-b", "4k", "-p", std::to_string(port), "127.0.0.1"}, 40s);
  ASSERT_TRUE(client.exited) << client.err;
  EXPECT_EQ(client.status, 0);
  EXPECT_NE(client.out.find("Packet size  4k bytes: "), std::string::npos) << client.out;
  EXPECT_TRUE(server->WaitForOutput("TCP server listening.\n", 5s, 2)) << server->Out();
  EXPECT_EQ(server->Interrupt(), 0);
}

}  // namespace
}  // namespace tvtest
