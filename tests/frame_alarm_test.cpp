// The measurement clock: per-phase alarms that end timed send phases, and the
// stopwatch. Short alarms (1-2 s) keep these quick; every bound on time is
// generous except the lower one, which the alarm promises.
#include <gtest/gtest.h>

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
  EXPECT_GE(elapsed, 250);  // 250 ms are 256 units; the wall clock may be slewed a little
  EXPECT_LT(elapsed, 10 * 1024);
  EXPECT_EQ(start.tv_sec, kept.tv_sec);
  EXPECT_EQ(start.tv_usec, kept.tv_usec);
}

}  // namespace
