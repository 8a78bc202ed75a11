// The hostile-peer soak: one real server, serving TCP and UDP, takes a few
// hundred bad connections of every kind on both ports at once, a flood of
// stray datagrams, a client that stops reading and one that trickles. Then a
// real TCP and a real UDP client are served, and the server still runs with
// the descriptors it had before, little more memory, and a bounded amount of
// text on standard error.
//
// The server serves one connection per protocol at a time and queues two, so
// each protocol's bad connections go one after another: a script that leaves
// its connection open waits for the server to close it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "patterns.h"
#include "peer.h"
#include "process.h"
#include "tcp_support.h"
#include "udp_support.h"

namespace tvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kServerIp[] = "127.0.0.1";
constexpr char kClientIp[] = "127.0.0.2";

// The server's open descriptors: each number and what it refers to.
std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    fds[std::atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  closedir(d);
  return fds;
}

std::string Show(const std::map<int, std::string>& fds) {
  std::string s;
  for (const auto& [fd, what] : fds) s += std::to_string(fd) + " -> " + what + "\n";
  return s;
}

// VmRSS of the process in KiB, -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Ends our side in order and waits, bounded, until the server has closed its.
void Finish(Peer& p) {
  p.ShutdownWrite();
  EXPECT_TRUE(p.WaitClosed(15s)) << "the server kept the connection";
}

// A pause after a connection that we end first, so that the server has taken
// it from the listen queue before the next one arrives.
void Settle() { std::this_thread::sleep_for(5ms); }

// One kind of bad connection: how many to make and what each does.
struct Bad {
  std::string name;
  int count;
  std::function<void(Peer&, std::mt19937&)> script;
};

// Kinds that both servers meet the same way.
std::vector<Bad> CommonKinds() {
  std::vector<Bad> kinds = {
      {"connect and close", 40,
       [](Peer& p, std::mt19937&) {
         p.Close();
         Settle();
       }},
      {"connect and reset", 20,
       [](Peer& p, std::mt19937&) {
         p.Reset();
         Settle();
       }},
      {"connect and end in order", 10, [](Peer& p, std::mt19937&) { Finish(p); }},
      {"random bytes", 40,
       [](Peer& p, std::mt19937& rng) {
         (void)p.SendBytes(RandomBytes(rng, 1 + rng() % 4096));
         Finish(p);
       }},
  };
  for (uint32_t cmd : {1u, 2u}) {
    for (size_t n = 1; n < 8; ++n) {
      kinds.push_back({"the first " + std::to_string(n) + " bytes of command " + std::to_string(cmd), 2,
                       [cmd, n](Peer& p, std::mt19937&) {
                         const auto msg = MsgBytes(cmd, 8192);
                         ASSERT_TRUE(p.SendBytes({msg.begin(), msg.begin() + static_cast<long>(n)}));
                         Finish(p);
                       }});
    }
  }
  for (uint32_t cmd : {4u, 0x100u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0u}) {
    kinds.push_back({"command " + std::to_string(cmd), 4, [cmd](Peer& p, std::mt19937& rng) {
                       ASSERT_TRUE(p.SendMsg(cmd, static_cast<uint32_t>(rng())));
                       Finish(p);
                     }});
  }
  // A send phase of a size that cannot be served ends the connection.
  for (uint32_t size : {0u, 65537u, 0xFFFFFFFFu}) {
    kinds.push_back({"CMD_TO_CLIENT " + std::to_string(size), 5, [size](Peer& p, std::mt19937&) {
                       ASSERT_TRUE(p.SendMsg(2, size));
                       Finish(p);
                     }});
  }
  return kinds;
}

std::vector<Bad> TcpKinds() {
  std::vector<Bad> kinds = CommonKinds();
  kinds.push_back({"CMD_RESULT", 4, [](Peer& p, std::mt19937&) {
                     ASSERT_TRUE(p.SendMsg(3, 0));
                     Finish(p);
                   }});
  for (uint32_t size : {0u, 65537u, 0xFFFFFFFFu}) {
    kinds.push_back({"CMD_TO_SERVER " + std::to_string(size), 5, [size](Peer& p, std::mt19937&) {
                       ASSERT_TRUE(p.SendMsg(1, size));
                       (void)p.SendBlock(1024, true);
                       Finish(p);
                     }});
  }
  const std::vector<Bad> phases = {
      {"reset in a receive phase", 10,
       [](Peer& p, std::mt19937&) {
         ASSERT_TRUE(p.SendMsg(1, 8192));
         for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.SendBlock(8192, false));
         std::this_thread::sleep_for(20ms);
         p.Reset();
         Settle();
       }},
      {"closed in the middle of a 64k block", 10,
       [](Peer& p, std::mt19937& rng) {
         ASSERT_TRUE(p.SendMsg(1, 65536));
         ASSERT_TRUE(p.SendBytes(RandomBytes(rng, 30000)));
         Finish(p);
       }},
      {"reset in a send phase", 10,
       [](Peer& p, std::mt19937&) {
         ASSERT_TRUE(p.SendMsg(2, 8192));
         ASSERT_TRUE(p.RecvExact(20000));
         p.Reset();
         Settle();
       }},
      {"reset between phases", 10,
       [](Peer& p, std::mt19937&) {
         ASSERT_TRUE(p.SendMsg(1, 1024));
         ASSERT_TRUE(p.SendBlock(1024, true));
         std::this_thread::sleep_for(20ms);
         p.Reset();
         Settle();
       }},
  };
  kinds.insert(kinds.end(), phases.begin(), phases.end());
  return kinds;
}

std::vector<Bad> UdpKinds(int32_t data_port) {
  std::vector<Bad> kinds = CommonKinds();
  // The server acknowledges any announced size, and answers CMD_RESULT with or
  // without a receive phase before it.
  for (uint32_t size : {0u, 65537u, 0xFFFFFFFFu}) {
    kinds.push_back({"CMD_TO_SERVER " + std::to_string(size), 5, [size](Peer& p, std::mt19937&) {
                       ASSERT_TRUE(p.SendMsg(1, size));
                       EXPECT_EQ(p.RecvMsg(), (Msg{1, size}));
                       ASSERT_TRUE(p.SendMsg(3, 0));
                       EXPECT_TRUE(p.RecvMsg());
                       Finish(p);
                     }});
  }
  const std::vector<Bad> phases = {
      {"CMD_RESULT alone", 10,
       [](Peer& p, std::mt19937& rng) {
         ASSERT_TRUE(p.SendMsg(3, static_cast<uint32_t>(rng())));
         EXPECT_TRUE(p.RecvMsg());
         Finish(p);
       }},
      {"reset in a receive phase", 10,
       [data_port](Peer& p, std::mt19937&) {
         ASSERT_TRUE(p.SendMsg(1, 8192));
         ASSERT_TRUE(p.RecvMsg());
         for (int i = 0; i < 20; ++i) (void)SendDatagram(kServerIp, data_port, 8192);
         p.Reset();
         Settle();
       }},
      // Each costs the server its six seconds of sending.
      {"reset in a send phase", 2,
       [](Peer& p, std::mt19937&) {
         ASSERT_TRUE(p.SendMsg(2, 1024));
         std::this_thread::sleep_for(500ms);
         p.Reset();
         Settle();
       }},
      {"a 64k send phase", 1,
       [](Peer& p, std::mt19937&) {
         ASSERT_TRUE(p.SendMsg(2, 65536));
         const auto report = p.RecvMsg(20s);
         ASSERT_TRUE(report);
         EXPECT_EQ(report->cmd, 3u);
         ASSERT_TRUE(p.SendMsg(0, 0));
         EXPECT_TRUE(p.WaitClosed());
       }},
  };
  kinds.insert(kinds.end(), phases.begin(), phases.end());
  return kinds;
}

// Runs every kind in turn against ip:port from local_ip; the number of
// connections made.
int RunKinds(const std::vector<Bad>& kinds, int32_t port, const char* local_ip, uint32_t seed) {
  std::mt19937 rng(seed);
  int made = 0;
  for (const Bad& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (int i = 0; i < kind.count; ++i) {
      Peer p = Peer::Connect(kServerIp, port, local_ip);
      EXPECT_TRUE(p.valid()) << "connection " << i << " refused";
      if (!p.valid()) return made;
      ++made;
      kind.script(p, rng);
    }
  }
  return made;
}

// A client that asks for a 64k send phase and then reads nothing: given up
// after the server's silence limit, with the send's report.
void StopsReading(Process& server, int32_t port) {
  SCOPED_TRACE("a client that stops reading");
  Peer p = Peer::Connect(kServerIp, port);
  ASSERT_TRUE(p.valid());
  ASSERT_TRUE(p.SendMsg(2, 65536));
  EXPECT_TRUE(server.WaitForError("send(): Connection timed out\n", 80s)) << server.Err();
  p.Reset();
}

// A client that announces 64k blocks and then sends one byte every four
// seconds, so that no receive waits as long as the silence limit: the server
// gives it up 66 s after the receive phase began.
void Trickles(Process& server, int32_t port) {
  SCOPED_TRACE("a trickling client");
  Peer p = Peer::Connect(kServerIp, port);
  ASSERT_TRUE(p.valid());
  const auto start = Clock::now();
  ASSERT_TRUE(p.SendMsg(1, 65536));
  bool ended = false;
  while (!ended && Clock::now() - start < 90s) {
    if (!p.SendBytes({0})) break;
    ended = !p.Quiet(4s);  // the server's end of the stream
  }
  const auto held = Clock::now() - start;
  EXPECT_TRUE(ended || p.EndsWithoutData(1s)) << "still held after 90 s";
  EXPECT_GE(held, 65s);
  EXPECT_LE(held, 75s);
  EXPECT_TRUE(server.WaitForError("recv(): Connection timed out\n", 5s)) << server.Err();
}

// Datagrams of random sizes from 0 to the largest that can be sent, one in
// ten empty, to the server's datagram port.
void StrayDatagrams(int32_t data_port, uint32_t seed, int count) {
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    const size_t size = i % 10 == 0 ? 0 : rng() % 65508;
    (void)SendDatagram(kServerIp, data_port, size);
    if (i % 20 == 0) std::this_thread::sleep_for(1ms);
  }
}

TEST(Soak, HostilePeersLeaveTheServerServingAsItWas) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-h", kServerIp, "-p", std::to_string(port)}, port, true, true);
  ASSERT_TRUE(server) << "the server did not start listening";
  ASSERT_TRUE(server->WaitForOutput("UDP server listening.\n", 5s)) << server->Out();
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 5s)) << server->Out();
  const pid_t pid = server->pid();
  const auto fds_before = OpenDescriptors(pid);
  const long rss_before = ResidentKiB(pid);
  ASSERT_FALSE(fds_before.empty());
  ASSERT_GT(rss_before, 0);

  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  const auto start = Clock::now();
  auto tcp = std::async(std::launch::async, [&] {
    const int made = RunKinds(TcpKinds(), port, kServerIp, seed);
    StopsReading(*server, port);
    Trickles(*server, port);
    return made + 2;
  });
  auto udp =
      std::async(std::launch::async, [&] { return RunKinds(UdpKinds(port + 1), port + 1, kClientIp, seed + 1); });
  auto stray = std::async(std::launch::async, [&] { StrayDatagrams(port + 1, seed + 2, 3000); });
  stray.get();
  const int udp_made = udp.get();
  const int tcp_made = tcp.get();
  const int bad = tcp_made + udp_made;
  std::cout << "[ soak     ] " << tcp_made << " TCP and " << udp_made << " UDP connections and 3000 stray datagrams in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() << " s\n";
  EXPECT_GE(bad, 300);
  ASSERT_TRUE(server->Running()) << server->Err();

  // Real clients, one of each protocol at the same time.
  auto tcp_client = std::async(std::launch::async, [&] {
    return RunThruvex({"-t", "-b", "8k", "-p", std::to_string(port), kServerIp}, 60s);
  });
  auto udp_client = std::async(std::launch::async, [&] {
    return RunThruvex({"-u", "-b", "8k", "-h", kClientIp, "-p", std::to_string(port), kServerIp}, 60s);
  });
  const RunResult t = tcp_client.get();
  const RunResult u = udp_client.get();
  ASSERT_TRUE(t.exited) << t.err;
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "");
  EXPECT_TRUE(MatchAll(tcp::AfterBanner(t.out), tcp::ClientRunPattern(" 8k"))) << t.out;
  ASSERT_TRUE(u.exited) << u.err;
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(WithoutDropNotes(u.err), "");
  udp::Groups g;
  ASSERT_TRUE(udp::FullMatch(u.out, g,
                             Lit(Banner() + "\nUDP connection established.\nPacket size  8k bytes: ") + udp::kFigure +
                                 udp::kLoss + Lit(" Tx, ") + udp::kFigure + udp::kLoss + Lit(" Rx.\nDone.\n\n")))
      << u.out;
  EXPECT_GT(udp::BytesPerSecond(g[1]), 0) << u.out;
  EXPECT_GT(udp::BytesPerSecond(g[3]), 0) << u.out;
  for (int i : {2, 4}) EXPECT_LE(std::stoll(g[i]), 100) << u.out;

  // The server closes the clients' connections just after they have ended.
  auto fds_after = OpenDescriptors(pid);
  for (int i = 0; i < 100 && fds_after != fds_before; ++i) {
    std::this_thread::sleep_for(100ms);
    fds_after = OpenDescriptors(pid);
  }
  ASSERT_TRUE(server->Running()) << server->Err();
  EXPECT_EQ(Show(fds_after), Show(fds_before));
  const long rss_after = ResidentKiB(pid);
  std::cout << "[ soak     ] resident memory " << rss_before << " KiB before, " << rss_after << " KiB after\n";
  EXPECT_LT(rss_after - rss_before, 4096) << rss_before << " KiB before, " << rss_after << " KiB after";

  // Standard error: only the program's reports of failed calls, at most two
  // for a bad connection, and the 64k datagrams reported once for their phase;
  // besides them the notes on phases that hostile peers held back.
  const std::string err = server->Err();
  std::istringstream lines(err);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (MatchAll(line, "thruvex: (Sending [^ ]+ to|Receiving [^ ]+ from) [0-9.]+: .+")) continue;
    ++count;
    EXPECT_TRUE(MatchAll(line, "[a-z]+\\([A-Z]*\\): [A-Z][a-z]+( [a-z]+)*")) << line;
  }
  EXPECT_LE(count, 2 * bad) << err;
  EXPECT_LE(err.size(), 8192u) << err;
  EXPECT_EQ(Count(err, "sendto(): Message too long\n"), 1) << err;

  EXPECT_EQ(server->Interrupt(), 0) << server->Err();
}

// A UDP client that keeps its receive phase open keeps the UDP server's line
// unfinished, and the TCP server's lines wait behind it. Thousands of TCP
// connections meanwhile must not pile up in the server's memory: past a limit
// the waiting text is written out, and all of it is there in the end.
TEST(Soak, TextWaitingBehindAnUnfinishedLineIsWrittenOutPastALimit) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", "-h", kServerIp, "-p", std::to_string(port)}, port, true, true);
  ASSERT_TRUE(server) << "the server did not start listening";
  ASSERT_TRUE(server->WaitForOutput("UDP server listening.\n", 5s)) << server->Out();
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 5s)) << server->Out();

  Peer udp = Peer::Connect(kServerIp, port + 1, kClientIp);
  ASSERT_TRUE(udp.valid());
  ASSERT_TRUE(udp.SendMsg(1, 8192));
  // The acknowledgement follows the start of the phase's line.
  ASSERT_EQ(udp.RecvMsg(), (Msg{1, 8192}));

  // About 60 bytes of text each, some 180 KiB in all.
  constexpr int kConnections = 3000;
  for (int i = 0; i < kConnections; ++i) {
    Peer p = Peer::Connect(kServerIp, port);
    ASSERT_TRUE(p.valid()) << "connection " << i;
    p.ShutdownWrite();
    ASSERT_TRUE(p.WaitClosed(10s)) << "connection " << i;
  }
  // Most of it is out while the UDP line is still open (with a limit of
  // 64 KiB, some 1100 connections' text may still wait).
  EXPECT_TRUE(server->WaitForOutput("TCP connection established ... ", 10s, 1500))
      << Count(server->Out(), "TCP connection established ... ") << " connections shown";

  ASSERT_TRUE(udp.SendMsg(3, 0));
  EXPECT_TRUE(udp.RecvMsg());
  ASSERT_TRUE(udp.SendMsg(0, 0));
  EXPECT_TRUE(udp.WaitClosed());
  EXPECT_TRUE(server->WaitForOutput("TCP connection established ... ", 10s, kConnections))
      << Count(server->Out(), "TCP connection established ... ") << " connections shown";
  EXPECT_TRUE(server->WaitForOutput("UDP server listening.\n", 10s, 2)) << server->Out().substr(0, 2000);
  // The TCP server prints its waiting line after it has closed a connection,
  // so the last one may follow a moment after that client saw the close.
  EXPECT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, kConnections + 1))
      << Count(server->Out(), "TCP server listening.\n") << " waiting lines";
  EXPECT_EQ(Count(server->Out(), "TCP server listening.\n"), kConnections + 1);
  EXPECT_EQ(server->Err(), "");
  EXPECT_EQ(server->Interrupt(), 0) << server->Err();
}

}  // namespace
}  // namespace tvtest
