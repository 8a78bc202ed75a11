// The TCP server against a scripted fake client: block framing and figures of
// both phases, the control messages that end the serving, peers that close or
// reset, and clients waiting in the listen queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "peer.h"
#include "process.h"
#include "tcp_support.h"

namespace tvtest::tcp {
namespace {

// One block as the fake client sends it: byte 0 is the end flag, the rest is
// non-zero so that only byte 0 can end a phase.
std::vector<uint8_t> Block(uint32_t size, bool last) {
  std::vector<uint8_t> block(size, 0xA5);
  block[0] = last ? 1 : 0;
  return block;
}

// Sends `bytes` in pieces of `piece` bytes, so that blocks straddle the
// server's receive calls.
bool SendInPieces(Peer& peer, const std::vector<uint8_t>& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (!peer.SendBytes(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n))) return false;
  }
  return true;
}

// A client that the server accepted and greeted.
Peer ConnectServed(Process& server, int32_t port, int nth = 1) {
  Peer peer = Peer::Connect("127.0.0.1", port);
  if (peer.valid() && !server.WaitForOutput("TCP connection established ... ", 10s, nth)) peer.Close();
  return peer;
}

struct ReceiveCase {
  uint32_t size;
  uint64_t unmarked;  // blocks before the marked one
  std::string label;
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.size << "bytes"; }

class TcpServerReceivePhase : public testing::TestWithParam<ReceiveCase> {};

// The receive phase takes every block whole, however the stream is cut, ends
// only at a complete block whose byte 0 is set, and counts the marked block.
TEST_P(TcpServerReceivePhase, FigureCountsEveryBlockUpToTheMarkedOne) {
  const ReceiveCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port, {"-K"});
  ASSERT_TRUE(server);
  Peer client = ConnectServed(*server, port);
  ASSERT_TRUE(client.valid());

  const auto t0 = Clock::now();
  ASSERT_TRUE(client.SendMsg(1, c.size));
  // The phase's line starts with a line end, printed after its clock started.
  ASSERT_TRUE(server->WaitForOutput("TCP connection established ... \n", 10s)) << server->Out();
  const auto t1 = Clock::now();

  std::vector<uint8_t> head;
  for (uint64_t i = 0; i < c.unmarked; ++i) {
    const auto block = Block(c.size, false);
    head.insert(head.end(), block.begin(), block.end());
  }
  const auto marked = Block(c.size, true);
  head.push_back(marked[0]);  // the flag arrives long before the rest of its block
  ASSERT_TRUE(SendInPieces(client, head, 777));
  std::this_thread::sleep_for(1500ms);
  const auto t2 = Clock::now();
  ASSERT_TRUE(client.SendBytes(std::vector<uint8_t>(marked.begin() + 1, marked.end())));
  ASSERT_TRUE(client.SendMsg(0, 0));
  ASSERT_TRUE(server->WaitForOutput("\nDone.\n", 10s)) << server->Out();
  const auto t3 = Clock::now();
  EXPECT_TRUE(client.WaitClosed(5s));

  const auto m = MatchAll(
      AfterBanner(server->Out()),
      kServerStart + Lit("TCP connection established ... \nReceiving from client, packet size " + c.label + " ... ") +
          kKFigure + Lit("\nDone.\n") + "(TCP server listening\\.\n)?");
  ASSERT_TRUE(m) << server->Out();
  ExpectKFigure((*m)[1], (c.unmarked + 1) * c.size, Units(t2 - t1), Units(t3 - t0));
  EXPECT_EQ(server->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, TcpServerReceivePhase,
                         testing::Values(ReceiveCase{8192, 3, " 8k"}, ReceiveCase{1000, 5, "1000"},
                                         ReceiveCase{65536, 0, "64k"}));

struct SendCase {
  uint32_t size;
  std::string label;
  Millis stall;  // how long the fake client reads nothing at first
};

void PrintTo(const SendCase& c, std::ostream* os) {
  *os << c.size << "bytes" << (c.stall.count() > 0 ? "AfterAStall" : "");
}

class TcpServerSendPhase : public testing::TestWithParam<SendCase> {};

// The send phase sends blocks of exactly the announced size, the last one
// marked, nothing else; its figure counts the timed blocks only, over at least
// the six seconds of the phase. A client that reads nothing for a while holds
// the server in its last timed block, which then still goes out whole.
TEST_P(TcpServerSendPhase, FramesBlocksAndCountsTheTimedOnes) {
  const SendCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port, {"-K"});
  ASSERT_TRUE(server);
  Peer client = ConnectServed(*server, port);
  ASSERT_TRUE(client.valid());

  const auto t0 = Clock::now();
  ASSERT_TRUE(client.SendMsg(2, c.size));
  std::this_thread::sleep_for(c.stall);
  const Blocks got = client.RecvBlocks(c.size, 40s);
  ASSERT_TRUE(got.marked);
  EXPECT_FALSE(got.closed);
  EXPECT_EQ(got.bytes, (got.unmarked + 1) * c.size);
  EXPECT_GT(got.unmarked, 0u);
  EXPECT_TRUE(client.Quiet(300ms)) << "bytes after the marked block";

  ASSERT_TRUE(client.SendMsg(0, 0));
  ASSERT_TRUE(server->WaitForOutput("\nDone.\n", 10s)) << server->Out();
  const auto t3 = Clock::now();
  EXPECT_TRUE(client.WaitClosed(5s));

  const auto m = MatchAll(
      AfterBanner(server->Out()),
      kServerStart + Lit("TCP connection established ... \nSending to client, packet size " + c.label + " ... ") +
          kKFigure + Lit("\nDone.\n") + "(TCP server listening\\.\n)?");
  ASSERT_TRUE(m) << server->Out();
  ExpectKFigure((*m)[1], got.unmarked * c.size, kShortestPhaseUnits, Units(t3 - t0));
  EXPECT_EQ(server->Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, TcpServerSendPhase,
                         testing::Values(SendCase{8192, " 8k", 0ms}, SendCase{1, "1", 0ms},
                                         SendCase{65536, "64k", 6300ms}));

struct EndCase {
  std::string name;
  std::vector<uint8_t> first;
  std::vector<uint8_t> later;  // sent 300 ms after `first`, if any
  bool close = false;          // the fake client closes right after `first`
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class TcpServerEndsServing : public testing::TestWithParam<EndCase> {};

// What the server does not serve ends the connection quietly: it prints
// "\nDone.", closes, and serves the next client. A block size it cannot hold
// is never used, even with data waiting to be read into the buffer.
TEST_P(TcpServerEndsServing, ClosesAndServesTheNextClient) {
  const EndCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port);
  ASSERT_TRUE(server);
  {
    Peer client = ConnectServed(*server, port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.SendBytes(c.first));
    if (c.close) {
      client.Close();
    } else {
      if (!c.later.empty()) {
        std::this_thread::sleep_for(300ms);
        (void)client.SendBytes(c.later);  // may meet a connection the server has closed
      }
      EXPECT_TRUE(client.EndsWithoutData(10s));
    }
  }
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 2)) << server->Out();
  EXPECT_TRUE(server->Running());

  Peer next = ConnectServed(*server, port, 2);
  ASSERT_TRUE(next.valid());
  ASSERT_TRUE(next.SendMsg(1, 1024));
  ASSERT_TRUE(next.SendBlock(1024, true));
  ASSERT_TRUE(next.SendMsg(0, 0));
  EXPECT_TRUE(next.WaitClosed(10s));
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 3)) << server->Out();

  EXPECT_TRUE(MatchAll(AfterBanner(server->Out()),
                       kServerStart + Lit("TCP connection established ... \nDone.\nTCP server listening.\n") +
                           Lit("TCP connection established ... \nReceiving from client, packet size  1k ... ") +
                           kFigureOrInf + Lit("\nDone.\nTCP server listening.\n")))
      << server->Out();
  EXPECT_EQ(server->Err(), "");
}

// Data that a server taking an oversized block would read past its buffer.
std::vector<uint8_t> WithTrailingData(std::vector<uint8_t> msg) {
  msg.resize(msg.size() + 65536 + 4096, 0);
  return msg;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, TcpServerEndsServing,
    testing::Values(EndCase{"ConnectsAndCloses", {}, {}, true}, EndCase{"FiveBytesAndClose", {0, 0, 0, 1, 0}, {}, true},
                    EndCase{"MessageInTwoPieces", {0, 0, 0, 1}, {0, 0, 4, 0, 1, 0xA5, 0xA5, 0xA5}},
                    EndCase{"Done", {0, 0, 0, 0, 0, 0, 0, 0}, {}}, EndCase{"Result", {0, 0, 0, 3, 0, 0, 4, 0}, {}},
                    EndCase{"Command7", {0, 0, 0, 7, 0, 0, 4, 0}, {}},
                    EndCase{"ToServerSize0", WithTrailingData({0, 0, 0, 1, 0, 0, 0, 0}), {}},
                    EndCase{"ToServerSize65537", WithTrailingData({0, 0, 0, 1, 0, 1, 0, 1}), {}},
                    EndCase{"ToServerSizeMax", WithTrailingData({0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}), {}},
                    EndCase{"ToClientSize0", {0, 0, 0, 2, 0, 0, 0, 0}, {}},
                    EndCase{"ToClientSize65537", {0, 0, 0, 2, 0, 1, 0, 1}, {}},
                    EndCase{"ToClientSizeMax", {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF}, {}}));

enum class Failure { kCloseInReceive, kHalfCloseInReceive, kResetInReceive, kCloseInSend, kResetInSend };

struct FailureCase {
  std::string name;
  Failure failure;
  std::string phase;   // the phase's part of the server's lines
  std::string errors;  // pattern of standard error
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TcpServerPeerFailure : public testing::TestWithParam<FailureCase> {};

// A client that goes away in either phase ends only its own connection: the
// phase ends, the server says why where a call failed, and the next client,
// a real one, is served.
TEST_P(TcpServerPeerFailure, EndsThatConnectionOnly) {
  const FailureCase& c = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port);
  ASSERT_TRUE(server);
  {
    Peer client = ConnectServed(*server, port);
    ASSERT_TRUE(client.valid());
    const bool receive = c.failure == Failure::kCloseInReceive || c.failure == Failure::kHalfCloseInReceive ||
                         c.failure == Failure::kResetInReceive;
    if (receive) {
      ASSERT_TRUE(client.SendMsg(1, 8192));
      ASSERT_TRUE(client.SendBlock(8192, false));
      ASSERT_TRUE(client.SendBlock(8192, false));
      ASSERT_TRUE(client.SendBlock(100, false));  // part of the third block
    } else {
      ASSERT_TRUE(client.SendMsg(2, 8192));
      ASSERT_TRUE(client.RecvExact(3 * 8192));
    }
    std::this_thread::sleep_for(200ms);
    switch (c.failure) {
      case Failure::kCloseInReceive:
      case Failure::kCloseInSend: client.Close(); break;
      case Failure::kResetInReceive:
      case Failure::kResetInSend: client.Reset(); break;
      case Failure::kHalfCloseInReceive:
        client.ShutdownWrite();
        EXPECT_TRUE(client.WaitClosed(10s));
        break;
    }
  }
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 15s, 2)) << server->Out();
  const std::string first = AfterBanner(server->Out());
  EXPECT_TRUE(MatchAll(
      first, kServerStart + Lit("TCP connection established ... ") + c.phase + Lit("\nDone.\nTCP server listening.\n")))
      << first;
  EXPECT_TRUE(MatchAll(server->Err(), c.errors)) << server->Err();
  ExpectRealClientServed(*server, port, 2);
}

const std::string kReceiveLine = Lit("\nReceiving from client, packet size  8k ... ") + kFigure;
// Whether a send phase whose marked block could not go out still shows its
// figure is left open here.
const std::string kSendLine = Lit("\nSending to client, packet size  8k ... ") + "(" + kFigure + ")?";
// One report for the event: the marked block is not sent on the lost connection.
const std::string kSendFailed = "send\\(\\): (Connection reset by peer|Broken pipe)\n";

INSTANTIATE_TEST_SUITE_P(Phases, TcpServerPeerFailure,
                         testing::Values(FailureCase{"CloseInReceive", Failure::kCloseInReceive, kReceiveLine, ""},
                                         FailureCase{"HalfCloseInReceive", Failure::kHalfCloseInReceive, kReceiveLine,
                                                     ""},
                                         FailureCase{"ResetInReceive", Failure::kResetInReceive, kReceiveLine,
                                                     Lit("recv(): Connection reset by peer\n")},
                                         FailureCase{"CloseInSend", Failure::kCloseInSend, kSendLine, kSendFailed},
                                         FailureCase{"ResetInSend", Failure::kResetInSend, kSendLine, kSendFailed}));

// One connection at a time: a client that connects while another is served
// waits in the listen queue, and its queued messages are served afterwards.
TEST(TcpServerQueue, SecondClientIsServedAfterTheFirst) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port);
  ASSERT_TRUE(server);
  Peer first = ConnectServed(*server, port);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(first.SendMsg(1, 1024));
  ASSERT_TRUE(first.SendBlock(1024, false));

  Peer second = Peer::Connect("127.0.0.1", port);
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(second.SendMsg(1, 2048));
  ASSERT_TRUE(second.SendBlock(2048, true));
  ASSERT_TRUE(second.SendMsg(0, 0));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count(server->Out(), "TCP connection established"), 1) << server->Out();

  ASSERT_TRUE(first.SendBlock(1024, true));
  ASSERT_TRUE(first.SendMsg(0, 0));
  EXPECT_TRUE(first.WaitClosed(10s));
  EXPECT_TRUE(second.WaitClosed(10s));
  ASSERT_TRUE(server->WaitForOutput("TCP server listening.\n", 10s, 3)) << server->Out();
  EXPECT_TRUE(MatchAll(AfterBanner(server->Out()),
                       kServerStart +
                           Lit("TCP connection established ... \nReceiving from client, packet size  1k ... ") +
                           kFigure + Lit("\nDone.\nTCP server listening.\n") +
                           Lit("TCP connection established ... \nReceiving from client, packet size  2k ... ") +
                           kFigureOrInf + Lit("\nDone.\nTCP server listening.\n")))
      << server->Out();
  EXPECT_EQ(server->Err(), "");
}

// What a client sends never goes out to anyone: after one client's blocks
// (all bytes 0xA5 but the flag), the next client's blocks are the server's
// own pseudo-random data.
TEST(TcpServerTestData, SendPhaseNeverCarriesWhatAClientSent) {
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartTcpServer(port);
  ASSERT_TRUE(server);
  {
    Peer sender = ConnectServed(*server, port);
    ASSERT_TRUE(sender.valid());
    ASSERT_TRUE(sender.SendMsg(1, 65536));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(sender.SendBytes(Block(65536, false)));
    ASSERT_TRUE(sender.SendBytes(Block(65536, true)));
    ASSERT_TRUE(sender.SendMsg(0, 0));
    EXPECT_TRUE(sender.WaitClosed(10s));
  }
  Peer receiver = ConnectServed(*server, port, 2);
  ASSERT_TRUE(receiver.valid());
  ASSERT_TRUE(receiver.SendMsg(2, 65536));
  const auto first = receiver.RecvExact(65536);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[0], 0);
  // Random bytes hold 0xA5 about once in 256.
  const auto copied = std::count(first->begin() + 1, first->end(), uint8_t{0xA5});
  EXPECT_LT(copied, 1024) << "the first block repeats the other client's data";
  ASSERT_TRUE(receiver.RecvBlocks(65536, 30s).marked);
  ASSERT_TRUE(receiver.SendMsg(0, 0));
  EXPECT_TRUE(receiver.WaitClosed(10s));
}

}  // namespace
}  // namespace tvtest::tcp
