// The servers' listening: the ports of each mode, a port that is taken (the
// server ends with status 3), the listening loop around connections that end
// early, and the mends that keep a server alive (a peer gone while the server
// sends; one server's timed phase while the other waits for a client).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "process.h"

namespace tvtest {
namespace {

using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::string Show(const Args& args) {
  std::string s = "thruvex";
  for (const auto& a : args) s += " " + a;
  return s;
}

TEST(FrameServer, ListensOnThePortsOfItsMode) {
  const struct {
    Args mode;
    bool tcp;  // TCP benchmark on p
    bool udp;  // UDP control on p + 1 and datagrams on p + 1
  } cases[] = {
      {{"-s"}, true, true},
      {{"-s", "-t"}, true, false},
      {{"-s", "-u", "operands-are-ignored"}, false, true},
      {{"-s", "-t", "-u"}, true, true},
  };
  for (const auto& c : cases) {
    const int32_t port = PickPorts();
    ASSERT_GT(port, 0);
    Args args = c.mode;
    args.insert(args.end(), {"-h", "127.0.0.1", "-p", std::to_string(port)});
    SCOPED_TRACE(Show(args));
    auto server = StartServer(args, port, c.tcp, c.udp);
    ASSERT_TRUE(server) << "not listening";
    if (c.udp) {
      EXPECT_TRUE(WaitUdpBound(port + 1));
    }
    // Give a server that should not run time to show up anyway.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(TcpListening(port), c.tcp);
    EXPECT_EQ(TcpListening(port + 1), c.udp);
    EXPECT_EQ(UdpBound(port + 1), c.udp);
    EXPECT_FALSE(UdpBound(port));
    const std::string out = server->Out();
    EXPECT_EQ(out.rfind(Banner() + "\n", 0), 0u) << out;
    EXPECT_EQ(Count(out, "TCP server listening.\n"), c.tcp ? 1 : 0) << out;
    EXPECT_EQ(Count(out, "UDP server listening.\n"), c.udp ? 1 : 0) << out;
    EXPECT_EQ(server->Err(), "");
    EXPECT_TRUE(server->Running());
  }
}

TEST(FrameServer, BindsToTheLocalAddressOnly) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-h", "127.0.0.1", "-p", std::to_string(port)}, port, true, true);
  ASSERT_TRUE(server);
  // 127.0.0.2 is loopback too, but not the address the servers were bound to.
  EXPECT_FALSE(Peer::Connect("127.0.0.2", port).valid());
  EXPECT_FALSE(Peer::Connect("127.0.0.2", port + 1).valid());
  EXPECT_TRUE(Peer::Connect("127.0.0.1", port).valid());
}

// A port that the server was asked to serve and cannot listen on (another
// program holds it) ends the whole server with status 3 after the report, so
// that a supervisor sees the failure; nothing of it stays running. A port of
// a protocol it was not asked to serve does not matter.
TEST(FrameServer, TakenPortEndsTheServerWithStatusThree) {
  enum Taken { kTcp, kUdpControl, kUdpDatagrams };
  const struct {
    Args mode;
    Taken taken;
    int status;  // -1: still serving
    const char* report;
  } cases[] = {
      {{"-s"}, kTcp, 3, "bind(): Address already in use\n"},
      {{"-s"}, kUdpControl, 3, "bind(STREAM): Address already in use\n"},
      {{"-s"}, kUdpDatagrams, 3, "bind(DGRAM): Address already in use\n"},
      {{"-s", "-t"}, kTcp, 3, "bind(): Address already in use\n"},
      {{"-s", "-u"}, kUdpControl, 3, "bind(STREAM): Address already in use\n"},
      {{"-s", "-u"}, kUdpDatagrams, 3, "bind(DGRAM): Address already in use\n"},
      {{"-s", "-t"}, kUdpControl, -1, ""},
      {{"-s", "-u"}, kTcp, -1, ""},
  };
  for (const auto& c : cases) {
    const int32_t port = PickPorts();
    ASSERT_GT(port, 0);
    Args args = c.mode;
    args.insert(args.end(), {"-h", "127.0.0.1", "-p", std::to_string(port)});
    SCOPED_TRACE(Show(args) +
                 (c.taken == kTcp          ? ", TCP port p"
                  : c.taken == kUdpControl ? ", TCP port p + 1"
                                           : ", UDP port p + 1") +
                 " taken");
    std::unique_ptr<Listener> tcp;
    std::unique_ptr<DatagramSink> udp;
    if (c.taken == kUdpDatagrams) {
      udp = std::make_unique<DatagramSink>("127.0.0.1", port + 1);
      ASSERT_TRUE(udp->valid());
    } else {
      tcp = std::make_unique<Listener>("127.0.0.1", c.taken == kTcp ? port : port + 1);
      ASSERT_TRUE(tcp->valid());
    }
    auto server = Process::StartThruvex(args);
    ASSERT_TRUE(server);
    if (c.status < 0) {
      const bool serves_tcp = c.taken != kTcp;
      ASSERT_TRUE(serves_tcp ? WaitTcpListening(port) : WaitUdpBound(port + 1));
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(server->Running());
      EXPECT_EQ(server->Interrupt(), 0);
      EXPECT_EQ(server->Err(), "");
      continue;
    }
    EXPECT_EQ(server->Wait(5s), c.status) << "still idling, or ended otherwise";
    EXPECT_EQ(server->Err(), c.report);
    EXPECT_EQ(server->Out().rfind(Banner() + "\n", 0), 0u) << server->Out();
    // What it had bound is free again.
    if (c.taken != kTcp) {
      EXPECT_FALSE(TcpListening(port));
    }
    if (c.taken != kUdpControl) {
      EXPECT_FALSE(TcpListening(port + 1));
    }
    if (c.taken != kUdpDatagrams) {
      EXPECT_FALSE(UdpBound(port + 1));
    }
  }
}

TEST(FrameServer, ConnectionsThatEndEarlyLeaveTheServerListening) {
  // What a client does before it goes: each ends its connection at once.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } endings[] = {
      {"nothing", {}},
      {"half a message", {0x00, 0x00, 0x00, 0x01}},
      {"CMD_DONE", MsgBytes(0, 0)},
      {"an unknown command", MsgBytes(9, 1024)},
  };
  const struct {
    const char* mode;
    int offset;
    const char* established;
    const char* waiting;
  } servers[] = {
      {"-t", 0, "TCP connection established ... ", "TCP server listening.\n"},
      {"-u", 1, "UDP connection established ... ", "UDP server listening.\n"},
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(s.mode);
    const int32_t port = PickPorts();
    ASSERT_GT(port, 0);
    auto server =
        StartServer({"-s", s.mode, "-h", "127.0.0.1", "-p", std::to_string(port)}, port, s.offset == 0, s.offset == 1);
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->WaitForOutput(s.waiting, 5s));
    std::string expected = Banner() + "\n" + s.waiting;
    int served = 0;
    for (const auto& e : endings) {
      SCOPED_TRACE(e.name);
      Peer peer = Peer::Connect("127.0.0.1", port + s.offset);
      ASSERT_TRUE(peer.valid());
      if (!e.bytes.empty()) {
        ASSERT_TRUE(peer.SendBytes(e.bytes));
      }
      peer.Close();
      ++served;
      expected += std::string(s.established) + "\nDone.\n" + s.waiting;
      ASSERT_TRUE(server->WaitForOutput(s.waiting, 5s, served + 1)) << server->Out();
      EXPECT_EQ(server->Out(), expected);
    }
    EXPECT_EQ(server->Err(), "");
    EXPECT_EQ(server->Interrupt(), 0);
  }
}

TEST(FrameServer, ClientGoneWhileTheServerSendsIsReportedNotFatal) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-t", "-h", "127.0.0.1", "-p", std::to_string(port)}, port, true, false);
  ASSERT_TRUE(server);
  {
    Peer peer = Peer::Connect("127.0.0.1", port);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(peer.SendMsg(2, 65536));  // CMD_TO_CLIENT
    ASSERT_TRUE(peer.RecvExact(65536, 10s));
    peer.Reset();  // gone in the middle of the server's send phase
  }
  // Sending on to a peer that has gone raises a broken pipe; the server must
  // report the failed send and go back to listening.
  EXPECT_TRUE(server->WaitForError("send(): ", 10s)) << server->Err();
  ASSERT_TRUE(server->WaitForOutput("\nDone.\nTCP server listening.\n", 10s)) << server->Out();
  EXPECT_TRUE(server->Running());
  Peer next = Peer::Connect("127.0.0.1", port);
  ASSERT_TRUE(next.valid());
  EXPECT_TRUE(server->WaitForOutput("TCP connection established ... ", 5s, 2)) << server->Out();
}

TEST(FrameServer, OneServersTimedPhaseLeavesTheOtherWaiting) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-h", "127.0.0.1", "-p", std::to_string(port)}, port, true, true);
  ASSERT_TRUE(server);
  // A stopped and continued server goes on waiting too.
  ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(kill(server->pid(), SIGCONT), 0);

  // The TCP server sends for one timed phase while the UDP server waits for a client.
  Peer peer = Peer::Connect("127.0.0.1", port);
  ASSERT_TRUE(peer.valid());
  const auto start = Clock::now();
  ASSERT_TRUE(peer.SendMsg(2, 1024));  // CMD_TO_CLIENT
  const Blocks blocks = peer.RecvBlocks(1024, 30s);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(blocks.marked) << "the phase did not end with a marked block";
  EXPECT_GT(blocks.unmarked, 0u);
  EXPECT_GE(took, 5500ms) << "the phase ended early";
  ASSERT_TRUE(peer.SendMsg(0, 0));  // CMD_DONE
  EXPECT_TRUE(server->WaitForOutput("\nDone.\nTCP server listening.\n", 10s)) << server->Out();

  // The UDP server still waits, and serves.
  EXPECT_TRUE(TcpListening(port + 1));
  Peer udp_client = Peer::Connect("127.0.0.1", port + 1);
  ASSERT_TRUE(udp_client.valid());
  EXPECT_TRUE(server->WaitForOutput("UDP connection established ... ", 5s)) << server->Out();
  EXPECT_EQ(server->Err(), "") << "a server gave up waiting";
  EXPECT_TRUE(server->Running());
}

}  // namespace
}  // namespace tvtest
