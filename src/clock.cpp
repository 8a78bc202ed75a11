// Measurement clock: per-phase alarms that end timed send phases, and the
// stopwatch that times every phase in 1/1024 s.
//
// Each timed phase owns its deadline. One service thread sleeps until the
// nearest deadline and raises that phase's flag, so a sending loop pays a
// single flag test per block and reads no clock, and phases that overlap in
// different threads (a TCP and a UDP client served at once) each last their
// own PHASE_SECONDS.
#include <sys/socket.h>
#include <ctime>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "thruvex.h"

namespace thruvex {
namespace {

using Clock = std::chrono::steady_clock;

struct AlarmService {
  std::mutex lock;
  std::condition_variable changed;
  std::multimap<Clock::time_point, PhaseAlarm*> pending;
};

// Never destroyed: the service thread may still be waiting while the process exits.
AlarmService& Service() {
  static AlarmService* service = new AlarmService;
  return *service;
}

void* RunAlarmService(void*) {
  AlarmService& s = Service();
  std::unique_lock<std::mutex> hold(s.lock);
  for (;;) {
    if (s.pending.empty()) {
      s.changed.wait(hold);
      continue;
    }
    const auto next = s.pending.begin()->first;
    if (Clock::now() < next) {
      s.changed.wait_until(hold, next);
      continue;
    }
    // Due: raise the flag under the lock, so that a phase being torn down
    // (its destructor takes the same lock) is never touched afterwards.
    PhaseAlarm* phase = s.pending.begin()->second;
    s.pending.erase(s.pending.begin());
    phase->on_alarm();
  }
  return nullptr;
}

// Removes a phase's deadline, if it is still pending; the caller holds the lock.
void Disarm(AlarmService& s, const PhaseAlarm* phase) {
  for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
    if (it->second == phase) {
      s.pending.erase(it);
      return;
    }
  }
}

std::once_flag service_once;
bool service_running = false;

}  // namespace

std::atomic<int> nMillisPerSecond{1000};

bool StartAlarmService() {
  std::call_once(service_once, [] {
    Service();
    pthread_t tid;
    if (pthread_create(&tid, nullptr, RunAlarmService, nullptr) == 0) {
      pthread_detach(tid);
      service_running = true;
    }
  });
  return service_running;
}

int PhaseAlarm::StartAlarm(int seconds) { return StartAlarm(seconds, -1); }

int PhaseAlarm::StartAlarm(int seconds, int cut) {
  StartAlarmService();
  AlarmService& s = Service();
  std::lock_guard<std::mutex> hold(s.lock);
  Disarm(s, this);
  bTimeOver.store(false, std::memory_order_release);
  cut_ = cut;
  const auto length = std::chrono::milliseconds(static_cast<int64_t>(seconds) * nMillisPerSecond.load());
  s.pending.emplace(Clock::now() + length, this);
  s.changed.notify_one();
  return 0;
}

void PhaseAlarm::on_alarm() {
  // The flag first: a call that the shutdown wakes must find it raised.
  bTimeOver.store(true, std::memory_order_release);
  if (cut_ >= 0) (void)shutdown(cut_, SHUT_RDWR);
}

PhaseAlarm::~PhaseAlarm() {
  AlarmService& s = Service();
  std::lock_guard<std::mutex> hold(s.lock);
  Disarm(s, this);
}

timeval MonotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  timeval t{};
  t.tv_sec = now.tv_sec;
  t.tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
  return t;
}

int StartTimer(timeval& start) {
  start = MonotonicNow();
  return 0;
}

long StopTimer(const timeval& start, int scale) { return StopTimer(start, scale, MonotonicNow); }

long StopTimer(const timeval& start, int scale, ClockReader now) { return ElapsedUnits(start, now(), scale); }

long ElapsedUnits(const timeval& start, const timeval& stop, int scale) {
  const long seconds = static_cast<long>(stop.tv_sec - start.tv_sec) * scale;
  const int32_t micros = static_cast<int32_t>(stop.tv_usec - start.tv_usec) * scale / 1000000;
  return seconds + micros;
}

double ElapsedUnitsFine(const timeval& start, const timeval& stop, int scale) {
  int64_t micros = (static_cast<int64_t>(stop.tv_sec) - start.tv_sec) * 1000000 + (stop.tv_usec - start.tv_usec);
  if (micros < 1) micros = 1;
  return static_cast<double>(micros) * scale / 1e6;
}

timeval Earlier(const timeval& t, int64_t micros) {
  int64_t at = static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec - micros;
  if (at < 0) at = 0;
  timeval r{};
  r.tv_sec = static_cast<time_t>(at / 1000000);
  r.tv_usec = static_cast<suseconds_t>(at % 1000000);
  return r;
}

}  // namespace thruvex

namespace thruvex {

PacingPlan PlanPacing(int64_t rate, uint32_t size, uint32_t batch, int64_t granularity_ns) {
  const double block_ns = static_cast<double>(size) * 8e9 / static_cast<double>(rate);
  uint32_t blocks = batch > 1 ? batch : 1;
  if (batch <= 1) {
    // As many blocks as the sleep's granularity takes, and never more than
    // the longest burst: a coarser sleep wakes late, and the bursts behind
    // their deadlines then follow at once.
    const int64_t longest = granularity_ns < kLongestBurstNs ? granularity_ns : kLongestBurstNs;
    const double target = static_cast<double>(longest > 0 ? longest : 1);
    const double fit = target / block_ns;
    if (fit >= 2) blocks = fit >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(fit);
  }
  return {blocks, static_cast<double>(blocks) * block_ns};
}

int64_t BurstDeadline(const PacingPlan& plan, int64_t k) {
  return static_cast<int64_t>(static_cast<double>(k) * plan.interval_ns);
}

double PacingShortfall(int64_t rate, int64_t bytes, long elapsed) {
  if (rate <= 0 || elapsed <= 0) return -1;  // no pacing, or no measurement to judge
  const double reached = static_cast<double>(bytes) * 8.0 * kTimerScale / static_cast<double>(elapsed);
  return reached < 0.99 * static_cast<double>(rate) ? reached : -1;
}

std::string ShortfallBody(double reached, int64_t rate) {
  char text[128];
  std::snprintf(text, sizeof text, printed::kShortfallNote, RateText(reached).c_str(),
                RateText(static_cast<double>(rate)).c_str());
  return text;
}

}  // namespace thruvex
