// Measurement clock: per-phase alarms that end timed send phases, and the
// stopwatch that times every phase in 1/1024 s.
//
// Each timed phase owns its deadline. One service thread sleeps until the
// nearest deadline and raises that phase's flag, so a sending loop pays a
// single flag test per block and reads no clock, and phases that overlap in
// different threads (a TCP and a UDP client served at once) each last their
// own PHASE_SECONDS.
#include <chrono>
#include <condition_variable>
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

int PhaseAlarm::StartAlarm(int seconds) {
  StartAlarmService();
  AlarmService& s = Service();
  std::lock_guard<std::mutex> hold(s.lock);
  Disarm(s, this);
  bTimeOver.store(false, std::memory_order_release);
  s.pending.emplace(Clock::now() + std::chrono::seconds(seconds), this);
  s.changed.notify_one();
  return 0;
}

PhaseAlarm::~PhaseAlarm() {
  AlarmService& s = Service();
  std::lock_guard<std::mutex> hold(s.lock);
  Disarm(s, this);
}

int StartTimer(timeval& start) {
  gettimeofday(&start, nullptr);
  return 0;
}

long StopTimer(const timeval& start, int scale) {
  timeval stop;
  gettimeofday(&stop, nullptr);
  return ElapsedUnits(start, stop, scale);
}

long ElapsedUnits(const timeval& start, const timeval& stop, int scale) {
  const long seconds = static_cast<long>(stop.tv_sec - start.tv_sec) * scale;
  const int32_t micros = static_cast<int32_t>(stop.tv_usec - start.tv_usec) * scale / 1000000;
  return seconds + micros;
}

}  // namespace thruvex
