// TCP client: for each block size a Tx phase (the client sends) and an Rx
// phase (the server sends), one output line per size, and after the line
// what held a phase back, if anything did.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "thruvex.h"

namespace thruvex {
namespace {

// The notes of one size step, written once its line has ended.
struct StepNotes {
  std::string tx, rx;
  int32_t size = 0;
  void Write() const {
    WriteNote(ClientPhase(printed::kClientTx, size), tx);
    WriteNote(ClientPhase(printed::kClientRx, size), rx);
  }
};

// True when the server was taking data as the phase ended: something went
// out within the last second. Where that cannot be known, false.
bool ServerTakes(const TcpSample& s) { return s.valid && s.last_data_sent_ms < 1000; }

// Waits for the first byte of the Rx phase; the phase's bound ends the wait
// as it ends the phase.
void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// What the Rx phase's first look at the socket found, once it was readable.
enum class Arrival { kData, kClosed, kSilent, kReset };

Arrival FirstArrival(int fd, const PhaseAlarm& bound) {
  unsigned char byte;
  for (;;) {
    const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return Arrival::kData;
    // Past its bound the socket was shut down: the server stayed silent.
    if (bound.TimeOver()) return Arrival::kSilent;
    if (got == 0) return Arrival::kClosed;
    if (errno == EINTR) continue;
    // Readable but nothing to take: let the block loop wait for it.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Arrival::kData;
    return Arrival::kReset;
  }
}

// How a size step ended: both phases measured, a failure after which the
// run goes on with the next size, or one after which it goes to closing.
enum class Step { kMeasured, kFailed, kClosing };

Step SizeStep(ClientLink& link, unsigned char* buffer, int32_t size, StepNotes& notes) {
  const uint32_t s = static_cast<uint32_t>(size);
  notes.size = size;
  std::fputs(ClientLineStart(size).c_str(), stdout);
  if (!FlushStdout()) return Step::kClosing;  // nobody can read the figures
  if (!link.Send({CMD_TO_SERVER, s})) return Step::kClosing;

  PhaseAlarm alarm;
  alarm.StartAlarm(PHASE_SECONDS);
  const TcpSample tx_start = ReadTcpSample(link.fd());
  timeval start;
  StartTimer(start);
  const PhaseResult tx = SendTimedBlocks(link.fd(), buffer, s, alarm);
  const timeval handed = MonotonicNow();
  const TcpSample tx_end = ReadTcpSample(link.fd());
  // The phase lasts until its data have left, not until the last of them
  // went into the socket's buffer: with a server that takes them, the marked
  // block follows at once and the clock stops when everything has arrived,
  // less the round trip. A send that would wait (a server busy with another
  // client) keeps the time of the last block handed over.
  timeval stop = handed;
  bool marked_sent = false, marked_ok = true;
  if (tx.end == PhaseEnd::kComplete && ServerTakes(tx_end)) {
    buffer[0] = 1;
    marked_ok = link.SendBlock(buffer, s);
    marked_sent = true;
    if (marked_ok && WaitUntilSent(link.fd())) stop = SentTime(MonotonicNow(), tx_end, handed);
  }
  const long elapsed = ElapsedUnits(start, stop, kTimerScale);
  PrintMeasured(elapsed, tx.bytes, printed::kFailedFigure);
  std::fputs(printed::kTxEnd, stdout);
  const bool readable = FlushStdout();
  // The failed connection has been reported; its marked block and closing
  // message would only report it again, and so would a note.
  if (tx.end == PhaseEnd::kComplete)
    notes.tx = VerdictBody(JudgeSending(tx_start, tx_end, tx.bytes, static_cast<double>(elapsed)), true);
  if (tx.end != PhaseEnd::kComplete) {
    link.GiveUp();
    return Step::kClosing;
  }
  if (!readable) return Step::kClosing;
  if (!marked_sent) {
    buffer[0] = 1;
    marked_ok = link.SendBlock(buffer, s);
  }
  if (!marked_ok) return Step::kClosing;
  if (!link.Send({CMD_TO_CLIENT, s})) return Step::kClosing;

  PhaseAlarm bound;
  bound.StartAlarm(PHASE_SECONDS + kReceiveGraceSeconds, link.fd());
  timeval requested;
  StartTimer(requested);
  // The clock starts with the phase's first byte: CMD_TO_CLIENT may still
  // wait behind the Tx data in this end's buffer.
  WaitReadable(link.fd());
  const Arrival arrival = FirstArrival(link.fd(), bound);
  if (arrival != Arrival::kData) {
    // Nothing came: no figure of bytes that never arrived.
    std::printf("%s%s\n", FormatResultUnits(0, 1.0, nFormat).c_str(), printed::kRxEnd);
    if (arrival == Arrival::kReset) {
      ReportError("recv()");
    } else {
      notes.rx = NoDataBody(arrival == Arrival::kSilent ? PHASE_SECONDS + kReceiveGraceSeconds : 0);
    }
    if (arrival == Arrival::kSilent) {
      link.GiveUp();
      return Step::kClosing;
    }
    return Step::kFailed;
  }
  StartTimer(start);
  PhaseResult rx = ReceiveBlocks(link.fd(), buffer, s, bound);
  const timeval rx_stop = MonotonicNow();
  // A phase whose only block was the marked one arrived all at once: from
  // its first byte it took no time. It is timed from the request instead.
  const bool closing_only = rx.end == PhaseEnd::kComplete && rx.bytes == int64_t{s};
  if (closing_only) start = requested;
  const double units = PrintPhaseFigure(start, rx_stop, rx.bytes, printed::kFailedFigure);
  std::printf("%s\n", printed::kRxEnd);
  if (closing_only)
    notes.rx = ClosingBlockOnlyBody();
  else if (rx.end == PhaseEnd::kComplete)
    notes.rx = VerdictBody(JudgeReceiving(ReadTcpSample(link.fd()), rx.bytes, units), true);
  else if (rx.end == PhaseEnd::kClosed)
    notes.rx = CutShortBody();
  if (rx.end == PhaseEnd::kSilent) {
    link.GiveUp();
    return Step::kClosing;
  }
  // A server that closed before its marked block has gone away, reported or not.
  const bool measured = rx.end == PhaseEnd::kComplete && elapsed != kFailedMeasurement &&
                        ElapsedUnits(start, rx_stop, kTimerScale) != kFailedMeasurement;
  return measured ? Step::kMeasured : Step::kFailed;
}

}  // namespace

ClientRun RunTcpBench(Socket sock, unsigned char* buffer) {
  (void)ApplyTcpPacing(sock.get());  // a refusal is reported; the run goes on unpaced
  ClientLink link(std::move(sock));
  std::printf("\n%s\n", printed::kTcpClientConnected);
  bool measured = true;
  for (unsigned long i = 0; i < ntSizes; ++i) {
    StepNotes notes;
    const Step step = SizeStep(link, buffer, tSizes[i], notes);
    if (step != Step::kMeasured) measured = false;
    if (step == Step::kClosing) {
      if (!link.Close()) measured = false;  // ends the step's line
      notes.Write();
      return measured ? ClientRun::kMeasured : ClientRun::kFailed;
    }
    notes.Write();
  }
  if (!link.Close()) measured = false;
  return measured ? ClientRun::kMeasured : ClientRun::kFailed;
}

ClientRun TCP_Bench() {
  Buffer buffer = NewBuffer();
  if (!buffer) return ClientRun::kFailed;
  Socket sock = ConnectClient({nPort, true, printed::kBindCall});
  if (!sock.valid()) return ClientRun::kFailed;
  return RunTcpBench(std::move(sock), buffer.get());
}

}  // namespace thruvex
