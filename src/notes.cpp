// Phase notes: what held a phase back, read from the socket at the phase's
// ends (TCP_INFO, the receive and send queues, the UDP socket's drop count),
// judged by pure functions, and said in one line on standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#ifdef __linux__
#include <linux/sockios.h>
#endif

#include "thruvex.h"

namespace thruvex {
namespace {

#ifdef __linux__
// The kernel's struct tcp_info up to tcpi_snd_wnd, laid out as the kernel
// writes it (the same on 32 and 64 bits: every 64-bit field falls on a
// multiple of 8). Older kernels write less of it; the length they return
// tells which fields are there, so the C library's header, which may be
// older still, is not relied on.
struct RawTcpInfo {
  uint8_t state, ca_state, retransmits, probes, backoff, options, wscale, flags;
  uint32_t rto, ato, snd_mss, rcv_mss;
  uint32_t unacked, sacked, lost, retrans, fackets;
  uint32_t last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
  uint32_t pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
  uint32_t rcv_rtt, rcv_space, total_retrans;
  uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  uint64_t delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
  uint32_t delivered, delivered_ce;
  uint64_t bytes_sent, bytes_retrans;
  uint32_t dsack_dups, reord_seen, rcv_ooopack, snd_wnd;
};
static_assert(offsetof(RawTcpInfo, total_retrans) == 100);
static_assert(offsetof(RawTcpInfo, min_rtt) == 148);
static_assert(offsetof(RawTcpInfo, busy_time) == 168);
static_assert(offsetof(RawTcpInfo, sndbuf_limited) == 184);
static_assert(offsetof(RawTcpInfo, snd_wnd) == 228);

constexpr size_t EndOf(size_t offset, size_t size) { return offset + size; }
#endif

// Shares of a phase that decide a note.
constexpr double kHeldShare = 0.5;           // of the busy time, held by a window
constexpr double kSenderNearBound = 0.5;     // of the window's bound, reached by the sender
constexpr double kReceiverNearBound = 0.75;  // the same, seen by the receiver alone
// Of the phase, held by a closed window. A receiver that takes data slowly
// (one short of CPU, or one that reads a byte at a time on a busy machine)
// holds the window much of the time too, and may stall for a second now and
// then; one that takes nothing holds it all the phase.
constexpr double kIdleShare = 0.9;
constexpr uint32_t kStalledMs = 1000;  // nothing sent for this long at the end
// Retransmission timeouts in a row at the end of a phase that show a receiver
// taking nothing; a lossy path with a live receiver recovers after one.
constexpr uint8_t kIdleBackoffs = 2;

// How long the sender has waited on retransmission timeouts in a row: the
// ones that ran out (the timeout doubles with each) and the current one so
// far.
double RetransmissionWaitUs(const TcpSample& s) {
  if (s.backoff == 0 || s.rto_us == 0) return 0;
  const double runs = static_cast<double>(s.rto_us) * (1.0 - std::ldexp(1.0, -std::min<int>(s.backoff, 30)));
  return runs + 1000.0 * s.last_data_sent_ms;
}

double RoundTripUs(const TcpSample& s) { return s.min_rtt_us != 0 ? s.min_rtt_us : s.rtt_us; }

uint64_t Grown(uint64_t start, uint64_t end) { return end > start ? end - start : 0; }

Verdict WindowVerdict(double window, double rtt_us, double phase_s) {
  Verdict v;
  v.held = Held::kWindow;
  v.window_bytes = window;
  v.rtt_ms = rtt_us / 1000.0;
  v.bound_bps = window * 8.0 / (rtt_us / 1e6);
  v.phase_s = phase_s;
  v.advice = WindowAdvice(v.rtt_ms, window);
  return v;
}

int64_t PowerOfTwoAtLeast(double need) {
  int64_t p = 65536;
  while (static_cast<double>(p) < need && p < kLargestBufSize) p *= 2;
  return std::min<int64_t>(p, kLargestBufSize);
}

}  // namespace

TcpSample ReadTcpSample([[maybe_unused]] int fd) {
  TcpSample s;
#ifdef __linux__
  RawTcpInfo raw{};
  socklen_t length = sizeof raw;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &raw, &length) < 0) return s;
  if (length < EndOf(offsetof(RawTcpInfo, total_retrans), 4)) return s;
  s.valid = true;
  s.rtt_us = raw.rtt;
  s.snd_cwnd = raw.snd_cwnd;
  s.snd_mss = raw.snd_mss;
  s.unacked = raw.unacked;
  s.rcv_ssthresh = raw.rcv_ssthresh;
  s.last_data_sent_ms = raw.last_data_sent;
  s.last_data_recv_ms = raw.last_data_recv;
  s.rto_us = raw.rto;
  s.backoff = raw.backoff;
  if (length >= EndOf(offsetof(RawTcpInfo, min_rtt), 4)) s.min_rtt_us = raw.min_rtt;
  if (length >= EndOf(offsetof(RawTcpInfo, sndbuf_limited), 8)) {
    s.chrono = true;
    s.busy_us = raw.busy_time;
    s.rwnd_limited_us = raw.rwnd_limited;
    s.sndbuf_limited_us = raw.sndbuf_limited;
  }
  if (length >= EndOf(offsetof(RawTcpInfo, snd_wnd), 4)) {
    s.has_snd_wnd = true;
    s.snd_wnd = raw.snd_wnd;
  }
#endif
  return s;
}

int64_t QueuedBytes(int fd) {
  int queued = 0;
  if (ioctl(fd, FIONREAD, &queued) < 0) return -1;
  return queued;
}

Verdict JudgeSending(const TcpSample& start, const TcpSample& end, int64_t bytes, double elapsed_units) {
  Verdict v;
  v.phase_s = elapsed_units / kTimerScale;
  if (!start.valid || !end.valid || !start.chrono || !end.chrono || elapsed_units <= 0) return v;
  const double busy = static_cast<double>(Grown(start.busy_us, end.busy_us));
  const double rwnd = static_cast<double>(Grown(start.rwnd_limited_us, end.rwnd_limited_us));
  const double sndbuf = static_cast<double>(Grown(start.sndbuf_limited_us, end.sndbuf_limited_us));
  const double phase_us = v.phase_s * 1e6;

  // The receiver's window held the sender for most of the phase, and once
  // for a second at least: it was shut still at the end, or a block waited
  // that long past the planned end. The receiver was not taking data at all.
  const bool stalled = end.last_data_sent_ms >= kStalledMs || phase_us >= (PHASE_SECONDS + 1) * 1e6;
  if (rwnd >= kIdleShare * phase_us && stalled) {
    v.held = Held::kReceiverIdle;
    v.idle_s = std::min(rwnd / 1e6, v.phase_s);
    return v;
  }
  // A receiver whose buffer holds the whole wait never closes its window:
  // it drops what it has no room for, and the sender retransmits on
  // timeouts that double each time nothing gets through. Timeouts in a row
  // that add up to most of the phase mean that it took nothing. A window
  // shut most of the phase backs off too, with the probes of a slow reader
  // that does take data: that is the first rule's case, not this one.
  const double waited = RetransmissionWaitUs(end);
  if (end.backoff >= kIdleBackoffs && rwnd < kHeldShare * phase_us && rwnd + waited >= kHeldShare * phase_us) {
    v.held = Held::kReceiverIdle;
    v.idle_s = std::min((rwnd + waited) / 1e6, v.phase_s);
    return v;
  }
  // A send that waited a second or more past the planned end while the
  // window was open most of the time (a slow reader holds it shut): the
  // retransmissions had timed out until the receiver took data again, and
  // the timeouts are over by the end. It took nothing for at least the time
  // past the planned end.
  if (phase_us >= (PHASE_SECONDS + 1) * 1e6 && rwnd + sndbuf < kHeldShare * busy) {
    v.held = Held::kReceiverIdle;
    v.idle_s = std::min(std::max(rwnd / 1e6, v.phase_s - PHASE_SECONDS), v.phase_s);
    return v;
  }

  // Held by a window most of the time it had data to send, and moving about
  // as much as that window carries over the path's own round trip. A queue
  // that builds up on a slower link also holds the window full, but then the
  // rate stays far below what the window would carry without the queue.
  const double rtt = RoundTripUs(end);
  if (busy <= 0 || rtt <= 0 || rwnd + sndbuf < kHeldShare * busy) return v;
  double window = 0;
  if (rwnd >= sndbuf && end.has_snd_wnd && end.snd_wnd > 0)
    window = end.snd_wnd;  // the receiver's window
  else
    window = static_cast<double>(end.unacked) * end.snd_mss;  // what the send buffer kept in flight
  if (window <= 0) window = static_cast<double>(end.snd_cwnd) * end.snd_mss;
  if (window <= 0) return v;
  const Verdict w = WindowVerdict(window, rtt, v.phase_s);
  const double rate = static_cast<double>(bytes) * 8.0 / v.phase_s;
  if (rate < kSenderNearBound * w.bound_bps) return v;
  return w;
}

Verdict JudgeReceiving(const TcpSample& end, int64_t bytes, double elapsed_units) {
  Verdict v;
  v.phase_s = elapsed_units / kTimerScale;
  if (!end.valid || elapsed_units <= 0) return v;
  const double rtt = RoundTripUs(end);
  const double window = end.rcv_ssthresh;
  if (rtt <= 0 || window <= 0) return v;
  const Verdict w = WindowVerdict(window, rtt, v.phase_s);
  const double rate = static_cast<double>(bytes) * 8.0 / v.phase_s;
  if (rate < kReceiverNearBound * w.bound_bps) return v;
  return w;
}

bool QueuedPhase(const TcpSample& at_start, int64_t queued, double elapsed_units, int64_t bytes) {
  // Data waited in the socket and nothing had come for a second: the client
  // had been held, by this end's closed window or by the drops of a full
  // buffer, while it was not served.
  if (queued <= 0 || !at_start.valid || at_start.last_data_recv_ms < kStalledMs) return false;
  return elapsed_units < kTimerScale || queued >= bytes - queued;
}

std::string RateText(double bits_per_second) {
  static const char* const kUnits[] = {" kbit/s", " Mbit/s", " Gbit/s"};
  int unit = bits_per_second < 1e6 ? 0 : bits_per_second < 1e9 ? 1 : 2;
  char text[48];
  for (;;) {
    const double value = bits_per_second / (unit == 0 ? 1e3 : unit == 1 ? 1e6 : 1e9);
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    // 999.7 rounds to 1000: that is the next unit's 1.
    if (unit < 2 && std::strtod(text, nullptr) >= 1000) {
      ++unit;
      continue;
    }
    break;
  }
  std::string s = text;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s + kUnits[unit];
}

int64_t WindowAdvice(double rtt_ms, double window_bytes) {
  constexpr double kGigabitBytesPerSecond = 125e6;
  return PowerOfTwoAtLeast(std::max(kGigabitBytesPerSecond * rtt_ms / 1000.0, 2.0 * window_bytes));
}

int64_t QueueAdvice(int64_t receive_buffer) {
  return PowerOfTwoAtLeast(std::max(4.0 * 1048576, 4.0 * static_cast<double>(receive_buffer)));
}

std::string VerdictBody(const Verdict& v, bool client) {
  char text[256];
  switch (v.held) {
    case Held::kWindow:
      std::snprintf(text, sizeof text, printed::kWindowNote,
                    static_cast<long long>(std::llround(v.window_bytes / 1024.0)), v.rtt_ms,
                    RateText(v.bound_bps).c_str(), BufSizeText(v.advice).c_str());
      return text;
    case Held::kReceiverIdle:
      if (client)
        std::snprintf(text, sizeof text, printed::kServerIdleNote, v.idle_s, v.phase_s);
      else
        std::snprintf(text, sizeof text, printed::kClientIdleNote, v.idle_s, v.phase_s);
      return text;
    case Held::kNothing: break;
  }
  return {};
}

std::string QueuedBody() { return printed::kQueuedNote; }

std::string NoDataBody(int silent_seconds) {
  if (silent_seconds <= 0) return printed::kNoDataClosedNote;
  char text[128];
  std::snprintf(text, sizeof text, printed::kNoDataSilentNote, silent_seconds);
  return text;
}

std::string ClosingBlockOnlyBody() { return printed::kClosingBlockOnlyNote; }

std::string CutShortBody() { return printed::kCutShortNote; }

std::string NoDatagramBody(uint32_t sent) {
  char text[128];
  std::snprintf(text, sizeof text, printed::kNoDatagramNote, sent);
  return text;
}

std::string NoReportBody() { return printed::kNoReportNote; }

std::string LostNotesLine(unsigned long lost) {
  if (lost == 1) return printed::kLostNoteLine;
  char text[128];
  std::snprintf(text, sizeof text, printed::kLostNotesLine, lost);
  return text;
}

std::string DropBody(int64_t dropped, int64_t lost, bool client, int64_t advice) {
  char text[256];
  const std::string w = BufSizeText(advice);
  if (client) {
    const int64_t d = std::min(dropped, std::max<int64_t>(lost, 0));
    if (d <= 0) return {};
    std::snprintf(text, sizeof text, printed::kClientDropsNote, static_cast<long long>(d), static_cast<long long>(lost),
                  static_cast<long long>(lost - d), w.c_str());
    return text;
  }
  if (dropped <= 0) return {};
  std::snprintf(text, sizeof text, printed::kServerDropsNote, static_cast<long long>(dropped), w.c_str());
  return text;
}

bool DropsShow(int64_t dropped, int64_t lost, bool client, int64_t datagrams) {
  const int64_t d = client ? std::min(dropped, std::max<int64_t>(lost, 0)) : dropped;
  // A handful among millions moves no printed percentage: the note would
  // speak where the figures show nothing wrong.
  return d > 0 && d * 100 >= std::max<int64_t>(datagrams, 0);
}

namespace {

// The line of /proc/net/udp that describes socket `fd`: its receive queue
// in bytes and its drops; false when it cannot be read.
bool ReadUdpSocketLine([[maybe_unused]] int fd, [[maybe_unused]] int64_t& queued, [[maybe_unused]] int64_t& drops) {
#ifdef __linux__
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) < 0) return false;
  // The process's own view first: a sandbox that shows only the processes
  // (systemd's ProcSubset=pid) hides /proc/net but keeps /proc/self/net.
  std::FILE* f = std::fopen("/proc/self/net/udp", "r");
  if (f == nullptr) f = std::fopen("/proc/net/udp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  bool header = true;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:tm retrnsmt uid timeout inode ref pointer drops
    unsigned long long rx = 0, inode = 0, count = 0;
    if (std::sscanf(line, "%*s %*s %*s %*s %*x:%llx %*s %*s %*s %*s %llu %*s %*s %llu", &rx, &inode, &count) == 3 &&
        inode == static_cast<unsigned long long>(st.st_ino)) {
      queued = static_cast<int64_t>(rx);
      drops = static_cast<int64_t>(count);
      found = true;
    }
  }
  std::fclose(f);
  return found;
#else
  return false;
#endif
}

}  // namespace

int64_t UdpDropCount(int fd) {
  int64_t queued = 0, drops = 0;
  return ReadUdpSocketLine(fd, queued, drops) ? drops : -1;
}

int64_t UdpQueuedBytes(int fd) {
  int64_t queued = 0, drops = 0;
  return ReadUdpSocketLine(fd, queued, drops) ? queued : -1;
}

int64_t ReceiveBufferSize(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &length) < 0) return 0;
#ifdef __linux__
  return value / 2;  // Linux counts its own overhead in twice the size asked
#else
  return value;
#endif
}

void WriteNote(const std::string& phase, const std::string& body) {
  if (body.empty()) return;
  SayNote(NoteLine(phase, body));
}

std::string NoteLine(const std::string& phase, const std::string& body) {
  return printed::kNotePrefix + phase + ": " + body + "\n";
}

std::string ClientPhase(const char* direction, int32_t size) {
  const Label label = PacketSize(size);
  const char* text = label.text;
  while (*text == ' ') ++text;
  return std::string(direction) + " " + text;
}

std::string ServerPhase(const char* direction, uint32_t size, const sockaddr_in& peer) {
  const Label label = PacketSize(static_cast<int32_t>(size));
  const char* text = label.text;
  while (*text == ' ') ++text;
  char address[INET_ADDRSTRLEN] = "0.0.0.0";
  (void)inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  const bool sending = std::strcmp(direction, printed::kServerSendingPhase) == 0;
  return std::string(direction) + " " + text + (sending ? printed::kSendingTo : printed::kReceivingFrom) + address;
}

bool WaitUntilSent([[maybe_unused]] int fd) {
#ifdef __linux__
  constexpr int kLookMs = 1;
  constexpr int kMostLooks = PHASE_SECONDS * 1000 / kLookMs;
  constexpr int kStalledLooks = 1000 / kLookMs;
  int last = -1, still = 0;
  for (int look = 0; look < kMostLooks; ++look) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) < 0) return false;
    if (queued <= 0) return true;
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if (last < 0 || queued < last) {
      last = queued;
      still = 0;
    } else if (++still >= kStalledLooks) {
      return false;  // the peer takes nothing
    }
    timespec t{0, kLookMs * 1000000L};
    (void)nanosleep(&t, nullptr);
  }
#endif
  return false;
}

timeval SentTime(const timeval& drained, const TcpSample& s, const timeval& handed) {
  const timeval left = Earlier(drained, static_cast<int64_t>(RoundTripUs(s)));
  const bool before = left.tv_sec < handed.tv_sec || (left.tv_sec == handed.tv_sec && left.tv_usec < handed.tv_usec);
  return before ? handed : left;
}

}  // namespace thruvex
