// UDP server: serves control connections on nAuxPort, echoes the start of a
// client's send phase, reports what its receiver counted, and sends datagrams
// to the client's nAuxPort for PHASE_SECONDS.
#include <arpa/inet.h>

#include <cstdio>

#include "thruvex.h"

namespace thruvex {
namespace {

// CMD_TO_CLIENT: false when the closing report could not be sent.
bool SendPhase(int sock, unsigned char* buffer, uint32_t size, const sockaddr_in& to) {
  const PhaseConnection peer(udpsocket.load(std::memory_order_relaxed), to);
  PhaseAlarm alarm;
  alarm.StartAlarm(PHASE_SECONDS);
  timeval start;
  StartTimer(start);
  Say("%s", ServerPhaseStart(true, static_cast<int32_t>(size)).text);
  buffer[0] = 0;
  ErrorOnce reported;
  // Every block tried counts for the client's loss; the figure counts only
  // what the system took.
  const DatagramPhase sent = SendTimedDatagrams(buffer, size, peer.to(), true, reported, alarm);
  peer.Refusals(reported);
  // The count travels in 32 bits, wrapping around as a 32-bit count would.
  if (!SendMsg(sock, {CMD_RESULT, static_cast<uint32_t>(sent.blocks)})) return false;
  const long elapsed = StopTimer(start, kTimerScale);
  PrintMeasured(elapsed, sent.bytes, "");
  NoteRefusedSegments();
  NotePacing(ServerPhase(printed::kServerSendingPhase, size, to), sent.bytes, elapsed);
  return true;
}

}  // namespace

void ServeUdp(int sock, const sockaddr_in& peer, unsigned char* buffer) {
  Say("%s", printed::kUdpServerConnected);
  SayFlush();
  sockaddr_in to = peer;
  to.sin_port = htons(static_cast<uint16_t>(nAuxPort & 0xFFFF));

  timeval start{};
  bool receiving = false;  // a receive phase is open, to be closed by CMD_RESULT
  uint32_t receiving_size = 0;
  int64_t drops_before = -1;  // the datagram socket's drop count when it opened
  ControlMsg msg;
  while (RecvMsg(sock, msg)) {
    switch (msg.nCmd) {
      case CMD_TO_SERVER:
        // Read before the clock starts: the scan of the system's sockets is
        // no part of the phase.
        drops_before = UdpDropCount(udpsocket.load(std::memory_order_relaxed));
        StartTimer(start);
        receiving = true;
        receiving_size = msg.nValue;
        nUDPCount.store(0, std::memory_order_relaxed);
        nUDPData.store(0, std::memory_order_relaxed);
        Say("%s", ServerPhaseStart(false, static_cast<int32_t>(msg.nValue)).text);
        if (!SendMsg(sock, msg)) return;  // the acknowledgement: the very bytes received
        break;
      case CMD_RESULT: {
        const auto count = static_cast<uint32_t>(nUDPCount.load(std::memory_order_relaxed));
        if (!SendMsg(sock, {CMD_RESULT, count})) return;
        // Only the receive phase that this closes has a figure.
        if (!receiving) break;
        receiving = false;
        const timeval stop = MonotonicNow();
        const int fd = udpsocket.load(std::memory_order_relaxed);
        const int64_t drops_after = UdpDropCount(fd);
        PrintPhaseFigure(start, stop, nUDPData.load(std::memory_order_relaxed), "");
        if (drops_before >= 0 && drops_after >= 0 && DropsShow(drops_after - drops_before, 0, false, count))
          WriteNote(ServerPhase(printed::kServerReceivingPhase, receiving_size, peer),
                    DropBody(drops_after - drops_before, 0, false, QueueAdvice(ReceiveBufferSize(fd))));
        break;
      }
      case CMD_TO_CLIENT:
        // A size the buffer cannot hold, or one that would send nothing, ends the connection.
        if (msg.nValue == 0 || msg.nValue > BUFFER_SIZE) return;
        receiving = false;  // its line has ended: a late CMD_RESULT prints nothing
        if (!SendPhase(sock, buffer, msg.nValue, to)) return;
        break;
      default: return;  // CMD_DONE and anything unknown end the connection
    }
  }
}

namespace {

ServerEnd ServeUdpClients() {
  Buffer buffer = NewBuffer();
  if (!buffer) return ServerEnd::kCannotListen;
  // Without a bound datagram socket there is nothing to serve; the receiver has said why.
  if (!WaitForReceiver()) return ServerEnd::kCannotListen;
  return ListenLoop({nAuxPort, false, printed::kSocketStreamCall, printed::kBindStreamCall, printed::kUdpListening},
                    [&](int sock, const sockaddr_in& peer) { ServeUdp(sock, peer, buffer.get()); });
}

}  // namespace

void* UDP_Server(void*) {
  UseChannel(Channel::kUdpServer);
  ServerThreadEnded(ServeUdpClients());
  return nullptr;
}

}  // namespace thruvex
