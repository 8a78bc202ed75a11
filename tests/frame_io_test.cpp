// The control message routines on a real socket pair: send_data and recv_data
// make exactly one call each, and say only what the program reports.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "thruvex.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A connected stream pair, closed at the end of the test.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~Pair() {
    CloseA();
    CloseB();
  }
  void CloseA() {
    if (a >= 0) close(a);
    a = -1;
  }
  void CloseB() {
    if (b >= 0) close(b);
    b = -1;
  }
};

void SetTimeout(int fd, int option, long millis) {
  timeval t{};
  t.tv_sec = millis / 1000;
  t.tv_usec = (millis % 1000) * 1000;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, option, &t, sizeof t), 0);
}

// Runs `call` with standard error captured; returns what it printed there.
template <typename F>
std::string StderrOf(F call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

Bytes ReadAvailable(int fd) {
  Bytes out(64);
  const ssize_t n = recv(fd, out.data(), out.size(), MSG_DONTWAIT);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The process ignores SIGPIPE, so that a send to a peer that has gone fails
// and is reported; these tests do the same for the time they run.
class FrameSend : public testing::Test {
 protected:
  void SetUp() override { saved_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, saved_); }

 private:
  void (*saved_)(int) = SIG_DFL;
};

TEST_F(FrameSend, WholeMessageGoesInOneCall) {
  Pair p;
  ASSERT_GE(p.a, 0);
  const Bytes wire = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00};
  int result = -2;
  EXPECT_EQ(StderrOf([&] { result = thruvex::send_data(p.a, wire.data(), wire.size(), 0); }), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadAvailable(p.b), wire);
}

TEST_F(FrameSend, SendCutShortByTheTimeLimitIsReportedAsTimedOut) {
  Pair p;
  ASSERT_GE(p.a, 0);
  SetTimeout(p.a, SO_SNDTIMEO, 200);
  // Far more than the pair can hold while nobody reads: the call takes part of
  // it and then runs out of time, which is the peer falling silent.
  const Bytes big(8 << 20, 0x5A);
  int result = -2;
  EXPECT_EQ(StderrOf([&] { result = thruvex::send_data(p.a, big.data(), big.size(), 0); }),
            "send(): Connection timed out\n");
  EXPECT_EQ(result, -1);
  // Now nothing fits at all.
  EXPECT_EQ(StderrOf([&] { result = thruvex::send_data(p.a, big.data(), big.size(), 0); }),
            "send(): Connection timed out\n");
  EXPECT_EQ(result, -1);
}

TEST_F(FrameSend, FailedSendIsReportedAndGivesMinusOne) {
  const Bytes wire(8, 0);
  {
    SCOPED_TRACE("peer gone");
    Pair p;
    p.CloseB();
    int result = -2;
    EXPECT_EQ(StderrOf([&] { result = thruvex::send_data(p.a, wire.data(), wire.size(), 0); }),
              "send(): Broken pipe\n");
    EXPECT_EQ(result, -1);
  }
  {
    SCOPED_TRACE("no socket");
    int result = -2;
    EXPECT_EQ(StderrOf([&] { result = thruvex::send_data(-1, wire.data(), wire.size(), 0); }),
              "send(): Bad file descriptor\n");
    EXPECT_EQ(result, -1);
  }
}

TEST(FrameRecv, OneCallDecidesAndNothingIsPrinted) {
  const Bytes eight = {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x7F, 0xFF};
  const struct {
    const char* name;
    Bytes arrived;
    bool close_peer;
    int result;
  } cases[] = {
      {"exactly eight bytes", eight, false, 0},
      {"more than asked for", Bytes(12, 0x11), false, 0},
      {"four bytes, the peer still open", Bytes(4, 0x22), false, 1},
      {"four bytes, then the end of the stream", Bytes(4, 0x22), true, 1},
      {"the end of the stream", {}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_GE(p.a, 0);
    if (!c.arrived.empty()) {
      ASSERT_EQ(write(p.b, c.arrived.data(), c.arrived.size()), ssize_t(c.arrived.size()));
    }
    if (c.close_peer) p.CloseB();
    unsigned char got[8] = {};
    int result = -2;
    EXPECT_EQ(StderrOf([&] { result = thruvex::recv_data(p.a, got, sizeof got, 0); }), "");
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(Bytes(got, got + 8), Bytes(c.arrived.begin(), c.arrived.begin() + 8));
    }
  }
  {
    SCOPED_TRACE("no socket");
    unsigned char got[8];
    int result = -2;
    EXPECT_EQ(StderrOf([&] { result = thruvex::recv_data(-1, got, sizeof got, 0); }), "");
    EXPECT_EQ(result, 1);
  }
}

TEST(FrameRecv, MessageInTwoPiecesEndsTheExchangeAtTheFirstCall) {
  Pair p;
  ASSERT_GE(p.a, 0);
  const unsigned char head[4] = {0x00, 0x00, 0x00, 0x01};
  const unsigned char tail[4] = {0x00, 0x00, 0x04, 0x00};
  ASSERT_EQ(write(p.b, head, 4), 4);
  unsigned char got[8] = {};
  EXPECT_EQ(thruvex::recv_data(p.a, got, sizeof got, 0), 1);
  ASSERT_EQ(write(p.b, tail, 4), 4);
  // Nothing is reassembled: the second piece is a short read of its own.
  EXPECT_EQ(thruvex::recv_data(p.a, got, sizeof got, 0), 1);
}

TEST(FrameRecv, SilentPeerPastTheTimeLimitIsReported) {
  Pair p;
  ASSERT_GE(p.a, 0);
  SetTimeout(p.a, SO_RCVTIMEO, 200);
  unsigned char got[8];
  int result = -2;
  EXPECT_EQ(StderrOf([&] { result = thruvex::recv_data(p.a, got, sizeof got, 0); }), "recv(): Connection timed out\n");
  EXPECT_EQ(result, 1);
}

TEST(FrameMessagesOnSocket, SendMsgAndRecvMsgCarryTheWireFormat) {
  Pair p;
  ASSERT_GE(p.a, 0);
  ASSERT_TRUE(thruvex::SendMsg(p.a, {thruvex::CMD_TO_CLIENT, 32767}));
  EXPECT_EQ(ReadAvailable(p.b), (Bytes{0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x7F, 0xFF}));

  const Bytes result = {0x00, 0x00, 0x00, 0x03, 0x12, 0x34, 0x56, 0x78};
  ASSERT_EQ(write(p.b, result.data(), result.size()), 8);
  thruvex::ControlMsg msg{};
  ASSERT_TRUE(thruvex::RecvMsg(p.a, msg));
  EXPECT_EQ(msg.nCmd, thruvex::CMD_RESULT);
  EXPECT_EQ(msg.nValue, 0x12345678u);

  // Half a message is no message.
  ASSERT_EQ(write(p.b, result.data(), 4), 4);
  EXPECT_FALSE(thruvex::RecvMsg(p.a, msg));
}

}  // namespace
