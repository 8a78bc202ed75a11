// Sockets and connections: the socket conventions, the servers' listening
// loop, the clients' connection set-up and a client's control connection.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "thruvex.h"

namespace thruvex {
namespace {

void SetIntOption(int fd, int level, int name, int value) {
  // The results are not examined: a system that grants less is still usable.
  (void)setsockopt(fd, level, name, &value, sizeof value);
}

// How long a listening server waits for a client before it says so again.
constexpr int kListenWaitSeconds = 3600;
constexpr int kListenBacklog = 2;

void PauseMs(long ms) {
  timespec t{};
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) < 0 && errno == EINTR) {
  }
}

}  // namespace

AcceptBackoff::Step AcceptBackoff::Failed(int err) {
  if (err != failing_) {
    failing_ = err;
    pause_ms_ = kFirstPauseMs;
    return {true, pause_ms_};
  }
  pause_ms_ = std::min(pause_ms_ * 2, kLongestPauseMs);
  return {false, pause_ms_};
}

void Socket::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

sockaddr_in MakeAddress(in_addr_t addr, int32_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  return a;
}

namespace {

// A buffer size that -w asked for. Linux caps SO_RCVBUF and SO_SNDBUF at
// net.core.rmem_max and wmem_max (208 KiB on many systems), which would make
// -w useless for a long path unless the machine's limits were raised. -w is
// the operator's explicit request and is bounded by kLargestBufSize, so a
// process allowed to raise those limits (CAP_NET_ADMIN) gets the size with
// the FORCE variant; any other falls back to the capped option.
void AskBufferSize(int fd, int name, [[maybe_unused]] int force, int32_t size) {
#ifdef __linux__
  if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) == 0) return;
#endif
  SetIntOption(fd, SOL_SOCKET, name, size);
}

// What the socket really got, in the unit in which it was asked; Linux
// reports twice the size asked (it counts its own overhead in).
int64_t GrantedBufferSize(int fd, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, name, &value, &length) < 0) return -1;
#ifdef __linux__
  return value / 2;
#else
  return value;
#endif
}

std::atomic<bool> short_buffer_said{false};

// Says once per process when the system granted less than -w asked.
void CheckBufferSizes(int fd) {
  if (short_buffer_said.load(std::memory_order_relaxed)) return;
  const int64_t rcv = GrantedBufferSize(fd, SO_RCVBUF);
  const int64_t snd = GrantedBufferSize(fd, SO_SNDBUF);
  const bool short_rcv = rcv < nBufSize, short_snd = snd < nBufSize;
  if (!short_rcv && !short_snd) return;
  if (short_buffer_said.exchange(true)) return;
  std::fputs(ShortBufferLine(nBufSize, short_rcv ? rcv : -1, short_snd ? snd : -1).c_str(), stderr);
}

}  // namespace

std::string ShortBufferLine(int64_t asked, int64_t rcv, int64_t snd) {
  const bool short_rcv = rcv >= 0, short_snd = snd >= 0;
  std::string what;
  auto kib = [](int64_t v) { return std::to_string(v < 0 ? 0 : (v + 512) / 1024) + " KiB"; };
#ifdef __linux__
  const char* rcv_limit = " (net.core.rmem_max)";
  const char* snd_limit = " (net.core.wmem_max)";
#else
  const char* rcv_limit = "";
  const char* snd_limit = "";
#endif
  if (short_rcv) what = kib(rcv) + " for a receive buffer" + rcv_limit;
  if (short_rcv && short_snd) what += " and ";
  if (short_snd) what += kib(snd) + " for a send buffer" + snd_limit;
  char line[256];
  std::snprintf(line, sizeof line, printed::kShortBufferLine, BufSizeText(asked).c_str(), what.c_str());
  return line;
}

void ApplyBufferSizes(int fd) {
  if (!bBufSizeGiven) {
    SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, sobufsize);
    SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, sobufsize);
    return;
  }
  if (nBufSize == 0) return;  // the system's autotuning
#ifdef __linux__
  AskBufferSize(fd, SO_RCVBUF, SO_RCVBUFFORCE, nBufSize);
  AskBufferSize(fd, SO_SNDBUF, SO_SNDBUFFORCE, nBufSize);
#else
  AskBufferSize(fd, SO_RCVBUF, 0, nBufSize);
  AskBufferSize(fd, SO_SNDBUF, 0, nBufSize);
#endif
  CheckBufferSizes(fd);
}

bool ApplyTcpPacing(int fd) {
  if (nRate == 0) return true;
#if defined(SO_MAX_PACING_RATE)
  // Bytes per second; a system that takes only 32 bits is given the most
  // it takes.
  const uint64_t wide = static_cast<uint64_t>(nRate / 8);
  if (setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &wide, sizeof wide) == 0) return true;
  const uint32_t narrow = wide > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(wide);
  if (setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &narrow, sizeof narrow) == 0) return true;
  std::perror("setsockopt(SO_MAX_PACING_RATE)");
#else
  (void)fd;  // said once at the start
#endif
  return false;
}

void ApplyNoDelay(int fd) { SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

void ApplyPeerTimeouts(int fd, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

ServerEnd ListenLoop(const ListenerSpec& spec, const ServeFn& serve) {
  Socket listener(socket(AF_INET, SOCK_STREAM, 0));
  if (!listener.valid()) {
    std::perror(spec.socketText);
    return ServerEnd::kCannotListen;
  }
  ApplyBufferSizes(listener.get());
  if (spec.nodelay) ApplyNoDelay(listener.get());
  // A server restarted right after a stop binds over the old connections
  // that linger in TIME_WAIT; a second listener on the port is still refused.
  SetIntOption(listener.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  const sockaddr_in local = MakeAddress(addr_local, spec.port);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    std::perror(spec.bindText);
    return ServerEnd::kCannotListen;
  }
  if (listen(listener.get(), kListenBacklog) < 0) {
    std::perror(printed::kListenCall);
    return ServerEnd::kCannotListen;
  }

  AcceptBackoff backoff;
  bool announce = true;
  for (;;) {
    if (announce) Say("%s\n", spec.waitingLine);
    announce = true;
    fd_set readable;
    int ready;
    do {
      FD_ZERO(&readable);
      FD_SET(listener.get(), &readable);
      timeval limit{};
      limit.tv_sec = kListenWaitSeconds;
      ready = select(listener.get() + 1, &readable, nullptr, nullptr, &limit);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      std::perror(printed::kSelectCall);
      return ServerEnd::kStoppedListening;
    }
    if (ready == 0 || !FD_ISSET(listener.get(), &readable)) continue;

    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    Socket conn(accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length));
    if (!conn.valid()) {
      const AcceptBackoff::Step step = backoff.Failed(errno);
      if (step.report) std::perror(printed::kAcceptCall);
      // The same failure again: it has been reported, and so has the wait.
      announce = step.report;
      PauseMs(step.pause_ms);
      continue;
    }
    backoff.Succeeded();
    ApplyBufferSizes(conn.get());
    ApplyPeerTimeouts(conn.get(), kSilentClientSeconds);
    serve(conn.get(), peer);
    Say("\n%s\n", printed::kDone);
  }
}

Socket ConnectClient(const ClientSpec& spec) {
  Socket sock(socket(AF_INET, SOCK_STREAM, 0));
  if (!sock.valid()) {
    std::perror(printed::kSocketCall);
    return sock;
  }
  ApplyBufferSizes(sock.get());
  if (spec.nodelay) ApplyNoDelay(sock.get());
  ApplyPeerTimeouts(sock.get(), kSilentServerSeconds);
  const sockaddr_in local = MakeAddress(addr_local, 0);
  if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    std::perror(spec.bindText);
    return Socket();
  }
  const sockaddr_in server = MakeAddress(addr_server, spec.port);
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
    // A connect that ran into the send time limit is left "in progress".
    if (errno == EINPROGRESS) errno = ETIMEDOUT;
    ReportError(printed::kConnectCall);
    return Socket();
  }
  return sock;
}

bool ClientLink::Note(bool ok) {
  if (!ok && errno == ETIMEDOUT) silent_ = true;
  return ok;
}

bool ClientLink::Send(const ControlMsg& msg) {
  errno = 0;
  return Note(SendMsg(sock_.get(), msg));
}

bool ClientLink::Recv(ControlMsg& msg) {
  errno = 0;
  return Note(RecvMsg(sock_.get(), msg));
}

bool ClientLink::SendBlock(const unsigned char* data, size_t length) {
  errno = 0;
  return Note(send_data(sock_.get(), data, length, 0) == 0);
}

bool ClientLink::Close() {
  const bool sent = !silent_ && Send({CMD_DONE, 0});
  std::printf("%s\n", printed::kDone);
  sock_.reset();
  return sent;
}

}  // namespace thruvex
