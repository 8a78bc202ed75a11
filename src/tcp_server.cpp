// TCP server: serves one benchmark client at a time on nPort, receiving blocks
// until the marked one and sending blocks for PHASE_SECONDS, and prints its own
// figure for every phase.
#include <cstdio>

#include "thruvex.h"

namespace thruvex {
namespace {

// CMD_TO_SERVER: false when the client went silent and is given up.
bool ReceivePhase(int sock, unsigned char* buffer, uint32_t size) {
  timeval start;
  StartTimer(start);
  std::printf("\nReceiving from client, packet size %s ... ", PacketSize(static_cast<int32_t>(size)).text);
  const PhaseResult r = ReceiveBlocks(sock, buffer, size);
  PrintMeasured(StopTimer(start, kTimerScale), r.bytes, "");
  return r.end != PhaseEnd::kSilent;
}

// CMD_TO_CLIENT: false when the marked last block did not go out whole.
bool SendPhase(int sock, unsigned char* buffer, uint32_t size) {
  PhaseAlarm alarm;
  alarm.StartAlarm(PHASE_SECONDS);
  timeval start;
  StartTimer(start);
  std::printf("\nSending to client, packet size %s ... ", PacketSize(static_cast<int32_t>(size)).text);
  const PhaseResult r = SendTimedBlocks(sock, buffer, size, alarm);
  if (r.end == PhaseEnd::kSilent) return false;
  buffer[0] = 1;
  if (send_data(sock, buffer, size, 0) != 0) return false;
  PrintMeasured(StopTimer(start, kTimerScale), r.bytes, "");  // the timed blocks only, not the marked one
  return true;
}

void ServeTcp(int sock, const sockaddr_in&, unsigned char* buffer) {
  std::printf("TCP connection established ... ");
  std::fflush(stdout);
  ControlMsg msg;
  while (RecvMsg(sock, msg)) {
    if (msg.nCmd != CMD_TO_SERVER && msg.nCmd != CMD_TO_CLIENT) return;
    // A size the buffer cannot hold, or one that would move nothing, is not served.
    if (msg.nValue == 0 || msg.nValue > BUFFER_SIZE) return;
    const bool go_on =
        msg.nCmd == CMD_TO_SERVER ? ReceivePhase(sock, buffer, msg.nValue) : SendPhase(sock, buffer, msg.nValue);
    if (!go_on) return;
  }
}

}  // namespace

void* TCP_Server(void*) {
  Buffer buffer = NewBuffer();
  if (!buffer) return nullptr;
  ListenLoop({nPort, true, "socket()", "bind()", "TCP server listening."}, buffer.get(), ServeTcp);
  return nullptr;
}

}  // namespace thruvex
