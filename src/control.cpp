// Control messages: the 8-byte ControlMsg, its coding, and the routines that
// send and receive one message (or one marked block) in a single call.
#include <poll.h>
#include <sys/socket.h>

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

bool StalledAfterShortSend(int sock) {
  // The program handles no signal that could cut a send short, and a pending
  // error makes the socket writable at once.
  pollfd p{sock, POLLOUT, 0};
  return poll(&p, 1, 0) == 0;
}

int send_data(int sock, const void* data, size_t length, int flags) {
  const ssize_t sent = send(sock, data, length, flags);
  if (sent < 0) {
    ReportError(printed::kSendCall);
    return -1;
  }
  if (static_cast<size_t>(sent) == length) return 0;
  if (StalledAfterShortSend(sock)) {
    errno = ETIMEDOUT;
    ReportError(printed::kSendCall);
    return -1;
  }
  return 1;
}

int recv_data(int sock, void* buffer, size_t length, int flags) {
  const ssize_t got = recv(sock, buffer, length, flags);
  if (got < 0 && TimedOut(errno)) ReportError(printed::kRecvCall);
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

}  // namespace thruvex
