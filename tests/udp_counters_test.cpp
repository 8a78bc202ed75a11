// The UDP client's Rx counters, in the test's own process: datagrams that
// arrive while the client is still sending its request for the server's
// send phase are the phase's, and count. A stand-in for the system's send()
// delivers them at exactly that moment: after the request has gone out,
// before the call returns to the client.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "patterns.h"
#include "peer.h"
#include "process.h"
#include "thruvex.h"
#include "udp_support.h"

namespace {

// The client's control socket, whose CMD_TO_CLIENT brings the datagrams.
std::atomic<int> watched{-1};
std::atomic<int> delivered{0};
constexpr int kEarly = 20;  // datagrams that come with the request
int32_t client_port = 0;

// Sends kEarly datagrams to the client's receiver, each once it has counted
// the one before, so that a busy machine's full queue drops none.
void DeliverEarly() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 1; i <= kEarly; ++i) {
    tvtest::SendDatagram("127.0.0.2", client_port, 8192);
    while (thruvex::nUDPCount.load() < static_cast<unsigned long>(i) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  delivered = static_cast<int>(thruvex::nUDPCount.load());
}

}  // namespace

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  const ssize_t sent = real(fd, data, length, flags);
  const auto* b = static_cast<const unsigned char*>(data);
  if (sent == 8 && fd == watched.load() && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == thruvex::CMD_TO_CLIENT)
    DeliverEarly();
  return sent;
}

namespace tvtest {
namespace {

TEST(UdpClientCounters, DatagramsThatComeWithTheRequestCount) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  client_port = port + 1;
  // The client on 127.0.0.2, the fake server on 127.0.0.1, both on port + 1.
  thruvex::addr_local = inet_addr("127.0.0.2");
  thruvex::addr_server = inet_addr("127.0.0.1");
  thruvex::nAuxPort = port + 1;
  thruvex::tSizes[0] = 8192;
  thruvex::ntSizes = 1;
  thruvex::nFormat = 2;
  thruvex::nMillisPerSecond = 50;  // a Tx phase of 0.3 s
  Listener control("127.0.0.1", port + 1);
  DatagramSink data("127.0.0.1", port + 1);
  ASSERT_TRUE(control.valid() && data.valid());
  pthread_t receiver;
  ASSERT_EQ(pthread_create(&receiver, nullptr, thruvex::UDP_Receiver, nullptr), 0);
  pthread_detach(receiver);  // it receives for the rest of the test process
  ASSERT_TRUE(thruvex::WaitForReceiver());

  thruvex::Socket sock = thruvex::ConnectClient({port + 1, false, "bind(STREAM)"});
  ASSERT_TRUE(sock.valid());
  watched = sock.get();
  Peer server = control.Accept(10s);
  ASSERT_TRUE(server.valid());
  thruvex::Buffer buffer = thruvex::NewBuffer();
  testing::internal::CaptureStdout();
  std::thread fake([&] {
    EXPECT_EQ(server.RecvMsg(), (Msg{1, 8192}));
    EXPECT_TRUE(server.SendMsg(1, 8192));
    EXPECT_EQ(server.RecvMsg(), (Msg{3, 8192}));
    EXPECT_TRUE(server.SendMsg(3, 0));
    EXPECT_EQ(server.RecvMsg(), (Msg{2, 8192}));
    // The datagrams came while the request went out; the report says so.
    EXPECT_TRUE(server.SendMsg(3, kEarly));
    EXPECT_EQ(server.RecvMsg(), (Msg{0, 0}));
  });
  const thruvex::ClientRun run =
      thruvex::RunUdpBench(std::move(sock), buffer.get(), thruvex::MakeAddress(thruvex::addr_server, port + 1));
  fake.join();
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  thruvex::nMillisPerSecond = 1000;
  EXPECT_EQ(delivered.load(), kEarly) << "the receiver did not count the datagrams in time";
  EXPECT_EQ(run, thruvex::ClientRun::kMeasured);
  EXPECT_TRUE(udp::FullMatch(out, Lit("\nUDP connection established.\nPacket size  8k bytes: ") + udp::kFigure +
                                      Lit(" (100%) Tx, ") + udp::kFigure + Lit(" (0%) Rx.\nDone.\n")))
      << out;
}

}  // namespace
}  // namespace tvtest
