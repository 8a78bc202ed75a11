// UDP server: serves control connections on nAuxPort, echoes the start of a
// client's send phase, reports what its receiver counted, and sends datagrams
// to the client's nAuxPort for PHASE_SECONDS.
#include <arpa/inet.h>

#include <cstdio>

#include "thruvex.h"

namespace thruvex {
namespace {

// CMD_TO_CLIENT: false when the closing report could not be sent.
bool SendPhase(int sock, unsigned char* buffer, uint32_t size, const sockaddr_in& to, timeval& start) {
  PhaseAlarm alarm;
  alarm.StartAlarm(PHASE_SECONDS);
  StartTimer(start);
  std::printf("\nSending to client, packet size %s ... ", PacketSize(static_cast<int32_t>(size)).text);
  buffer[0] = 0;
  uint32_t blocks = 0;
  int64_t bytes = 0;
  int reported = 0;
  while (!alarm.TimeOver()) {
    SendDatagramBlock(buffer, size, to, true, reported);
    ++blocks;  // an abandoned block counts as sent
    bytes += size;
  }
  if (!SendMsg(sock, {CMD_RESULT, blocks})) return false;
  PrintMeasured(StopTimer(start, kTimerScale), bytes, "");
  return true;
}

void ServeUdp(int sock, const sockaddr_in& peer, unsigned char* buffer) {
  std::printf("UDP connection established ... ");
  std::fflush(stdout);
  sockaddr_in to = peer;
  to.sin_port = htons(static_cast<uint16_t>(nAuxPort & 0xFFFF));

  timeval start{};
  bool receiving = false;  // a receive phase was opened on this connection
  ControlMsg msg;
  while (RecvMsg(sock, msg)) {
    switch (msg.nCmd) {
      case CMD_TO_SERVER:
        StartTimer(start);
        receiving = true;
        nUDPCount.store(0, std::memory_order_relaxed);
        nUDPData.store(0, std::memory_order_relaxed);
        std::printf("\nReceiving from client, packet size %s ... ", PacketSize(static_cast<int32_t>(msg.nValue)).text);
        if (!SendMsg(sock, msg)) return;  // the acknowledgement: the very bytes received
        break;
      case CMD_RESULT: {
        const auto count = static_cast<uint32_t>(nUDPCount.load(std::memory_order_relaxed));
        if (!SendMsg(sock, {CMD_RESULT, count})) return;
        // Without a receive phase of its own there is nothing to measure.
        if (!receiving) break;
        const long elapsed = StopTimer(start, kTimerScale);
        PrintMeasured(elapsed, nUDPData.load(std::memory_order_relaxed), "");
        break;
      }
      case CMD_TO_CLIENT:
        // A size the buffer cannot hold, or one that would send nothing, ends the connection.
        if (msg.nValue == 0 || msg.nValue > BUFFER_SIZE) return;
        if (!SendPhase(sock, buffer, msg.nValue, to, start)) return;
        break;
      default: return;  // CMD_DONE and anything unknown end the connection
    }
  }
}

}  // namespace

void* UDP_Server(void*) {
  Buffer buffer = NewBuffer();
  if (!buffer) return nullptr;
  // Without a bound datagram socket there is nothing to serve; the receiver has said why.
  if (!WaitForReceiver()) return nullptr;
  ListenLoop({nAuxPort, false, "socket(STREAM)", "bind(STREAM)", "UDP server listening."}, buffer.get(), ServeUdp);
  return nullptr;
}

}  // namespace thruvex
