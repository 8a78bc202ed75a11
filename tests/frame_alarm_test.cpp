// The measurement clock: per-phase alarms that end timed send phases, and the
// stopwatch. Short alarms (1-2 s) keep these quick; every bound on time is
// generous except the lower one, which the alarm promises.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "thruvex.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using thruvex::PhaseAlarm;

// Polls the flag as a send loop would; the moment it was seen up, or nothing
// when it stayed down for `limit`.
std::optional<Clock::time_point> WaitOver(const PhaseAlarm& alarm, Clock::duration limit = 5s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (alarm.TimeOver()) return Clock::now();
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(FrameAlarm, FlagRisesOnlyAfterItsDeadlineAndStaysUp) {
  PhaseAlarm alarm;
  EXPECT_FALSE(alarm.TimeOver());
  const auto start = Clock::now();
  EXPECT_EQ(alarm.StartAlarm(1), 0);
  EXPECT_FALSE(alarm.TimeOver());
  const auto over = WaitOver(alarm);
  ASSERT_TRUE(over) << "the alarm never fired";
  EXPECT_GE(*over - start, 1s) << Seconds(*over - start);
  EXPECT_LT(*over - start, 4s) << Seconds(*over - start);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(alarm.TimeOver()) << "the flag fell again without a new start";
}

TEST(FrameAlarm, StartingAgainClearsTheFlagAndArmsAFreshDeadline) {
  PhaseAlarm alarm;
  alarm.StartAlarm(1);
  ASSERT_TRUE(WaitOver(alarm));

  const auto restart = Clock::now();
  alarm.StartAlarm(1);
  EXPECT_FALSE(alarm.TimeOver()) << "a new phase began with its time already over";
  const auto over = WaitOver(alarm);
  ASSERT_TRUE(over);
  EXPECT_GE(*over - restart, 1s) << Seconds(*over - restart);

  // Another phase starting leaves a finished one finished.
  PhaseAlarm other;
  other.StartAlarm(1);
  EXPECT_TRUE(alarm.TimeOver());
}

TEST(FrameAlarm, RestartBeforeTheDeadlineMovesIt) {
  PhaseAlarm alarm;
  alarm.StartAlarm(1);
  std::this_thread::sleep_for(500ms);
  const auto restart = Clock::now();
  alarm.StartAlarm(1);
  const auto over = WaitOver(alarm);
  ASSERT_TRUE(over);
  EXPECT_GE(*over - restart, 1s) << "the first deadline still fired: " << Seconds(*over - restart);
}

TEST(FrameAlarm, OverlappingPhasesInTwoThreadsEachEndAtTheirOwnDeadline) {
  // Phase A starts at 0 s with 2 s, phase B at about 1 s with 2 s: A must end
  // near 2 s while B still runs, and B near 3 s, not at A's deadline.
  PhaseAlarm a, b;
  std::atomic<bool> b_started{false};
  Clock::time_point a_start, b_start;
  std::optional<Clock::time_point> a_over, b_over;
  bool b_over_when_a_ended = true;

  std::thread ta([&] {
    a_start = Clock::now();
    a.StartAlarm(2);
    a_over = WaitOver(a, 8s);
    b_over_when_a_ended = b_started.load() ? b.TimeOver() : false;
  });
  std::thread tb([&] {
    std::this_thread::sleep_for(1s);
    b_start = Clock::now();
    b.StartAlarm(2);
    b_started.store(true);
    b_over = WaitOver(b, 8s);
  });
  ta.join();
  tb.join();

  ASSERT_TRUE(a_over && b_over) << "a phase never ended";
  EXPECT_GE(*a_over - a_start, 2s) << Seconds(*a_over - a_start);
  EXPECT_GE(*b_over - b_start, 2s) << "B ended at A's deadline: " << Seconds(*b_over - b_start);
  EXPECT_LT(*a_over, *b_over) << "A waited for B's deadline";
  EXPECT_FALSE(b_over_when_a_ended) << "A's deadline ended B as well";
}

TEST(FrameAlarm, DestroyingArmedAlarmsEarlyIsSafe) {
  {
    PhaseAlarm on_stack;
    on_stack.StartAlarm(1);
  }
  for (int i = 0; i < 50; ++i) {
    auto early = std::make_unique<PhaseAlarm>();
    early->StartAlarm(1);
  }
  // All the abandoned deadlines pass before this one; the service must have
  // skipped them without touching freed phases, and still serve this one.
  PhaseAlarm survivor;
  survivor.StartAlarm(2);
  const auto over = WaitOver(survivor, 6s);
  EXPECT_TRUE(over) << "the alarm service stopped after abandoned phases";
}

TEST(FrameStopwatch, MeasuresRealTimeIn1024thsOfASecond) {
  timeval start{};
  EXPECT_EQ(thruvex::StartTimer(start), 0);
  const timeval kept = start;
  std::this_thread::sleep_for(250ms);
  const long elapsed = thruvex::StopTimer(start, 1024);
  EXPECT_GE(elapsed, 255);  // 250 ms are 256 units, the last one perhaps truncated
  EXPECT_LT(elapsed, 10 * 1024);
  EXPECT_EQ(start.tv_sec, kept.tv_sec);
  EXPECT_EQ(start.tv_usec, kept.tv_usec);
}

// The stopwatch reads the monotonic clock, which no setting of the time of
// day moves: its records lie near CLOCK_MONOTONIC, not near the wall clock.
TEST(FrameStopwatch, RunsOnTheMonotonicClock) {
  timespec mono{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &mono), 0);
  timespec wall{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &wall), 0);
  ASSERT_GT(wall.tv_sec - mono.tv_sec, 3600) << "this system's clocks cannot be told apart";
  timeval start{};
  thruvex::StartTimer(start);
  EXPECT_LE(std::labs(static_cast<long>(start.tv_sec - mono.tv_sec)), 1);
}

// StopTimer with a clock of the test's own: the arithmetic on readings that a
// real phase would give, a clock that moves on and one that stands still.
TEST(FrameStopwatch, StopTimerTakesItsReadingFromTheGivenClock) {
  static timeval now;
  const thruvex::ClockReader fake = [] { return now; };
  struct Case {
    timeval start, stop;
    long units;
  };
  const Case cases[] = {
      {{100, 0}, {106, 0}, 6144},
      {{100, 100000}, {100, 300000}, 204},
      {{100, 900000}, {101, 100000}, 205},
      {{5000, 999999}, {5006, 5000}, 5126},
      {{100, 0}, {100, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    now = c.stop;
    EXPECT_EQ(thruvex::StopTimer(c.start, 1024, fake), c.units);
  }
}

// An alarm armed with a socket shuts that socket down when its deadline
// passes, which ends a receive blocked on it; the flag is up by then.
TEST(FrameAlarm, DeadlineShutsItsSocketDown) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  PhaseAlarm bound;
  const auto start = Clock::now();
  bound.StartAlarm(1, pair[0]);
  char byte;
  const ssize_t got = recv(pair[0], &byte, 1, 0);
  const auto woke = Clock::now();
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(bound.TimeOver());
  EXPECT_GE(woke - start, 1s);
  EXPECT_LT(woke - start, 5s);
  close(pair[0]);
  close(pair[1]);
}

// The deadlines of every alarm follow the process's length of a second.
TEST(FrameAlarm, LengthOfASecondCanBeShortened) {
  thruvex::nMillisPerSecond = 10;
  PhaseAlarm alarm;
  const auto start = Clock::now();
  alarm.StartAlarm(6);
  const auto over = WaitOver(alarm, 2s);
  thruvex::nMillisPerSecond = 1000;
  ASSERT_TRUE(over);
  EXPECT_GE(*over - start, 60ms);
  EXPECT_LT(*over - start, 1s);
}

}  // namespace
