// The phase notes' pure parts: what TCP_INFO samples of a phase's ends say
// held it back, the figures of the notes, their exact texts, and the split of
// UDP loss between this host's socket queue and the network.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "thruvex.h"

namespace {

using thruvex::Held;
using thruvex::TcpSample;

// A sample as a Linux kernel with the chrono fields and tcpi_snd_wnd gives it.
TcpSample Sample(uint64_t busy, uint64_t rwnd, uint64_t sndbuf, uint32_t rtt, uint32_t min_rtt, uint32_t snd_wnd,
                 uint32_t unacked, uint32_t last_data_sent_ms) {
  // The busy, limited and round-trip times are in microseconds, while last_data_sent_ms is in
  // milliseconds. snd_wnd is in bytes but unacked counts segments, so the two compare only after
  // multiplying by the segment size.
  TcpSample s;
  s.valid = s.chrono = s.has_snd_wnd = true;
  s.busy_us = busy;
  s.rwnd_limited_us = rwnd;
  s.sndbuf_limited_us = sndbuf;
  s.rtt_us = rtt;
  s.min_rtt_us = min_rtt;
  s.snd_wnd = snd_wnd;
  s.unacked = unacked;
  // This size turns segments into bytes: the case with 180 unacked has 180 * 1448 = 260640 bytes
  // in flight, which its note shows as 255 KiB.
  s.snd_mss = 1448;
  s.snd_cwnd = 2 * unacked;  // in slow start cwnd may be twice what flies
  s.last_data_sent_ms = last_data_sent_ms;
  return s;
}

// The same after `backoff` retransmission timeouts in a row, the timeout now `rto`.
TcpSample Backing(TcpSample s, uint8_t backoff, uint32_t rto) {
  s.backoff = backoff;
  s.rto_us = rto;
  return s;
}

// Keeps valid, the round trips and the window, so that an empty verdict for such a sample can come
// only from the absent chrono counters.
TcpSample WithoutChrono(TcpSample s) {
  s.chrono = false;
  s.busy_us = s.rwnd_limited_us = s.sndbuf_limited_us = 0;
  return s;
}

// Bytes that a rate in bit/s moves in six seconds.
int64_t SixSecondsAt(double bps) { return static_cast<int64_t>(bps / 8 * 6); }

struct SenderCase {
  const char* name;
  // The counters run on over the whole connection, so a phase is judged by the difference between
  // its two samples, not by the end sample alone.
  TcpSample start, end;
  int64_t bytes;
  // Elapsed time in units of 1024 to the second: 6144 is 6 s, 11264 is 11 s and 7578 is about 7.4
  // s.
  double units;
  std::string client_body;  // empty: nothing is said
  std::string server_body;
};

TEST(NotesSender, WhatHeldTheSendingEndBack) {
  const TcpSample zero = Sample(0, 0, 0, 0, 0, 0, 0, 0);
  const TcpSample earlier = Sample(3000000, 2000000, 0, 20300, 20300, 196608, 130, 0);
  const SenderCase cases[] = {
      {"the receiver's 192 KiB window at 20 ms", zero, Sample(5900000, 5500000, 0, 20400, 20300, 196608, 130, 0),
       SixSecondsAt(72.6e6), 6144,
       "limited by the 192 KiB window at 20.3 ms round trip (at most 77.5 Mbit/s); run both ends with -w 4m or -w 0",
       "limited by the 192 KiB window at 20.3 ms round trip (at most 77.5 Mbit/s); run both ends with -w 4m or -w 0"},
      {"the same at 50 ms, counted from an earlier phase's totals", earlier,
       Sample(8900000, 7500000, 0, 50100, 50000, 196608, 130, 0), SixSecondsAt(29.3e6), 6144,
       "limited by the 192 KiB window at 50.0 ms round trip (at most 31.5 Mbit/s); run both ends with -w 8m or -w 0",
       "limited by the 192 KiB window at 50.0 ms round trip (at most 31.5 Mbit/s); run both ends with -w 8m or -w 0"},
      {"the sender's own buffer: what it kept in flight", zero,
       Sample(5900000, 200000, 5500000, 20500, 20000, 4194304, 180, 0), SixSecondsAt(95e6), 6144,
       "limited by the 255 KiB window at 20.0 ms round trip (at most 104 Mbit/s); run both ends with -w 4m or -w 0",
       "limited by the 255 KiB window at 20.0 ms round trip (at most 104 Mbit/s); run both ends with -w 4m or -w 0"},
      {"a slower link's queue holds the window full: the network", zero,
       Sample(5900000, 5800000, 0, 150000, 1300, 196608, 130, 0), SixSecondsAt(9.6e6), 6144, "", ""},
      {"the congestion window on a link that is full: the network", zero,
       Sample(5900000, 100000, 0, 21000, 20000, 4194304, 200, 0), SixSecondsAt(95e6), 6144, "", ""},
      {"loopback, the window never the bound", zero, Sample(5940000, 8000, 0, 16, 4, 237568, 14, 0),
       SixSecondsAt(1.35e9), 6144, "", ""},
      {"a receiver short of CPU holds the window often, but never for long", zero,
       Sample(5900000, 4000000, 0, 30, 4, 237568, 3, 0), SixSecondsAt(2e9), 6144, "", ""},
      {"a queued client: the window still shut at the end", zero, Sample(6000000, 5900000, 0, 3454, 6, 0, 1, 5900),
       300000, 6144,
       "the server took no data for 5.9 of 6.0 s (it was serving another client); this figure is not the link's",
       "the client took no data for 5.9 of 6.0 s; this figure is not the link's"},
      {"a queued client whose last block waited 5 s past the phase's end", zero,
       Sample(11000000, 10900000, 0, 3454, 6, 37632, 1, 0), 440000, 11264,
       "the server took no data for 10.9 of 11.0 s (it was serving another client); this figure is not the link's",
       "the client took no data for 10.9 of 11.0 s; this figure is not the link's"},
      // Behind a server with -w 4m the buffers hold the whole wait: the window
      // never closes (rwnd_limited 0.5 s), the server drops what it has no
      // room for, and the client's retransmissions time out four times in a
      // row (TCP_INFO of a queued client on loopback, at the phase's end).
      {"a queued client behind a buffer that holds the whole wait", zero,
       Backing(Sample(6052000, 504000, 0, 41785, 4, 8322176, 1, 296), 4, 3904000), 2863000, 6144,
       "the server took no data for 4.5 of 6.0 s (it was serving another client); this figure is not the link's",
       "the client took no data for 4.5 of 6.0 s; this figure is not the link's"},
      // The same when the send blocked until the server served the client:
      // its retransmissions had timed out until then, and are over at the
      // phase's end, 17.8 s after its start.
      {"a queued client behind a buffer that holds the whole wait, served at last", zero,
       Sample(17836000, 504000, 0, 41785, 4, 8322176, 1, 0), 8429568, 18265,
       "the server took no data for 11.8 of 17.8 s (it was serving another client); this figure is not the link's",
       "the client took no data for 11.8 of 17.8 s; this figure is not the link's"},
      {"the same two seconds into its wait", zero,
       Backing(Sample(6052000, 504000, 0, 41785, 4, 8322176, 1, 296), 2, 976000), 2863000, 6144, "", ""},
      {"a lossy path with a live receiver: one timeout, then progress", zero,
       Backing(Sample(5900000, 100000, 0, 21000, 20000, 4194304, 200, 40), 1, 420000), SixSecondsAt(50e6), 6144, "",
       ""},
      {"a lossy path: two short timeouts in a row at the end", zero,
       Backing(Sample(5900000, 100000, 0, 21000, 20000, 4194304, 200, 100), 2, 800000), SixSecondsAt(50e6), 6144, "",
       ""},
      // A reader of 1-byte blocks on a busy machine holds the window shut
      // three quarters of the phase; the sender's probes of the shut window
      // back off as retransmissions do (seen on two loaded cores).
      {"a slow reader whose shut window the sender probes with backoff", zero,
       Backing(Sample(6000000, 4600000, 0, 40, 4, 0, 1, 1200), 3, 1600000), 30000, 6144, "", ""},
      {"a slow reader that stalled for a while at the end still took data", zero,
       Sample(7400000, 5700000, 0, 3454, 6, 37632, 1, 0), 300000, 7578, "", ""},
      {"without the chrono fields nothing can be said", WithoutChrono(zero),
       WithoutChrono(Sample(5900000, 5500000, 0, 20400, 20300, 196608, 130, 5900)), SixSecondsAt(72.6e6), 6144, "", ""},
      {"without TCP_INFO (not Linux, not TCP)", TcpSample{}, TcpSample{}, SixSecondsAt(72.6e6), 6144, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const thruvex::Verdict v = thruvex::JudgeSending(c.start, c.end, c.bytes, c.units);
    EXPECT_EQ(thruvex::VerdictBody(v, true), c.client_body);
    EXPECT_EQ(thruvex::VerdictBody(v, false), c.server_body);
    EXPECT_EQ(v.held == Held::kNothing, c.client_body.empty());
  }
}

TEST(NotesSender, TheWindowNoteCarriesItsNumbers) {
  const thruvex::Verdict v =
      thruvex::JudgeSending(Sample(0, 0, 0, 0, 0, 0, 0, 0), Sample(5900000, 5500000, 0, 20400, 20300, 196608, 130, 0),
                            SixSecondsAt(72.6e6), 6144);
  // Fatal, because the figures below have a meaning only for a window verdict.
  ASSERT_EQ(v.held, Held::kWindow);
  EXPECT_EQ(v.window_bytes, 196608);
  // The smallest round trip of 20300 us is used, not the smoothed 20400 us, which also holds time
  // spent in queues.
  EXPECT_DOUBLE_EQ(v.rtt_ms, 20.3);
  // 196608 * 8 / 0.0203 is about 77481083 bit/s, the 77.5 Mbit/s of the text.
  EXPECT_NEAR(v.bound_bps, 196608 * 8 / 0.0203, 1);
  EXPECT_EQ(v.advice, 4194304);
  EXPECT_DOUBLE_EQ(v.phase_s, 6.0);
}

// The receiving end has no limited times to go by, so it compares the rate with what its own
// window could carry. 72 of 77.5 Mbit/s is about 93 % and is blamed on the window; 50 Mbit/s is
// about 65 % and is not.
TEST(NotesReceiver, OwnWindowAndRoundTrip) {
  const struct {
    const char* name;
    uint32_t window;
    // In microseconds. A zero means that it is not known, and then no bound can be worked out,
    // since the round trip is the divisor.
    uint32_t min_rtt;
    double bps;
    std::string body;
  } cases[] = {
      {"near what the window carries", 196608, 20300, 72e6,
       "limited by the 192 KiB window at 20.3 ms round trip (at most 77.5 Mbit/s); run both ends with -w 4m or -w 0"},
      {"well below it: the network", 196608, 20300, 50e6, ""},
      {"loopback", 260080, 4, 11e9, ""},
      {"no round trip known", 196608, 0, 72e6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpSample s;
    s.valid = true;
    s.rcv_ssthresh = c.window;
    s.min_rtt_us = c.min_rtt;
    EXPECT_EQ(thruvex::VerdictBody(thruvex::JudgeReceiving(s, SixSecondsAt(c.bps), 6144), true), c.body);
  }
  // A default sample is not valid and gives no verdict, however close the rate would be.
  EXPECT_EQ(thruvex::JudgeReceiving(TcpSample{}, SixSecondsAt(72e6), 6144).held, Held::kNothing);
}

TEST(NotesQueued, OnlyDataThatWaitedAndTookNoTime) {
  TcpSample waited;
  waited.valid = true;
  waited.last_data_recv_ms = 5000;
  TcpSample fresh = waited;
  fresh.last_data_recv_ms = 0;
  EXPECT_TRUE(thruvex::QueuedPhase(waited, 300000, 0.4));
  EXPECT_TRUE(thruvex::QueuedPhase(waited, 300000, 1023));
  EXPECT_FALSE(thruvex::QueuedPhase(waited, 300000, 1024));  // a second or more: it ran
  EXPECT_FALSE(thruvex::QueuedPhase(waited, 0, 0.4));
  EXPECT_FALSE(thruvex::QueuedPhase(fresh, 300000, 0.4));  // the ordinary start of a phase
  EXPECT_FALSE(thruvex::QueuedPhase(TcpSample{}, 300000, 0.4));
  // A buffer that holds the whole wait (-w 4m: 8 MiB queued): the rest of
  // the client's data come late, after its retransmission timeouts, so the
  // phase lasts seconds; most of its bytes had waited all the same.
  EXPECT_TRUE(thruvex::QueuedPhase(waited, 8388608, 6500, 8650000));
  EXPECT_TRUE(thruvex::QueuedPhase(waited, 4194304, 9000, 8388608));
  // A phase that ran: what had waited is a small part of it.
  EXPECT_FALSE(thruvex::QueuedPhase(waited, 300000, 6144, 700000000));
  EXPECT_FALSE(thruvex::QueuedPhase(waited, 4194304, 9000, 8388610));
  EXPECT_FALSE(thruvex::QueuedPhase(fresh, 8388608, 6500, 8650000));
  EXPECT_EQ(thruvex::QueuedBody(),
            "the client's data had arrived while another client was served; this figure is not the link's");
}

// Rounding comes before the choice of unit: 999.7e6 to three digits is 1000 Mbit/s and so reads 1
// Gbit/s. Trailing zeros are dropped, and beyond Gbit/s the number grows instead of the unit, as
// with 2000 Gbit/s.
TEST(NotesFigures, RatesWithAtMostThreeDigits) {
  const struct {
    double bps;
    const char* text;
  } cases[] = {
      {77481083, "77.5 Mbit/s"}, {77e6, "77 Mbit/s"},   {1.23e9, "1.23 Gbit/s"}, {950000, "950 kbit/s"},
      {100e6, "100 Mbit/s"},     {999.7e6, "1 Gbit/s"}, {1500, "1.5 kbit/s"},    {12.34e6, "12.3 Mbit/s"},
      {104256000, "104 Mbit/s"}, {2e12, "2000 Gbit/s"}, {999999, "1 Mbit/s"},    {5.0e6, "5 Mbit/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bps);
    EXPECT_EQ(thruvex::RateText(c.bps), c.text);
  }
}

// The sizes expected here are powers of two. Twice the 196608 byte window is 393216, for which the
// next power up is 524288.
TEST(NotesFigures, SuggestedBufferSizes) {
  EXPECT_EQ(thruvex::WindowAdvice(20.3, 196608), 4194304);
  EXPECT_EQ(thruvex::WindowAdvice(50, 196608), 8388608);
  EXPECT_EQ(thruvex::WindowAdvice(0.1, 196608), 524288);  // twice the window
  EXPECT_EQ(thruvex::WindowAdvice(1000, 196608), 134217728);
  EXPECT_EQ(thruvex::WindowAdvice(100000, 196608), 536870912);  // the largest -w
  EXPECT_EQ(thruvex::QueueAdvice(131072), 4194304);
  EXPECT_EQ(thruvex::QueueAdvice(0), 4194304);
  // Four times 2 MiB; the smaller queues above get 4 MiB instead, the least that is suggested
  // here.
  EXPECT_EQ(thruvex::QueueAdvice(2097152), 8388608);
}

// The network's share is the loss less the queue's drops: 1500 - 1234 = 266. The server's text
// names drops alone, without a total, and a client without a positive loss gets no note even if
// drops were counted.
TEST(NotesDrops, TheSplitAddsUp) {
  const std::string kRemedy = "; run both ends with -w 4m, or give the receiver a quieter CPU";
  const struct {
    int64_t dropped, lost;
    bool client;
    std::string body;
  } cases[] = {
      {1234, 1500, true,
       "this host's socket queue dropped 1234 of the 1500 datagrams lost (the network lost 266)" + kRemedy},
      {1500, 1500, true,
       "this host's socket queue dropped 1500 of the 1500 datagrams lost (the network lost 0)" + kRemedy},
      // More dropped than lost (stray datagrams were counted): clamped.
      {50, 20, true, "this host's socket queue dropped 20 of the 20 datagrams lost (the network lost 0)" + kRemedy},
      {5, 0, true, ""},
      {5, -3, true, ""},
      {0, 10, true, ""},
      {7, 0, false, "this host's socket queue dropped 7 datagrams" + kRemedy},
      {0, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dropped << " of " << c.lost << (c.client ? " client" : " server"));
    EXPECT_EQ(thruvex::DropBody(c.dropped, c.lost, c.client, 4194304), c.body);
  }
}

TEST(NotesDrops, SaidOnlyWhereTheyMoveTheLoss) {
  const struct {
    const char* name;
    int64_t dropped, lost;
    bool client;
    int64_t datagrams;
    bool shown;
  } cases[] = {
      // A client weighs the drops among its lost against what the server sent.
      {"client, 1% of what the server sent", 10000, 10000, true, 1000000, true},
      {"client, one short of 1%", 9999, 10000, true, 1000000, false},
      {"client, all 1411 lost of two million", 1411, 1411, true, 2000000, false},
      {"client, 44% dropped", 440, 440, true, 1000, true},
      // The drops beyond those lost were stray datagrams: clamped first.
      {"client, drops above 1% but lost below", 20000, 9999, true, 1000000, false},
      {"client, nothing lost", 20000, 0, true, 1000000, false},
      {"client, a phase of 50 datagrams, one dropped", 1, 1, true, 50, true},
      // A server weighs its drops against what its receiver counted.
      {"server, 1 of about two million", 1, 0, false, 2000000, false},
      {"server, 1% of those counted", 20000, 0, false, 2000000, true},
      {"server, one short of 1%", 19999, 0, false, 2000000, false},
      {"server, drops and nothing counted", 3, 0, false, 0, true},
      {"server, no drops", 0, 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thruvex::DropsShow(c.dropped, c.lost, c.client, c.datagrams), c.shown);
  }
}

// A whole number of KiB is shortened to k and 1000 stays as it is, but 32767, one byte short of 32
// KiB, still reads 32k.
TEST(NotesPhases, NamesAsTheNotesCarryThem) {
  EXPECT_EQ(thruvex::ClientPhase("Tx", 8192), "Tx 8k");
  EXPECT_EQ(thruvex::ClientPhase("Rx", 1000), "Rx 1000");
  EXPECT_EQ(thruvex::ClientPhase("Rx", 32767), "Rx 32k");
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = inet_addr("127.0.0.1");
  // The verb decides the preposition: sending goes to the peer, receiving comes from it.
  EXPECT_EQ(thruvex::ServerPhase("Sending", 32767, peer), "Sending 32k to 127.0.0.1");
  peer.sin_addr.s_addr = inet_addr("198.18.0.2");
  EXPECT_EQ(thruvex::ServerPhase("Receiving", 1024, peer), "Receiving 1k from 198.18.0.2");
}

TEST(NotesClock, ShortPhasesKeepTheirFraction) {
  const timeval start{100, 500000};
  // 500 us are 0.0005 * 1024 = 0.512 units. Equal times count as one microsecond, 0.001024 units,
  // so that a rate can still be divided by the result.
  EXPECT_DOUBLE_EQ(thruvex::ElapsedUnitsFine(start, timeval{100, 500500}, 1024), 0.512);
  EXPECT_DOUBLE_EQ(thruvex::ElapsedUnitsFine(start, start, 1024), 0.001024);  // never 0
  // Bytes divided by these units are KByte/s directly: 300000 / 0.512 = 585937.5.
  EXPECT_EQ(thruvex::FormatResultUnits(300000, 0.512, 0), " 585937.50 KByte/s");
  // 100 us less 20300 us is negative, so a second must be borrowed: 101.000100 - 0.020300 =
  // 100.979800.
  const timeval back = thruvex::Earlier(timeval{101, 100}, 20300);
  EXPECT_EQ(back.tv_sec, 100);
  EXPECT_EQ(back.tv_usec, 979800);
  // The last byte left no earlier than it was handed over.
  thruvex::TcpSample s;
  s.min_rtt_us = 20000;
  // Going back one smallest round trip from 106.010 gives 105.990, before the hand-over at
  // 106.000, so the hand-over time is returned.
  const timeval sent = thruvex::SentTime(timeval{106, 10000}, s, timeval{106, 0});
  EXPECT_EQ(sent.tv_sec, 106);
  EXPECT_EQ(sent.tv_usec, 0);
  const timeval later = thruvex::SentTime(timeval{106, 500000}, s, timeval{106, 0});
  // Here 106.500 less the full 20 ms is 106.480, later than the hand-over, and is kept.
  EXPECT_EQ(later.tv_usec, 480000);
}

}  // namespace
