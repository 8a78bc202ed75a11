// TCP client: for each block size a Tx phase (the client sends) and an Rx
// phase (the server sends), one output line per size.
#include <cstdio>

#include "thruvex.h"

namespace thruvex {
namespace {

// How a size step ended: both phases measured, a failure after which the
// run goes on with the next size, or one after which it goes to closing.
enum class Step { kMeasured, kFailed, kClosing };

Step SizeStep(ClientLink& link, unsigned char* buffer, int32_t size) {
  const uint32_t s = static_cast<uint32_t>(size);
  std::printf("Packet size %s bytes: ", PacketSize(size).text);
  if (!FlushStdout()) return Step::kClosing;  // nobody can read the figures
  if (!link.Send({CMD_TO_SERVER, s})) return Step::kClosing;

  PhaseAlarm alarm;
  alarm.StartAlarm(PHASE_SECONDS);
  timeval start;
  StartTimer(start);
  const PhaseResult tx = SendTimedBlocks(link.fd(), buffer, s, alarm);
  const long tx_elapsed = StopTimer(start, kTimerScale);
  PrintMeasured(tx_elapsed, tx.bytes, " (failed)");
  std::printf(" Tx, ");
  const bool readable = FlushStdout();
  // The failed connection has been reported; its marked block and closing
  // message would only report it again.
  if (tx.end != PhaseEnd::kComplete) {
    link.GiveUp();
    return Step::kClosing;
  }
  if (!readable) return Step::kClosing;
  buffer[0] = 1;
  if (!link.SendBlock(buffer, s)) return Step::kClosing;
  if (!link.Send({CMD_TO_CLIENT, s})) return Step::kClosing;

  PhaseAlarm bound;
  bound.StartAlarm(PHASE_SECONDS + kReceiveGraceSeconds, link.fd());
  StartTimer(start);
  const PhaseResult rx = ReceiveBlocks(link.fd(), buffer, s, bound);
  const long rx_elapsed = StopTimer(start, kTimerScale);
  PrintMeasured(rx_elapsed, rx.bytes, " (failed)");
  std::printf(" Rx.\n");
  if (rx.end == PhaseEnd::kSilent) {
    link.GiveUp();
    return Step::kClosing;
  }
  // A server that closed before its marked block has gone away, reported or not.
  const bool measured =
      rx.end == PhaseEnd::kComplete && tx_elapsed != kFailedMeasurement && rx_elapsed != kFailedMeasurement;
  return measured ? Step::kMeasured : Step::kFailed;
}

}  // namespace

ClientRun RunTcpBench(Socket sock, unsigned char* buffer) {
  ClientLink link(std::move(sock));
  std::printf("\nTCP connection established.\n");
  bool measured = true;
  for (unsigned long i = 0; i < ntSizes; ++i) {
    const Step step = SizeStep(link, buffer, tSizes[i]);
    if (step != Step::kMeasured) measured = false;
    if (step == Step::kClosing) break;
  }
  if (!link.Close()) measured = false;
  return measured ? ClientRun::kMeasured : ClientRun::kFailed;
}

ClientRun TCP_Bench() {
  Buffer buffer = NewBuffer();
  if (!buffer) return ClientRun::kFailed;
  Socket sock = ConnectClient({nPort, true, "bind()"});
  if (!sock.valid()) return ClientRun::kFailed;
  return RunTcpBench(std::move(sock), buffer.get());
}

}  // namespace thruvex
