// Block loops: the timed TCP send loop, the TCP receive loop up to the marked
// block, one datagram block, the datagram batches of -g, and the connection
// of a UDP send phase. One system call per step and one flag test per block
// (per batch with -g); no allocation, copying, clock reading or output on
// the way.
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "thruvex.h"

namespace thruvex {

PhaseResult SendTimedBlocks(int sock, unsigned char* buffer, uint32_t size, const PhaseAlarm& alarm) {
  buffer[0] = 0;
  int64_t bytes = 0;
  while (!alarm.TimeOver()) {
    uint32_t done = 0;
    while (done < size) {
      const ssize_t sent = send(sock, buffer + done, size - done, 0);
      if (sent >= 0) {
        done += static_cast<uint32_t>(sent);
        if (done == size || !StalledAfterShortSend(sock)) continue;
        errno = ETIMEDOUT;
      } else if (errno == EINTR) {
        continue;
      }
      const bool silent = TimedOut(errno) || errno == ETIMEDOUT;
      ReportError(printed::kSendCall);
      // The abandoned block counts in full; failing again for every block
      // until the alarm would measure nothing.
      return {bytes + size, silent ? PhaseEnd::kSilent : PhaseEnd::kFailed};
    }
    bytes += size;
  }
  return {bytes, PhaseEnd::kComplete};
}

PhaseResult ReceiveBlocks(int sock, unsigned char* buffer, uint32_t size, const PhaseAlarm& bound) {
  int64_t bytes = 0;
  for (;;) {
    uint32_t done = 0;
    while (done < size) {
      const ssize_t got = recv(sock, buffer + done, size - done, 0);
      if (got > 0) {
        done += static_cast<uint32_t>(got);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      bytes += size;  // a block that ended early counts in full
      // Past its bound the phase was cut off: the peer kept it going too long.
      if (bound.TimeOver())
        errno = ETIMEDOUT;
      else if (got == 0)
        return {bytes, PhaseEnd::kClosed};
      const bool silent = TimedOut(errno) || errno == ETIMEDOUT;
      ReportError(printed::kRecvCall);
      return {bytes, silent ? PhaseEnd::kSilent : PhaseEnd::kFailed};
    }
    bytes += size;
    // Only byte 0 of a complete block is examined.
    if (buffer[0] != 0) return {bytes, PhaseEnd::kComplete};
  }
}

bool ErrorOnce::First(int err) {
  for (int i = 0; i < count_; ++i) {
    if (seen_[i] == err) return false;
  }
  if (count_ == kCapacity) return false;
  seen_[count_++] = err;
  return true;
}

int64_t SendDatagramBlock(const unsigned char* buffer, uint32_t size, const sockaddr_in* to, bool retry_nobufs,
                          ErrorOnce& reported) {
  const int fd = udpsocket.load(std::memory_order_relaxed);
  const auto* address = reinterpret_cast<const sockaddr*>(to);
  const socklen_t address_length = to != nullptr ? sizeof *to : 0;
  int64_t left = size;
  while (left > 0) {
    const ssize_t sent = sendto(fd, buffer + (size - left), static_cast<size_t>(left), 0, address, address_length);
    if (sent >= 0) {
      left -= sent;
      continue;
    }
    if (errno == EINTR || (retry_nobufs && errno == ENOBUFS)) continue;
    if (reported.First(errno)) std::perror(printed::kSendtoCall);
    break;
  }
  return size - left;
}

namespace {

// Where the system refused segmentation: the error and the smallest block
// size refused (0 when the refusal holds for every size); an error of 0
// while it has refused none.
std::atomic<int> refusedError{0};
std::atomic<uint32_t> refusedFrom{UINT32_MAX};
std::atomic<bool> refusalNoted{false};

#if defined(__linux__) && defined(UDP_SEGMENT)
constexpr bool kSegmentation = true;
// The segment size for every send on fd, 0 for none.
int SetSegmentSize(int fd, uint32_t size) {
  const int value = static_cast<int>(size);
  return setsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, sizeof value);
}
#else
constexpr bool kSegmentation = false;
int SetSegmentSize(int, uint32_t) {
  errno = ENOPROTOOPT;
  return -1;
}
#endif

// Refusals of segmentation: a system without it (ENOPROTOOPT), a path that
// cannot take it (EIO), or segments larger than the path's MTU, which a
// datagram of its own could pass in fragments (EMSGSIZE, EINVAL before
// Linux 6.x). Only batches of two or more datagrams, each at most half the
// largest payload, are ever segmented, so EMSGSIZE means the segments.
bool Refusal(int err) { return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EMSGSIZE; }
bool SizeRefusal(int err) { return err == EINVAL || err == EMSGSIZE; }

}  // namespace

uint32_t DatagramBatch::CountFor(uint32_t size) {
  if (size == 0) return kMostDatagrams;
  const uint32_t fit = kLargestPayload / size;
  return fit < 1 ? 1 : fit > kMostDatagrams ? kMostDatagrams : fit;
}

DatagramBatch::DatagramBatch(const unsigned char* buffer, uint32_t size, const sockaddr_in* to)
    : fd_(udpsocket.load(std::memory_order_relaxed)), buffer_(buffer), size_(size), to_(to), count_(CountFor(size)) {
  // Every slot is the one block: the buffer is sent in place, never copied.
  auto* name = const_cast<sockaddr_in*>(to);
  const socklen_t name_length = to != nullptr ? sizeof *to : 0;
  for (uint32_t i = 0; i < count_; ++i) slots_[i] = {const_cast<unsigned char*>(buffer), size};
  whole_.msg_name = name;
  whole_.msg_namelen = name_length;
#if defined(__linux__)
  for (uint32_t i = 0; i < count_; ++i) {
    messages_[i] = {};
    messages_[i].msg_hdr.msg_name = name;
    messages_[i].msg_hdr.msg_namelen = name_length;
    messages_[i].msg_hdr.msg_iov = &slots_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
  mode_ = count_ > 1 ? Mode::kMessages : Mode::kSingle;
#endif
  if (!kSegmentation || count_ < 2 || size >= refusedFrom.load(std::memory_order_relaxed)) return;
  if (SetSegmentSize(fd_, size) == 0)
    mode_ = Mode::kSegments;
  else
    Refuse(errno);
}

DatagramBatch::~DatagramBatch() {
  if (mode_ == Mode::kSegments && SetSegmentSize(fd_, 0) < 0) std::perror(printed::kSegmentSizeCall);
}

void DatagramBatch::Refuse(int err) {
  // Not asked again for the rest of the run: for this size and larger ones
  // when the size was refused, otherwise for any.
  const uint32_t from = SizeRefusal(err) ? size_ : 0;
  if (from < refusedFrom.load(std::memory_order_relaxed)) {
    refusedFrom.store(from, std::memory_order_relaxed);
    refusedError.store(err, std::memory_order_relaxed);
  }
#if defined(__linux__)
  mode_ = count_ > 1 ? Mode::kMessages : Mode::kSingle;
#else
  mode_ = Mode::kSingle;
#endif
}

int64_t DatagramBatch::Send(bool retry_nobufs, ErrorOnce& reported) {
  int64_t bytes = 0;
  uint32_t done = 0;  // datagrams sent or abandoned
  while (done < count_) {
    const uint32_t left = count_ - done;
    if (mode_ == Mode::kSingle) {
      bytes += SendDatagramBlock(buffer_, size_, to_, retry_nobufs, reported);
      ++done;
      continue;
    }
    if (mode_ == Mode::kSegments) {
      whole_.msg_iov = &slots_[done];
      whole_.msg_iovlen = left;
      const ssize_t sent = sendmsg(fd_, &whole_, 0);
      if (sent >= 0) {
        bytes += sent;  // a datagram of segments goes whole or not at all
        break;
      }
      if (Refusal(errno)) {
        const int err = errno;
        (void)SetSegmentSize(fd_, 0);
        Refuse(err);
        continue;  // the same datagrams with the fallback
      }
    }
#if defined(__linux__)
    else {
      const int sent = sendmmsg(fd_, &messages_[done], left, 0);
      if (sent > 0) {
        for (int i = 0; i < sent; ++i) bytes += messages_[done + static_cast<uint32_t>(i)].msg_len;
        done += static_cast<uint32_t>(sent);
        continue;
      }
    }
#endif
    if (errno == EINTR || (retry_nobufs && errno == ENOBUFS)) continue;
    if (reported.First(errno)) std::perror(printed::kSendtoCall);
    ++done;  // the first datagram not sent is abandoned
  }
  return bytes;
}

void NoteRefusedSegments() {
  const int err = refusedError.load(std::memory_order_relaxed);
  if (err == 0 || refusalNoted.exchange(true, std::memory_order_relaxed)) return;
  SayNote(SegmentsRefusedLine(refusedFrom.load(std::memory_order_relaxed), err));
}

std::string SegmentsRefusedLine(uint32_t from, int err) {
  const std::string which = from == 0 ? "" : " of " + std::to_string(from) + " bytes and more";
  char line[256];
  std::snprintf(line, sizeof line, printed::kSegmentsRefusedLine, which.c_str(), std::strerror(err));
  return line;
}

namespace {

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

timespec MonotonicTimespec() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// The longest single sleep of a paced phase: a longer wait (a slow rate)
// is cut into sleeps of this length, so that the phase still ends when its
// alarm rises.
constexpr int64_t kLongestSleepNs = 10000000;

// Sleeps until `deadline` (monotonic nanoseconds), unless `now` is past it
// already; false when the alarm rose meanwhile.
bool SleepUntil(int64_t deadline, int64_t now, const PhaseAlarm& alarm) {
  while (now < deadline) {
    const int64_t until = deadline - now > kLongestSleepNs ? now + kLongestSleepNs : deadline;
#if defined(__APPLE__)
    const int64_t wait = until - now;
    timespec t{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    (void)nanosleep(&t, nullptr);  // an interrupted sleep only wakes early
#else
    timespec t{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);  // EINTR only wakes early
#endif
    if (alarm.TimeOver()) return false;
    if (until == deadline) return true;
    now = Nanoseconds(MonotonicTimespec());
  }
  return true;
}

// The paced loop: bursts of plan.blocks blocks (whole batches with -g) on
// the schedule of PlanPacing, one clock reading per burst. A sender behind
// its schedule sends the next burst at once.
DatagramPhase SendPacedDatagrams(const unsigned char* buffer, uint32_t size, const sockaddr_in* to, bool retry_nobufs,
                                 ErrorOnce& reported, const PhaseAlarm& alarm) {
  DatagramPhase phase{0, 0};
  const int64_t start = Nanoseconds(MonotonicTimespec());
  int64_t burst = 0;
  if (bBatch == 0) {
    const PacingPlan plan = PlanPacing(nRate, size, 1, kSleepGranularityNs);
    while (!alarm.TimeOver()) {
      for (uint32_t i = 0; i < plan.blocks; ++i) {
        phase.bytes += SendDatagramBlock(buffer, size, to, retry_nobufs, reported);
        ++phase.blocks;
        if (alarm.TimeOver()) return phase;
      }
      ++burst;
      if (!SleepUntil(start + BurstDeadline(plan, burst), Nanoseconds(MonotonicTimespec()), alarm)) break;
    }
    return phase;
  }
  DatagramBatch batch(buffer, size, to);
  const PacingPlan plan = PlanPacing(nRate, size, batch.count(), kSleepGranularityNs);
  while (!alarm.TimeOver()) {
    phase.bytes += batch.Send(retry_nobufs, reported);
    phase.blocks += batch.count();
    if (alarm.TimeOver()) break;
    ++burst;
    if (!SleepUntil(start + BurstDeadline(plan, burst), Nanoseconds(MonotonicTimespec()), alarm)) break;
  }
  return phase;
}

}  // namespace

void NotePacing(const std::string& phase, int64_t bytes, long elapsed) {
  if (nRate == 0) return;
  const double reached = PacingShortfall(nRate, bytes, elapsed);
  if (reached >= 0) WriteNote(phase, ShortfallBody(reached, nRate));
}

DatagramPhase SendTimedDatagrams(const unsigned char* buffer, uint32_t size, const sockaddr_in* to, bool retry_nobufs,
                                 ErrorOnce& reported, const PhaseAlarm& alarm) {
  if (nRate != 0) return SendPacedDatagrams(buffer, size, to, retry_nobufs, reported, alarm);
  DatagramPhase phase{0, 0};
  if (bBatch == 0) {
    while (!alarm.TimeOver()) {
      phase.bytes += SendDatagramBlock(buffer, size, to, retry_nobufs, reported);
      ++phase.blocks;
    }
    return phase;
  }
  DatagramBatch batch(buffer, size, to);
  while (!alarm.TimeOver()) {
    phase.bytes += batch.Send(retry_nobufs, reported);
    phase.blocks += batch.count();
  }
  return phase;
}

PhaseConnection::PhaseConnection(int fd, const sockaddr_in& to) : to_(to) {
  // A refusal left over from an earlier phase is none of this one's.
  bPeerRefused.store(false, std::memory_order_relaxed);
#if !defined(__linux__)
  // BSD systems unbind the local address when they dissolve the connection:
  // a socket bound to one address (-h) would be left on all of them.
  if (addr_local != 0) return;
#endif
  // The socket is connected and dissolved through a descriptor of its own,
  // so that the receiver's descriptor is never the subject of a connect()
  // while the receiver waits on it: ThreadSanitizer takes a connect() as a
  // new opening of its descriptor.
  own_.reset(dup(fd));
  if (!own_.valid()) {
    std::perror(printed::kDupCall);
    return;
  }
  if (connect(own_.get(), reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0)
    connected_ = true;
  else
    std::perror(printed::kConnectCall);
}

PhaseConnection::~PhaseConnection() {
  if (!connected_) return;
  sockaddr_in none{};
  none.sin_family = AF_UNSPEC;
  // BSD systems dissolve the connection and then refuse the address family.
  if (connect(own_.get(), reinterpret_cast<const sockaddr*>(&none), sizeof none) < 0 && errno != EAFNOSUPPORT)
    std::perror(printed::kConnectCall);
}

void PhaseConnection::Refusals(ErrorOnce& reported) const {
  if (!connected_ || !bPeerRefused.exchange(false, std::memory_order_relaxed)) return;
  if (!reported.First(ECONNREFUSED)) return;
  errno = ECONNREFUSED;
  std::perror(printed::kSendtoCall);
}

}  // namespace thruvex
