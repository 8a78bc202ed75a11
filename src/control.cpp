// Control messages and connections: the 8-byte ControlMsg, its send and
// receive routines, the socket conventions, the servers' listening loop and
// the clients' connection set-up.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "thruvex.h"

namespace thruvex {
namespace {

void PutBigEndian(unsigned char* out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

uint32_t GetBigEndian(const unsigned char* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

void SetIntOption(int fd, int level, int name, int value) {
  // The results are not examined: a system that grants less is still usable.
  (void)setsockopt(fd, level, name, &value, sizeof value);
}

// After a blocking send that took only part of its data: true when the
// socket is still not writable, that is, the send ran out of time because the
// peer stopped reading. (The program handles no signal that could cut a send
// short, and a pending error makes the socket readable/writable at once.)
bool StalledAfterShortSend(int sock) {
  pollfd p{sock, POLLOUT, 0};
  return poll(&p, 1, 0) == 0;
}

// How long a listening server waits for a client before it says so again.
constexpr int kListenWaitSeconds = 3600;
constexpr int kListenBacklog = 2;

}  // namespace

void EncodeMsg(const ControlMsg& msg, unsigned char out[kControlMsgSize]) {
  PutBigEndian(out, msg.nCmd);
  PutBigEndian(out + 4, msg.nValue);
}

ControlMsg DecodeMsg(const unsigned char in[kControlMsgSize]) { return {GetBigEndian(in), GetBigEndian(in + 4)}; }

bool TimedOut(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

void ReportError(const char* what) {
  // A blocking socket that ran into its time limit says EAGAIN; what happened
  // is that the peer stayed silent, so say that.
  if (TimedOut(errno)) errno = ETIMEDOUT;
  std::perror(what);
}

int send_data(int sock, const void* data, size_t length, int flags) {
  const ssize_t sent = send(sock, data, length, flags);
  if (sent < 0) {
    ReportError("send()");
    return -1;
  }
  if (static_cast<size_t>(sent) == length) return 0;
  if (StalledAfterShortSend(sock)) {
    errno = ETIMEDOUT;
    ReportError("send()");
    return -1;
  }
  return 1;
}

int recv_data(int sock, void* buffer, size_t length, int flags) {
  const ssize_t got = recv(sock, buffer, length, flags);
  if (got < 0 && TimedOut(errno)) ReportError("recv()");
  return got >= 0 && static_cast<size_t>(got) == length ? 0 : 1;
}

bool SendMsg(int sock, const ControlMsg& msg) {
  unsigned char wire[kControlMsgSize];
  EncodeMsg(msg, wire);
  return send_data(sock, wire, sizeof wire, 0) == 0;
}

bool RecvMsg(int sock, ControlMsg& msg) {
  unsigned char wire[kControlMsgSize];
  if (recv_data(sock, wire, sizeof wire, 0) != 0) return false;
  msg = DecodeMsg(wire);
  return true;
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

void ApplyBufferSizes(int fd) {
  SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, sobufsize);
  SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, sobufsize);
}

void ApplyNoDelay(int fd) { SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

void ApplyPeerTimeouts(int fd) {
  timeval limit{};
  limit.tv_sec = kSilentPeerSeconds;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void ListenLoop(const ListenerSpec& spec, unsigned char* buffer, ServeFn serve) {
  Socket listener(socket(AF_INET, SOCK_STREAM, 0));
  if (!listener.valid()) {
    std::perror(spec.socketText);
    return;
  }
  ApplyBufferSizes(listener.get());
  if (spec.nodelay) ApplyNoDelay(listener.get());
  const sockaddr_in local = MakeAddress(addr_local, spec.port);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    std::perror(spec.bindText);
    return;
  }
  if (listen(listener.get(), kListenBacklog) < 0) {
    std::perror("listen()");
    return;
  }

  for (;;) {
    std::printf("%s\n", spec.waitingLine);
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
      std::perror("select()");
      return;
    }
    if (ready == 0 || !FD_ISSET(listener.get(), &readable)) continue;

    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    Socket conn(accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_length));
    if (!conn.valid()) continue;
    ApplyBufferSizes(conn.get());
    ApplyPeerTimeouts(conn.get());
    serve(conn.get(), peer, buffer);
    std::printf("\nDone.\n");
  }
}

Socket ConnectClient(const ClientSpec& spec) {
  Socket sock(socket(AF_INET, SOCK_STREAM, 0));
  if (!sock.valid()) {
    std::perror("socket()");
    return sock;
  }
  ApplyBufferSizes(sock.get());
  if (spec.nodelay) ApplyNoDelay(sock.get());
  ApplyPeerTimeouts(sock.get());
  const sockaddr_in local = MakeAddress(addr_local, 0);
  if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    std::perror(spec.bindText);
    return Socket();
  }
  const sockaddr_in server = MakeAddress(addr_server, spec.port);
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
    // A connect that ran into the send time limit is left "in progress".
    if (errno == EINPROGRESS) errno = ETIMEDOUT;
    ReportError("connect()");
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

void ClientLink::Close() {
  if (!silent_) (void)Send({CMD_DONE, 0});
  std::printf("Done.\n");
  sock_.reset();
}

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

PhaseResult ReceiveBlocks(int sock, unsigned char* buffer, uint32_t size) {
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
      if (got == 0) return {bytes, PhaseEnd::kClosed};
      const bool silent = TimedOut(errno);
      ReportError("recv()");
      return {bytes, silent ? PhaseEnd::kSilent : PhaseEnd::kFailed};
    }
    bytes += size;
    // Only byte 0 of a complete block is examined.
    if (buffer[0] != 0) return {bytes, PhaseEnd::kComplete};
  }
}

}  // namespace thruvex
