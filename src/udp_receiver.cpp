// UDP datagram receiver: owns the program's one UDP socket on nAuxPort and
// counts every datagram that arrives on it, whoever sent it.
#include <sys/socket.h>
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

}  // namespace

void* UDP_Receiver(void*) {
  Buffer buffer(InitBuffer(BUFFER_SIZE));
  if (!buffer) return Fail("malloc()");
  Socket sock(socket(AF_INET, SOCK_DGRAM, 0));
  if (!sock.valid()) return Fail("socket(DGRAM)");
  ApplyBufferSizes(sock.get());
  const sockaddr_in local = MakeAddress(addr_local, nAuxPort);
  if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) return Fail("bind(DGRAM)");

  // Only a bound socket is ever published, so no sender can use a closed one.
  udpsocket.store(sock.get(), std::memory_order_relaxed);
  udpd.store(kReceiverReady, std::memory_order_release);
  udpd.notify_all();

  for (;;) {
    sockaddr_in from;
    socklen_t from_length = sizeof from;
    const ssize_t got =
        recvfrom(sock.get(), buffer.get(), BUFFER_SIZE, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      // A refusal belongs to the send phase on this socket, which reports it.
      if (errno == ECONNREFUSED)
        bPeerRefused.store(true, std::memory_order_relaxed);
      else if (errno != EINTR)
        std::perror("recvfrom()");
      continue;
    }
    if (got == 0) continue;  // an empty datagram counts for nothing
    nUDPCount.fetch_add(1, std::memory_order_relaxed);
    nUDPData.fetch_add(got, std::memory_order_relaxed);
  }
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
