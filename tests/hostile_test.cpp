// Peers that try to hold or break the other end: a client that trickles its
// blocks, a server that never ends its stream, a server out of descriptors,
// and a UDP server that must listen as soon as its receiver is ready.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "peer.h"
#include "process.h"
#include "tcp_support.h"
#include "thruvex.h"
#include "udp_support.h"

namespace tvtest::tcp {
namespace {

// Sends one byte every `every` until the peer goes or `stop` is set, at most
// `most` bytes.
void Trickle(Peer& peer, std::atomic<bool>& stop, Millis every, int most) {
  for (int i = 0; i < most && !stop; ++i) {
    for (auto waited = 0ms; waited < every && !stop; waited += 100ms) std::this_thread::sleep_for(100ms);
    if (stop || !peer.SendBytes({0})) return;
  }
}

// A client that announces 64k blocks and then sends a byte now and then
// restarts the minute of silence each time; its receive phase is given up
// 66 s after it began all the same, and the next client is served.
TEST(TricklingClient, IsGivenUpAtTheReceiveBoundAndTheNextServed) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port);
  ASSERT_TRUE(server);
  Peer client = Peer::Connect("127.0.0.1", port);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(server->WaitForOutput("TCP connection established ... ", 10s));
  const auto start = Clock::now();
  ASSERT_TRUE(client.SendMsg(1, 65536));
  std::atomic<bool> stop{false};
  std::thread trickle([&] { Trickle(client, stop, 5s, 30); });

  const bool reported = server->WaitForError("recv(): Connection timed out\n", 90s);
  const auto given_up = Clock::now() - start;
  stop = true;
  trickle.join();
  ASSERT_TRUE(reported) << server->Err();
  EXPECT_GE(given_up, 65s);
  EXPECT_LE(given_up, 75s);
  EXPECT_TRUE(client.WaitClosed(10s));
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 2)) << server->Out();
  EXPECT_TRUE(MatchAll(AfterBanner(server->Out()),
                       kServerStart +
                           Lit("TCP connection established ... \nReceiving from client, packet size 64k ... ") +
                           kFigure + Lit("\nDone.\nTCP server listening.\n")))
      << server->Out();
  EXPECT_EQ(server->Err(), "recv(): Connection timed out\n");
  ExpectRealClientServed(*server, port, 2);
}

enum class Hold { kStreamsWithoutEnd, kTrickles };

class HostileServer : public testing::TestWithParam<Hold> {};

// A server that keeps the client's Rx phase going, with blocks that are never
// marked or with a byte now and then, is given up 66 s after the phase began.
TEST_P(HostileServer, ClientRxPhaseIsBounded) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  Listener listener("127.0.0.1", port);
  ASSERT_TRUE(listener.valid());
  auto client = Process::StartThruvex({"-t", "-b", "1k", "-p", std::to_string(port), "127.0.0.1"});
  ASSERT_TRUE(client);
  Peer server = listener.Accept(10s);
  ASSERT_TRUE(server.valid());
  ASSERT_EQ(server.RecvMsg(), (Msg{1, 1024}));
  ASSERT_TRUE(server.RecvBlocks(1024, 40s).marked);
  ASSERT_EQ(server.RecvMsg(), (Msg{2, 1024}));
  const auto start = Clock::now();

  std::atomic<bool> stop{false};
  std::thread hold([&] {
    if (GetParam() == Hold::kTrickles) return Trickle(server, stop, 5s, 30);
    // Paced, so that the stream costs little; bounded in time.
    while (!stop && Clock::now() - start < 100s) {
      if (!server.SendBlock(1024, false)) return;
      std::this_thread::sleep_for(2ms);
    }
  });
  const int status = client->Wait(100s);
  const auto ended = Clock::now() - start;
  stop = true;
  hold.join();
  EXPECT_EQ(status, 1);  // given up: no success
  EXPECT_GE(ended, 65s);
  EXPECT_LE(ended, 75s);
  EXPECT_TRUE(MatchAll(AfterBanner(client->Out()), Lit("\nTCP connection established.\nPacket size  1k bytes: ") +
                                                       kFigure + Lit(" Tx, ") + kFigure + Lit(" Rx.\nDone.\n\n")))
      << client->Out();
  EXPECT_EQ(client->Err(), "recv(): Connection timed out\n");
}

INSTANTIATE_TEST_SUITE_P(Holds, HostileServer, testing::Values(Hold::kStreamsWithoutEnd, Hold::kTrickles),
                         [](const auto& info) {
                           return info.param == Hold::kTrickles ? "Trickles" : "StreamsWithoutEnd";
                         });

int OpenDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n;
}

// User and system time of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until standard error holds `needle` `times` times.
bool WaitForErrors(Process& p, const std::string& needle, int times, Millis limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Count(p.Err(), needle) < times) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// With no descriptor left for the UDP server's accept, the failure is
// reported once and waited out without spinning, with pauses of at most a
// second; once the TCP connection that held the last descriptor has gone,
// the waiting UDP client is served within that second (and the load's delay). When descriptors
// run out again later, that is a new failure, reported again.
TEST(AcceptFailure, IsReportedOnceWaitedOutAndServedWhenDescriptorsAreBack) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-h", "127.0.0.1", "-p", std::to_string(port)}, port, true, true);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->WaitForOutput("UDP server listening.\n", 5s));
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 5s));
  const pid_t pid = server->pid();
  const int open = OpenDescriptors(pid);
  ASSERT_GT(open, 0);
  rlimit saved{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit tight{static_cast<rlim_t>(open + 1), saved.rlim_max};  // room for one connection
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  Peer tcp_client = Peer::Connect("127.0.0.1", port);
  ASSERT_TRUE(tcp_client.valid());
  ASSERT_TRUE(server->WaitForOutput("TCP connection established ... ", 10s));
  Peer udp_client = Peer::Connect("127.0.0.1", port + 1);  // waits in the listen queue
  ASSERT_TRUE(udp_client.valid());
  ASSERT_TRUE(server->WaitForError("accept(): Too many open files\n", 10s)) << server->Err();
  const double cpu_before = CpuSeconds(pid);
  // Long enough for pauses that kept doubling to reach ten seconds, so
  // that such a pause would still have seconds to run when descriptors come
  // back, while a pause of at most one second leaves room for a loaded machine.
  std::this_thread::sleep_for(12s);
  const double cpu_spent = CpuSeconds(pid) - cpu_before;
  EXPECT_LT(cpu_spent, 0.3) << "the server spins while accept fails";
  EXPECT_EQ(Count(server->Err(), "accept()"), 1) << server->Err();
  EXPECT_EQ(Count(server->Out(), "UDP connection established"), 0);

  tcp_client.Close();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->WaitForOutput("UDP connection established ... ", 5s)) << server->Out() << server->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 3s) << "the pause after a failed accept outgrew a second";
  ASSERT_TRUE(udp_client.SendMsg(0, 0));
  EXPECT_TRUE(udp_client.WaitClosed(5s));
  ASSERT_TRUE(server->WaitForOutput("UDP server listening.\n", 5s, 2)) << server->Out();
  EXPECT_EQ(Count(server->Err(), "accept()"), 1) << server->Err();

  // Out of descriptors again, after the server has accepted since.
  Peer second_tcp = Peer::Connect("127.0.0.1", port);
  ASSERT_TRUE(second_tcp.valid());
  ASSERT_TRUE(server->WaitForOutput("TCP connection established ... ", 10s, 2));
  Peer second_udp = Peer::Connect("127.0.0.1", port + 1);
  ASSERT_TRUE(second_udp.valid());
  EXPECT_TRUE(WaitForErrors(*server, "accept(): Too many open files\n", 2, 10s)) << server->Err();
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  second_tcp.Close();
  ASSERT_TRUE(server->WaitForOutput("UDP connection established ... ", 5s, 2)) << server->Out() << server->Err();
  ASSERT_TRUE(second_udp.SendMsg(0, 0));
  EXPECT_TRUE(second_udp.WaitClosed(5s));
  EXPECT_EQ(Count(server->Err(), "accept()"), 2) << server->Err();
  EXPECT_EQ(server->Interrupt(), 0);
}

// The UDP server and a UDP client go on as soon as their receiver has bound
// its socket, not at the next tick of a poll.
TEST(ReceiverStart, WaitersGoOnAsSoonAsTheSocketIsBound) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  thruvex::addr_local = htonl(INADDR_LOOPBACK);
  thruvex::nAuxPort = port + 1;
  std::atomic<bool> ready{false};
  std::atomic<int64_t> waited_ms{-1};
  std::thread waiter([&] {
    ready = thruvex::WaitForReceiver();
    waited_ms = 0;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waited_ms.load(), -1) << "the wait ended before the receiver started";
  const auto started = Clock::now();
  pthread_t receiver;
  ASSERT_EQ(pthread_create(&receiver, nullptr, thruvex::UDP_Receiver, nullptr), 0);
  pthread_detach(receiver);  // it receives for the rest of the test process
  waiter.join();
  const auto took = Clock::now() - started;
  EXPECT_TRUE(ready);
  // A poll once a second would have taken about 700 ms here.
  EXPECT_LT(took, 500ms) << std::chrono::duration_cast<Millis>(took).count() << " ms";
}

}  // namespace
}  // namespace tvtest::tcp
