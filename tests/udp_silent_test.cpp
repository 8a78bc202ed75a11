// A peer that stays silent on the UDP benchmark's control connection is given
// up after about a minute, at either end. These cases take over a minute each.
#include <gtest/gtest.h>

#include "peer.h"
#include "process.h"
#include "udp_support.h"

namespace tvtest {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kServerIp[] = "127.0.0.1";
constexpr char kClientIp[] = "127.0.0.2";

TEST(UdpSilentPeer, ServerGivesUpASilentClientAndServesTheOneQueuedBehindIt) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-u", "-h", kServerIp, "-p", std::to_string(port)}, port, false, true);
  ASSERT_TRUE(server);

  const auto start = SteadyClock::now();
  Peer silent = Peer::Connect(kServerIp, port + 1, kClientIp);
  ASSERT_TRUE(silent.valid());
  ASSERT_TRUE(server->WaitForOutput("UDP connection established ... ", 5s));
  Peer queued = Peer::Connect(kServerIp, port + 1, kClientIp);
  ASSERT_TRUE(queued.valid());
  ASSERT_TRUE(queued.SendMsg(1, 1024));  // waits in the queue with the connection

  EXPECT_TRUE(silent.WaitClosed(150s));
  const double given_up = udp::SecondsSince(start);
  EXPECT_GT(given_up, 55.0);
  EXPECT_LT(given_up, 120.0);
  EXPECT_TRUE(server->WaitForError("recv(): Connection timed out\n", 5s)) << server->Err();

  EXPECT_EQ(queued.RecvMsg(10s), (Msg{1, 1024}));
  ASSERT_TRUE(queued.SendMsg(0, 0));
  EXPECT_TRUE(queued.WaitClosed());
  EXPECT_TRUE(server->WaitForOutput("UDP server listening.\n", 10s, 3)) << server->Out();
  EXPECT_EQ(server->Out(), Banner() + "\nUDP server listening.\nUDP connection established ... \nDone.\n" +
                               "UDP server listening.\nUDP connection established ... " +
                               "\nReceiving from client, packet size  1k ... \nDone.\nUDP server listening.\n")
      << "the silent connection ends without a phase line";
  EXPECT_EQ(server->Interrupt(), 0);
}

TEST(UdpSilentPeer, ClientGivesUpASilentServer) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  Listener control(kServerIp, port + 1);
  ASSERT_TRUE(control.valid());
  const auto start = SteadyClock::now();
  auto client = Process::StartThruvex({"-u", "-b", "1k", "-h", kClientIp, "-p", std::to_string(port), kServerIp});
  ASSERT_TRUE(client);
  Peer conn = control.Accept(15s);
  ASSERT_TRUE(conn.valid());
  EXPECT_EQ(conn.RecvMsg(), (Msg{1, 1024}));
  // No acknowledgement ever comes: a client waits three minutes for it, as
  // it would behind another client's whole run.
  EXPECT_EQ(client->Wait(230s), 1);  // given up: no success
  const double given_up = udp::SecondsSince(start);
  EXPECT_GT(given_up, 179.0);
  EXPECT_LT(given_up, 210.0);  // the system fires long socket time limits up to an eighth late
  EXPECT_EQ(client->Err(), "recv(): Connection timed out\n");
  EXPECT_EQ(client->Out(), Banner() + "\nUDP connection established.\nPacket size  1k bytes: Done.\n\n");
}

}  // namespace
}  // namespace tvtest
