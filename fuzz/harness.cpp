// Fuzz harness support: set-up, the UDP receiver, client sizes and the feed.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace thruvex_fuzz {
namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// A UDP port on 127.0.0.1 that nothing is bound to at the moment.
int32_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("harness socket()");
  // Port 0 lets the kernel pick a free port; getsockname then reads the choice back into the same
  // address.
  sockaddr_in a = thruvex::MakeAddress(inet_addr("127.0.0.1"), 0);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    Die("harness bind()");
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

void SetUpOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) Die("harness /dev/null");
    close(null);
    std::signal(SIGPIPE, SIG_IGN);
    thruvex::nMillisPerSecond.store(1);
    if (!thruvex::StartAlarmService()) Die("harness alarm service");
  });
}

void StartReceiver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Address and port are stored before the thread is created, so the new thread sees both.
    thruvex::addr_local = inet_addr("127.0.0.1");
    thruvex::nAuxPort = FreeUdpPort();
    pthread_t tid;
    if (pthread_create(&tid, nullptr, thruvex::UDP_Receiver, nullptr) != 0) Die("harness pthread_create()");
    pthread_detach(tid);
    if (!thruvex::WaitForReceiver()) Die("harness UDP receiver");
  });
}

void ChooseClientSizes(uint8_t choice) {
  static constexpr int32_t kSizes[8] = {1, 2, 8, 1000, 1024, 8192, 32767, 65536};
  // Bits 0-2 pick the first size, bits 3-5 the second, and bit 6 says whether the second counts;
  // bit 7 is ignored. For 0x4A the indexes are 2 and 1, giving sizes 8 and 2 with ntSizes 2.
  thruvex::tSizes[0] = kSizes[choice & 7];
  thruvex::tSizes[1] = kSizes[(choice >> 3) & 7];
  thruvex::ntSizes = (choice & 0x40) != 0 ? 2 : 1;
}

Feed::Feed(const uint8_t* data, size_t size) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) Die("harness socketpair()");
  program_ = ends[0];
  harness_ = ends[1];
  // The thread holds the caller's pointer, not a copy, so the input must outlive this Feed.
  // Sending here would block the constructor once an input outgrew the socket buffer.
  writer_ = std::thread([fd = harness_, data, size] {
    size_t done = 0;
    while (done < size) {
      const ssize_t sent = send(fd, data + done, size - done, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;  // the program has closed its end
      done += static_cast<size_t>(sent);
    }
    // Only the write side closes: the program reads end of stream after the last byte, while the
    // drainer can still receive.
    shutdown(fd, SHUT_WR);
  });
  drainer_ = std::thread([fd = harness_] {
    static thread_local char sink[65536];
    for (;;) {
      const ssize_t got = recv(fd, sink, sizeof sink, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
    }
  });
}

Feed::~Feed() {
  // This close must precede the joins: it fails a blocked send and ends the drainer's recv. If the
  // end was taken, its new owner must have closed it by now, or the drainer's join waits. harness_
  // goes last because both threads use it.
  if (program_ >= 0) close(program_);
  writer_.join();
  drainer_.join();
  close(harness_);
}

thruvex::Socket Feed::TakeProgramEnd() {
  const int fd = program_;
  // Ownership moves to the returned Socket; -1 keeps the destructor from closing the descriptor a
  // second time.
  program_ = -1;
  return thruvex::Socket(fd);
}

}  // namespace thruvex_fuzz
