// The bare loop of bench/run: the same send/recv/sendto/recvfrom calls that
// thruvex makes in its block loops, with the same socket options, without the
// program around them (not a ceiling: the program can be faster on a given
// run). One process is one end of one phase:
//
//   thruvex_bare tcp listen|connect send|recv ADDR PORT SIZE [SECONDS]
//   thruvex_bare udp send LOCAL PEER PORT SIZE SECONDS
//   thruvex_bare udp recv LOCAL PORT SECONDS
//
// A TCP sender sends SIZE-byte blocks for SECONDS and closes; a receiver
// receives until the peer closes. A UDP sender sends SIZE-byte datagrams for
// SECONDS; a UDP receiver counts datagrams until SIGINT (or SECONDS + 10 in
// all). Each prints one line: bytes=, blocks=, seconds=.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

volatile sig_atomic_t time_over = 0;
void OnAlarm(int) { time_over = 1; }

void Arm(int seconds) {
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);
  alarm(static_cast<unsigned>(seconds));
}

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void SetInt(int fd, int level, int name, int value) { (void)setsockopt(fd, level, name, &value, sizeof value); }
// BARE_SOCKBUF=0 leaves the system's buffer sizes (and their autotuning) in
// place and BARE_NODELAY=0 leaves Nagle's algorithm on, to show what the
// program's fixed socket options cost.
bool Enabled(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || std::strcmp(v, "0") != 0;
}

void Buffers(int fd) {
  if (!Enabled("BARE_SOCKBUF")) return;
  SetInt(fd, SOL_SOCKET, SO_RCVBUF, 131072);
  SetInt(fd, SOL_SOCKET, SO_SNDBUF, 131072);
}

sockaddr_in Address(const char* addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void Report(long long bytes, long long blocks, double seconds) {
  std::printf("bytes=%lld blocks=%lld seconds=%.6f\n", bytes, blocks, seconds);
}

// The data buffer comes from malloc, as thruvex's does. BARE_OFFSET=n puts it
// n bytes past a page boundary instead, to show what the alignment of the
// data costs the kernel's copies.
alignas(4096) unsigned char storage[65536 + 4096];
unsigned char* buffer = nullptr;
constexpr size_t kBufferSize = 65536;

int Tcp(bool listen_side, bool sending, const char* addr, int port, unsigned size, int seconds) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket()");
  Buffers(fd);
  if (Enabled("BARE_NODELAY")) SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);  // the client and the listening socket
  const sockaddr_in a = Address(addr, port);
  if (listen_side) {
    SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) Die("bind()");
    if (listen(fd, 2) < 0) Die("listen()");
    const int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) Die("accept()");
    Buffers(conn);
    close(fd);
    fd = conn;
  } else if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) {
    Die("connect()");
  }

  long long bytes = 0, blocks = 0;
  double start = Now();
  if (sending) {
    Arm(seconds);
    while (!time_over) {
      unsigned done = 0;
      while (done < size) {
        const ssize_t sent = send(fd, buffer + done, size - done, 0);
        if (sent < 0) {
          if (errno == EINTR) continue;
          Die("send()");
        }
        done += static_cast<unsigned>(sent);
      }
      bytes += size;
      ++blocks;
    }
  } else {
    for (;;) {
      const ssize_t got = recv(fd, buffer, size, 0);
      if (got > 0) {
        if (bytes == 0) start = Now();
        bytes += got;
        ++blocks;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) Die("recv()");
      break;
    }
  }
  const double elapsed = Now() - start;
  close(fd);
  Report(bytes, blocks, elapsed);
  return 0;
}

int UdpSend(const char* local, const char* peer, int port, unsigned size, int seconds) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("socket()");
  Buffers(fd);
  const sockaddr_in me = Address(local, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me) < 0) Die("bind()");
  const sockaddr_in to = Address(peer, port);
  // BARE_CONNECT=1: connect the socket and send without an address, as
  // iperf3 does, to show what the route lookup of each sendto costs.
  const bool connected = std::getenv("BARE_CONNECT") != nullptr;
  if (connected && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) Die("connect()");
  long long blocks = 0, failed = 0;
  Arm(seconds);
  const double start = Now();
  while (!time_over) {
    const ssize_t sent = connected ? send(fd, buffer, size, 0)
                                   : sendto(fd, buffer, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0 && errno != EINTR) ++failed;
    ++blocks;
  }
  const double elapsed = Now() - start;
  Report(blocks * size, blocks, elapsed);
  if (failed > 0) std::fprintf(stderr, "sendto() failed %lld times\n", failed);
  return 0;
}

int UdpRecv(const char* local, int port, int seconds) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("socket()");
  Buffers(fd);
  const sockaddr_in me = Address(local, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me) < 0) Die("bind()");
  // Ended by SIGINT (or by the alarm, as a bound): the handler interrupts recvfrom.
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);
  alarm(static_cast<unsigned>(seconds + 10));
  long long bytes = 0, blocks = 0;
  while (!time_over) {
    sockaddr_in from;
    socklen_t from_length = sizeof from;
    const ssize_t got = recvfrom(fd, buffer, kBufferSize, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      if (errno == EINTR) continue;
      Die("recvfrom()");
    }
    if (got == 0) continue;
    ++blocks;
    bytes += got;
  }
  Report(bytes, blocks, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const char* offset = std::getenv("BARE_OFFSET")) {
    buffer = storage + (std::atoi(offset) & 4095);
  } else {
    buffer = static_cast<unsigned char*>(std::malloc(kBufferSize));
    if (buffer == nullptr) Die("malloc()");
  }
  for (size_t i = 0; i < kBufferSize; ++i) buffer[i] = static_cast<unsigned char>(i * 131 + 7);
  buffer[0] = 0;
  const std::string proto = argc > 1 ? argv[1] : "";
  if (proto == "tcp" && (argc == 7 || argc == 8)) {
    const std::string side = argv[2], dir = argv[3];
    return Tcp(side == "listen", dir == "send", argv[4], std::atoi(argv[5]), static_cast<unsigned>(std::atoi(argv[6])),
               argc == 8 ? std::atoi(argv[7]) : 6);
  }
  if (proto == "udp" && argc == 8 && std::string(argv[2]) == "send")
    return UdpSend(argv[3], argv[4], std::atoi(argv[5]), static_cast<unsigned>(std::atoi(argv[6])), std::atoi(argv[7]));
  if (proto == "udp" && argc == 6 && std::string(argv[2]) == "recv")
    return UdpRecv(argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr,
               "usage: thruvex_bare tcp listen|connect send|recv ADDR PORT SIZE [SECONDS]\n"
               "       thruvex_bare udp send LOCAL PEER PORT SIZE SECONDS\n"
               "       thruvex_bare udp recv LOCAL PORT SECONDS\n");
  return 2;
}
