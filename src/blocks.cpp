// Block loops: the timed TCP send loop, the TCP receive loop up to the marked
// block, and one datagram block. One system call per step and one flag test
// per block; no allocation, copying, clock reading or output on the way.
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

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
      ReportError("send()");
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
      ReportError("recv()");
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
    if (reported.First(errno)) std::perror("sendto()");
    break;
  }
  return size - left;
}

PhaseConnection::PhaseConnection(int fd, const sockaddr_in& to) : fd_(fd), to_(to) {
  // A refusal left over from an earlier phase is none of this one's.
  bPeerRefused.store(false, std::memory_order_relaxed);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0)
    connected_ = true;
  else
    std::perror("connect()");
}

PhaseConnection::~PhaseConnection() {
  if (!connected_) return;
  sockaddr_in none{};
  none.sin_family = AF_UNSPEC;
  // BSD systems dissolve the connection and then refuse the address family.
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&none), sizeof none) < 0 && errno != EAFNOSUPPORT)
    std::perror("connect()");
}

void PhaseConnection::Refusals(ErrorOnce& reported) const {
  if (!connected_ || !bPeerRefused.exchange(false, std::memory_order_relaxed)) return;
  if (!reported.First(ECONNREFUSED)) return;
  errno = ECONNREFUSED;
  std::perror("sendto()");
}

}  // namespace thruvex
