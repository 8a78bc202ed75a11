// TCP server: serves one benchmark client at a time on nPort, receiving blocks
// until the marked one and sending blocks for PHASE_SECONDS, and prints its own
// figure for every phase.
#include <cstdio>

#include "thruvex.h"

namespace thruvex {
namespace {

// CMD_TO_SERVER: false when the client went silent, or kept the phase going
// past its bound, and is given up.
bool ReceivePhase(int sock, unsigned char* buffer, uint32_t size) {
  PhaseAlarm bound;
  bound.StartAlarm(PHASE_SECONDS + kReceiveGraceSeconds, sock);
  timeval start;
  StartTimer(start);
  Say("\nReceiving from client, packet size %s ... ", PacketSize(static_cast<int32_t>(size)).text);
  const PhaseResult r = ReceiveBlocks(sock, buffer, size, bound);
  PrintMeasured(StopTimer(start, kTimerScale), r.bytes, "");
  return r.end != PhaseEnd::kSilent;
}

// CMD_TO_CLIENT: false when the phase failed (reported once) or the marked
// last block did not go out whole.
bool SendPhase(int sock, unsigned char* buffer, uint32_t size) {
  PhaseAlarm alarm;
  alarm.StartAlarm(PHASE_SECONDS);
  timeval start;
  StartTimer(start);
  Say("\nSending to client, packet size %s ... ", PacketSize(static_cast<int32_t>(size)).text);
  const PhaseResult r = SendTimedBlocks(sock, buffer, size, alarm);
  // A connection that failed takes no marked block either; its failure has
  // been reported.
  if (r.end != PhaseEnd::kComplete) return false;
  buffer[0] = 1;
  if (send_data(sock, buffer, size, 0) != 0) return false;
  PrintMeasured(StopTimer(start, kTimerScale), r.bytes, "");  // the timed blocks only, not the marked one
  return true;
}

}  // namespace

void ServeTcp(int sock, unsigned char* send_buffer, unsigned char* receive_buffer) {
  Say("TCP connection established ... ");
  SayFlush();
  ControlMsg msg;
  while (RecvMsg(sock, msg)) {
    if (msg.nCmd != CMD_TO_SERVER && msg.nCmd != CMD_TO_CLIENT) return;
    // A size the buffer cannot hold, or one that would move nothing, is not served.
    if (msg.nValue == 0 || msg.nValue > BUFFER_SIZE) return;
    const bool go_on = msg.nCmd == CMD_TO_SERVER ? ReceivePhase(sock, receive_buffer, msg.nValue)
                                                 : SendPhase(sock, send_buffer, msg.nValue);
    if (!go_on) return;
  }
}

namespace {

ServerEnd ServeTcpClients() {
  Buffer send_buffer = NewBuffer();
  if (!send_buffer) return ServerEnd::kCannotListen;
  // What clients send lands apart from the test data, which stays the
  // server's own random fill.
  Buffer receive_buffer = NewBuffer();
  if (!receive_buffer) return ServerEnd::kCannotListen;
  return ListenLoop({nPort, true, "socket()", "bind()", "TCP server listening."},
                    [&](int sock, const sockaddr_in&) { ServeTcp(sock, send_buffer.get(), receive_buffer.get()); });
}

}  // namespace

void* TCP_Server(void*) {
  UseChannel(Channel::kTcpServer);
  ServerThreadEnded(ServeTcpClients());
  return nullptr;
}

}  // namespace thruvex
