// UDP datagram receiver: owns the program's one UDP socket on nAuxPort and
// counts every datagram that arrives on it, whoever sent it.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "thruvex.h"

namespace thruvex {

std::atomic<int> udpsocket{-1};
std::atomic<int> udpd{kReceiverStarting};
std::atomic<unsigned long> nUDPCount{0};
std::atomic<int64_t> nUDPData{0};
std::atomic<bool> bPeerRefused{false};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<unsigned long>::is_always_lock_free);

namespace {

void* Fail(const char* what) {
  std::perror(what);
  udpd.store(kReceiverFailed, std::memory_order_release);
  udpd.notify_all();
  return nullptr;
}

// A failed receive call: a refusal is passed on to the send phase that
// caused it, an interruption is silent, anything else is reported.
void ReceiveFailed(int err) {
  if (err == ECONNREFUSED)
    bPeerRefused.store(true, std::memory_order_relaxed);
  else if (err != EINTR) {
    errno = err;
    std::perror(printed::kRecvfromCall);
  }
}

#if defined(__linux__)

// Up to this many datagrams per call. They all go into the one buffer, each
// over the one before: only their lengths are kept.
constexpr unsigned kReceiveBatch = 32;

// Each call takes in every datagram that is queued, up to a batch, and
// blocks only when none is (MSG_WAITFORONE): under load the receiver drains
// its queue rather than waking for each datagram.
[[noreturn]] void ReceiveLoop(int fd, unsigned char* buffer) {
  iovec slots[kReceiveBatch];
  mmsghdr messages[kReceiveBatch];
  for (unsigned i = 0; i < kReceiveBatch; ++i) {
    slots[i] = {buffer, BUFFER_SIZE};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int got = recvmmsg(fd, messages, kReceiveBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      ReceiveFailed(errno);
      continue;
    }
    unsigned long count = 0;
    int64_t bytes = 0;
    for (int i = 0; i < got; ++i) {
      // An empty datagram counts for nothing.
      if (messages[i].msg_len == 0) continue;
      ++count;
      bytes += messages[i].msg_len;
    }
    if (count == 0) continue;
    nUDPCount.fetch_add(count, std::memory_order_relaxed);
    nUDPData.fetch_add(bytes, std::memory_order_relaxed);
  }
}

#else

[[noreturn]] void ReceiveLoop(int fd, unsigned char* buffer) {
  for (;;) {
    sockaddr_in from;
    socklen_t from_length = sizeof from;
    const ssize_t got = recvfrom(fd, buffer, BUFFER_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      ReceiveFailed(errno);
      continue;
    }
    if (got == 0) continue;  // an empty datagram counts for nothing
    nUDPCount.fetch_add(1, std::memory_order_relaxed);
    nUDPData.fetch_add(got, std::memory_order_relaxed);
  }
}

#endif

}  // namespace

void* UDP_Receiver(void*) {
  Buffer buffer(InitBuffer(BUFFER_SIZE));
  if (!buffer) return Fail(printed::kMallocCall);
  Socket sock(socket(AF_INET, SOCK_DGRAM, 0));
  if (!sock.valid()) return Fail(printed::kSocketDgramCall);
  ApplyBufferSizes(sock.get());
  const sockaddr_in local = MakeAddress(addr_local, nAuxPort);
  if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
    return Fail(printed::kBindDgramCall);

  // Only a bound socket is ever published, so no sender can use a closed one.
  udpsocket.store(sock.get(), std::memory_order_relaxed);
  udpd.store(kReceiverReady, std::memory_order_release);
  udpd.notify_all();

  ReceiveLoop(sock.get(), buffer.get());
}

bool WaitForReceiver() {
  int state;
  while ((state = udpd.load(std::memory_order_acquire)) == kReceiverStarting) udpd.wait(state);
  return state == kReceiverReady;
}

int64_t LossPercent(int64_t sent, int64_t received) {
  if (sent == 0) return 0;
  return (sent - received) * 100 / sent;
}

}  // namespace thruvex
