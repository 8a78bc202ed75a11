// UDP client: for each block size a Tx phase of datagrams to the server and an
// Rx phase of datagrams from it, with figures and loss percentages.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "thruvex.h"

namespace thruvex {
namespace {

// Datagrams of an Rx phase that were still on their way or in this host's
// queue when the phase's count was taken: what the receiver takes in after
// it, until its socket's queue is empty and it has taken nothing for 20 ms
// (a second at most, for a receiver that a busy machine keeps waiting).
// They count as lost in the printed percentage, but nobody lost them.
int64_t LateArrivals(int fd, int64_t counted) {
  using std::chrono::milliseconds;
  const auto until = std::chrono::steady_clock::now() + milliseconds(1000);
  int64_t last = counted;
  for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
    const auto now = static_cast<int64_t>(nUDPCount.load(std::memory_order_relaxed));
    quiet = now == last && UdpQueuedBytes(fd) <= 0 ? quiet + 1 : 0;
    last = now;
  }
  return last - counted;
}

// How a size step ended: both phases measured, a failure after which the
// run goes on with the next size, or one after which it goes to closing.
enum class Step { kMeasured, kFailed, kClosing };

// A report that did not come because the server ended the connection: said
// once the line has ended with "Done.". A server that stayed silent has
// been reported already.
void ReportLost(std::string& late_note, const char* direction, int32_t size) {
  if (errno == ETIMEDOUT) return;
  late_note = NoteLine(ClientPhase(direction, size), NoReportBody());
}

Step SizeStep(ClientLink& link, unsigned char* buffer, int32_t size, const sockaddr_in& server,
              std::string& late_note) {
  const uint32_t s = static_cast<uint32_t>(size);
  std::fputs(ClientLineStart(size).c_str(), stdout);
  if (!FlushStdout()) return Step::kClosing;  // nobody can read the figures
  ControlMsg msg{CMD_TO_SERVER, s};
  if (!link.Send(msg)) return Step::kClosing;
  if (!link.Recv(msg)) return Step::kClosing;  // the acknowledgement, not examined

  timeval start;
  long sent = 0;
  int64_t sent_bytes = 0;
  ErrorOnce reported;
  long elapsed;
  {
    const PhaseConnection peer(udpsocket.load(std::memory_order_relaxed), server);
    PhaseAlarm alarm;
    alarm.StartAlarm(PHASE_SECONDS);
    StartTimer(start);
    buffer[0] = 0;
    // An abandoned block counts as sent.
    const DatagramPhase tx = SendTimedDatagrams(buffer, s, peer.to(), false, reported, alarm);
    sent = static_cast<long>(tx.blocks);
    sent_bytes = tx.bytes;
    elapsed = StopTimer(start, kTimerScale);
    peer.Refusals(reported);
  }  // dissolved: the Rx phase counts datagrams from any sender
  NoteRefusedSegments();
  if (elapsed == kFailedMeasurement) std::fputs(printed::kFailedFigure, stdout);
  // A datagram that could not be sent has been reported.
  bool measured = elapsed != kFailedMeasurement && reported.None();

  msg.nCmd = CMD_RESULT;  // nValue stays as the acknowledgement brought it
  if (!link.Send(msg)) return Step::kClosing;
  if (!link.Recv(msg)) {
    ReportLost(late_note, printed::kClientTx, size);
    return Step::kClosing;
  }
  const uint32_t received = msg.nValue;
  if (elapsed != kFailedMeasurement) print_result(static_cast<int64_t>(received) * s, elapsed);
  std::printf("%s%s", LossText(LossPercent(sent, received)).c_str(), printed::kTxEnd);
  if (!FlushStdout()) return Step::kClosing;

  // Read before the phase begins: the scan of the system's sockets is no
  // part of it.
  const int fd = udpsocket.load(std::memory_order_relaxed);
  const int64_t drops_before = UdpDropCount(fd);
  // The counters start before the server is asked to send: set to 0 after
  // the request, they would lose what arrived while this thread waited for
  // a processor between the two, and call it lost.
  nUDPCount.store(0, std::memory_order_relaxed);
  nUDPData.store(0, std::memory_order_relaxed);
  if (!link.Send({CMD_TO_CLIENT, s})) return Step::kClosing;
  StartTimer(start);
  if (!link.Recv(msg)) {  // the server's report ends its send phase
    ReportLost(late_note, printed::kClientRx, size);
    return Step::kClosing;
  }
  const uint32_t server_count = msg.nValue;
  const timeval stop = MonotonicNow();
  const int64_t drops_after = UdpDropCount(fd);
  PrintPhaseFigure(start, stop, nUDPData.load(std::memory_order_relaxed), printed::kFailedFigure);
  const auto counted = static_cast<int64_t>(nUDPCount.load(std::memory_order_relaxed));
  std::printf("%s%s\n", LossText(LossPercent(server_count, counted)).c_str(), printed::kRxEnd);
  NotePacing(ClientPhase(printed::kClientTx, size), sent_bytes, elapsed);
  // How many of the datagrams lost this host's own queue dropped; those
  // that were only late are not lost, and the drops are taken again once
  // the last of them is in.
  if (drops_before >= 0 && drops_after > drops_before && int64_t{server_count} > counted) {
    const int64_t lost = int64_t{server_count} - counted - LateArrivals(fd, counted);
    const int64_t drops_then = UdpDropCount(fd);
    const int64_t dropped = (drops_then >= drops_after ? drops_then : drops_after) - drops_before;
    if (DropsShow(dropped, lost, true, server_count))
      WriteNote(ClientPhase(printed::kClientRx, size),
                DropBody(dropped, lost, true, QueueAdvice(ReceiveBufferSize(fd))));
  }
  // Nothing arrived of what the server sent: no measurement of the path.
  if (counted == 0 && server_count > 0) {
    WriteNote(ClientPhase(printed::kClientRx, size), NoDatagramBody(server_count));
    measured = false;
  }
  if (ElapsedUnits(start, stop, kTimerScale) == kFailedMeasurement) measured = false;
  return measured ? Step::kMeasured : Step::kFailed;
}

}  // namespace

ClientRun RunUdpBench(Socket sock, unsigned char* buffer, const sockaddr_in& server) {
  ClientLink link(std::move(sock));
  std::printf("\n%s\n", printed::kUdpClientConnected);
  bool measured = true;
  std::string late_note;
  for (unsigned long i = 0; i < ntSizes; ++i) {
    const Step step = SizeStep(link, buffer, tSizes[i], server, late_note);
    if (step != Step::kMeasured) measured = false;
    if (step == Step::kClosing) break;
  }
  if (!link.Close()) measured = false;
  if (!late_note.empty()) SayNote(late_note);
  return measured ? ClientRun::kMeasured : ClientRun::kFailed;
}

ClientRun UDP_Bench() {
  Buffer buffer = NewBuffer();
  if (!buffer) return ClientRun::kFailed;
  Socket sock = ConnectClient({nAuxPort, false, printed::kBindStreamCall});
  if (!sock.valid()) return ClientRun::kFailed;
  return RunUdpBench(std::move(sock), buffer.get(), MakeAddress(addr_server, nAuxPort));
}

}  // namespace thruvex
