// TCP client: for each block size a Tx phase (the client sends) and an Rx
// phase (the server sends), one output line per size.
#include <cstdio>

#include "thruvex.h"

namespace thruvex {
namespace {

// One size step; false when the run goes to closing.
bool SizeStep(ClientLink& link, unsigned char* buffer, int32_t size) {
  const uint32_t s = static_cast<uint32_t>(size);
  std::printf("Packet size %s bytes: ", PacketSize(size).text);
  if (!FlushStdout()) return false;  // nobody can read the figures
  if (!link.Send({CMD_TO_SERVER, s})) return false;

  PhaseAlarm alarm;
  alarm.StartAlarm(PHASE_SECONDS);
  timeval start;
  StartTimer(start);
  const PhaseResult tx = SendTimedBlocks(link.fd(), buffer, s, alarm);
  PrintMeasured(StopTimer(start, kTimerScale), tx.bytes, " (failed)");
  std::printf(" Tx, ");
  const bool readable = FlushStdout();
  // The failed connection has been reported; its marked block and closing
  // message would only report it again.
  if (tx.end != PhaseEnd::kComplete) {
    link.GiveUp();
    return false;
  }
  if (!readable) return false;
  buffer[0] = 1;
  if (!link.SendBlock(buffer, s)) return false;
  if (!link.Send({CMD_TO_CLIENT, s})) return false;

  PhaseAlarm bound;
  bound.StartAlarm(PHASE_SECONDS + kReceiveGraceSeconds, link.fd());
  StartTimer(start);
  const PhaseResult rx = ReceiveBlocks(link.fd(), buffer, s, bound);
  PrintMeasured(StopTimer(start, kTimerScale), rx.bytes, " (failed)");
  std::printf(" Rx.\n");
  if (rx.end == PhaseEnd::kSilent) {
    link.GiveUp();
    return false;
  }
  return true;
}

}  // namespace

void RunTcpBench(Socket sock, unsigned char* buffer) {
  ClientLink link(std::move(sock));
  std::printf("\nTCP connection established.\n");
  for (unsigned long i = 0; i < ntSizes; ++i) {
    if (!SizeStep(link, buffer, tSizes[i])) break;
  }
  link.Close();
}

void TCP_Bench() {
  Buffer buffer = NewBuffer();
  if (!buffer) return;
  Socket sock = ConnectClient({nPort, true, "bind()"});
  if (!sock.valid()) return;
  RunTcpBench(std::move(sock), buffer.get());
}

}  // namespace thruvex
