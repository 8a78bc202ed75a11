// TCP server: serves one benchmark client at a time on nPort, receiving blocks
// until the marked one and sending blocks for PHASE_SECONDS, and prints its own
// figure for every phase, and on standard error what held a phase back.
#include <cstdio>

#include "thruvex.h"

namespace thruvex {
namespace {

// CMD_TO_SERVER: false when the client went silent, or kept the phase going
// past its bound, and is given up.
bool ReceivePhase(int sock, unsigned char* buffer, uint32_t size, const sockaddr_in& peer) {
  PhaseAlarm bound;
  bound.StartAlarm(PHASE_SECONDS + kReceiveGraceSeconds, sock);
  timeval start;
  StartTimer(start);
  Say("%s", ServerPhaseStart(false, static_cast<int32_t>(size)).text);
  // Whether the client's data had been waiting for this end before the phase.
  const TcpSample at_start = ReadTcpSample(sock);
  const int64_t queued = QueuedBytes(sock);
  const PhaseResult r = ReceiveBlocks(sock, buffer, size, bound);
  const double units = PrintPhaseFigure(start, MonotonicNow(), r.bytes, "");
  if (r.end == PhaseEnd::kComplete && QueuedPhase(at_start, queued, units, r.bytes))
    WriteNote(ServerPhase(printed::kServerReceivingPhase, size, peer), QueuedBody());
  return r.end != PhaseEnd::kSilent;
}

// CMD_TO_CLIENT: false when the phase failed (reported once) or the marked
// last block did not go out whole.
bool SendPhase(int sock, unsigned char* buffer, uint32_t size, const sockaddr_in& peer) {
  PhaseAlarm alarm;
  alarm.StartAlarm(PHASE_SECONDS);
  timeval start;
  StartTimer(start);
  Say("%s", ServerPhaseStart(true, static_cast<int32_t>(size)).text);
  const TcpSample at_start = ReadTcpSample(sock);
  const PhaseResult r = SendTimedBlocks(sock, buffer, size, alarm);
  const TcpSample at_end = ReadTcpSample(sock);
  // A connection that failed takes no marked block either; its failure has
  // been reported.
  if (r.end != PhaseEnd::kComplete) return false;
  buffer[0] = 1;
  if (send_data(sock, buffer, size, 0) != 0) return false;
  // The phase lasts until its data have left: until the client has all of
  // them, less the round trip, when it takes them.
  const timeval handed = MonotonicNow();
  const timeval stop = at_end.valid && WaitUntilSent(sock) ? SentTime(MonotonicNow(), at_end, handed) : handed;
  const long elapsed = ElapsedUnits(start, stop, kTimerScale);
  PrintMeasured(elapsed, r.bytes, "");  // the timed blocks only, not the marked one
  WriteNote(ServerPhase(printed::kServerSendingPhase, size, peer),
            VerdictBody(JudgeSending(at_start, at_end, r.bytes, static_cast<double>(elapsed)), false));
  return true;
}

}  // namespace

void ServeTcp(int sock, unsigned char* send_buffer, unsigned char* receive_buffer, const sockaddr_in& peer) {
  Say("%s", printed::kTcpServerConnected);
  SayFlush();
  (void)ApplyTcpPacing(sock);  // a refusal is reported; the connection goes on unpaced
  ControlMsg msg;
  while (RecvMsg(sock, msg)) {
    if (msg.nCmd != CMD_TO_SERVER && msg.nCmd != CMD_TO_CLIENT) return;
    // A size the buffer cannot hold, or one that would move nothing, is not served.
    if (msg.nValue == 0 || msg.nValue > BUFFER_SIZE) return;
    const bool go_on = msg.nCmd == CMD_TO_SERVER ? ReceivePhase(sock, receive_buffer, msg.nValue, peer)
                                                 : SendPhase(sock, send_buffer, msg.nValue, peer);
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
  return ListenLoop(
      {nPort, true, printed::kSocketCall, printed::kBindCall, printed::kTcpListening},
      [&](int sock, const sockaddr_in& peer) { ServeTcp(sock, send_buffer.get(), receive_buffer.get(), peer); });
}

}  // namespace

void* TCP_Server(void*) {
  UseChannel(Channel::kTcpServer);
  ServerThreadEnded(ServeTcpClients());
  return nullptr;
}

}  // namespace thruvex
