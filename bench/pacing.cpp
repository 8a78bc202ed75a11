// The paced UDP sender against the unpaced one: one send phase of -b SIZE
// datagrams on loopback to a sink that a thread of its own drains, and the
// sending thread's CPU time per GiB that the system took, with the rate that
// the phase reached. bench/README.md says how BENCHMARKS.md uses it.
//
//   thruvex_pacing RATE SIZE SECONDS    RATE in bits per second, 0 unpaced
//
// Prints one CSV line: rate,size,seconds,bytes,bits_per_second,cpu_seconds,
// cpu_seconds_per_gib,rate_error_percent (empty unpaced).
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "thruvex.h"

namespace {

std::atomic<bool> stop{false};

void* Drain(void* arg) {
  const int fd = *static_cast<int*>(arg);
  static unsigned char buffer[65536];
  while (!stop.load(std::memory_order_relaxed)) (void)recv(fd, buffer, sizeof buffer, 0);
  return nullptr;
}

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: thruvex_pacing RATE SIZE SECONDS\n");
    return 2;
  }
  const int64_t rate = std::atoll(argv[1]);
  const auto size = static_cast<uint32_t>(std::atoi(argv[2]));
  const int seconds = std::atoi(argv[3]);
  if (size < 1 || size > 65507 || seconds < 1 || seconds > thruvex::PHASE_SECONDS || rate < 0) return 2;

  int sink = socket(AF_INET, SOCK_DGRAM, 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  if (sink < 0 || sender < 0) return std::perror("socket()"), 1;
  const int big = 4 << 20;
  (void)setsockopt(sink, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval wake{0, 100000};
  (void)setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  sockaddr_in to = thruvex::MakeAddress(inet_addr("127.0.0.1"), 0);
  if (bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return std::perror("bind()"), 1;
  socklen_t length = sizeof to;
  (void)getsockname(sink, reinterpret_cast<sockaddr*>(&to), &length);
  if (connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return std::perror("connect()"), 1;
  thruvex::ApplyBufferSizes(sender);
  thruvex::udpsocket.store(sender);
  pthread_t drain;
  if (pthread_create(&drain, nullptr, Drain, &sink) != 0) return 1;

  thruvex::nRate = rate;
  // A phase of `seconds`: the alarm's second shortened to match.
  thruvex::nMillisPerSecond.store(1000 * seconds / thruvex::PHASE_SECONDS);
  if (!thruvex::StartAlarmService()) return 1;
  static unsigned char buffer[65536];
  thruvex::ErrorOnce reported;
  thruvex::PhaseAlarm alarm;
  alarm.StartAlarm(thruvex::PHASE_SECONDS);
  timeval start;
  thruvex::StartTimer(start);
  const double cpu_before = ThreadCpu();
  const thruvex::DatagramPhase phase = thruvex::SendTimedDatagrams(buffer, size, nullptr, true, reported, alarm);
  const double cpu = ThreadCpu() - cpu_before;
  const double elapsed = thruvex::ElapsedUnitsFine(start, thruvex::MonotonicNow(), thruvex::kTimerScale) / 1024.0;
  stop.store(true);
  pthread_join(drain, nullptr);
  const double bps = phase.bytes * 8.0 / elapsed;
  const double gib = phase.bytes / 1073741824.0;
  char error[32] = "";
  if (rate > 0) std::snprintf(error, sizeof error, "%.3f", (bps / rate - 1) * 100);
  std::printf("%lld,%u,%.4f,%lld,%.0f,%.4f,%.4f,%s\n", static_cast<long long>(rate), size, elapsed,
              static_cast<long long>(phase.bytes), bps, cpu, gib > 0 ? cpu / gib : 0.0, error);
  return 0;
}
