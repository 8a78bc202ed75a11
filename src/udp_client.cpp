// UDP client: for each block size a Tx phase of datagrams to the server and an
// Rx phase of datagrams from it, with figures and loss percentages.
#include <cstdio>

#include "thruvex.h"

namespace thruvex {
namespace {

// One size step; false when the run goes to closing.
bool SizeStep(ClientLink& link, unsigned char* buffer, int32_t size, const sockaddr_in& server) {
  const uint32_t s = static_cast<uint32_t>(size);
  std::printf("Packet size %s bytes: ", PacketSize(size).text);
  if (!FlushStdout()) return false;  // nobody can read the figures
  ControlMsg msg{CMD_TO_SERVER, s};
  if (!link.Send(msg)) return false;
  if (!link.Recv(msg)) return false;  // the acknowledgement, not examined

  PhaseAlarm alarm;
  alarm.StartAlarm(PHASE_SECONDS);
  timeval start;
  StartTimer(start);
  buffer[0] = 0;
  long sent = 0;
  ErrorOnce reported;
  while (!alarm.TimeOver()) {
    (void)SendDatagramBlock(buffer, s, server, false, reported);
    ++sent;  // an abandoned block counts as sent
  }
  long elapsed = StopTimer(start, kTimerScale);
  if (elapsed == kFailedMeasurement) std::printf(" (failed)");

  msg.nCmd = CMD_RESULT;  // nValue stays as the acknowledgement brought it
  if (!link.Send(msg)) return false;
  if (!link.Recv(msg)) return false;
  const uint32_t received = msg.nValue;
  if (elapsed != kFailedMeasurement) print_result(static_cast<int64_t>(received) * s, elapsed);
  std::printf(" (%lld%%) Tx, ", static_cast<long long>(LossPercent(sent, received)));
  if (!FlushStdout()) return false;

  if (!link.Send({CMD_TO_CLIENT, s})) return false;
  StartTimer(start);
  nUDPCount.store(0, std::memory_order_relaxed);
  nUDPData.store(0, std::memory_order_relaxed);
  const int fd = udpsocket.load(std::memory_order_relaxed);
  const int64_t drops_before = UdpDropCount(fd);
  if (!link.Recv(msg)) return false;  // the server's report ends its send phase
  const uint32_t server_count = msg.nValue;
  const timeval stop = MonotonicNow();
  const int64_t drops_after = UdpDropCount(fd);
  PrintPhaseFigure(start, stop, nUDPData.load(std::memory_order_relaxed), " (failed)");
  const auto counted = static_cast<int64_t>(nUDPCount.load(std::memory_order_relaxed));
  std::printf(" (%lld%%) Rx.\n", static_cast<long long>(LossPercent(server_count, counted)));
  // How many of the datagrams lost this host's own queue dropped.
  if (drops_before >= 0 && drops_after >= 0)
    WriteNote(ClientPhase("Rx", size), DropBody(drops_after - drops_before, int64_t{server_count} - counted, true,
                                                QueueAdvice(ReceiveBufferSize(fd))));
  return true;
}

}  // namespace

void RunUdpBench(Socket sock, unsigned char* buffer, const sockaddr_in& server) {
  ClientLink link(std::move(sock));
  std::printf("\nUDP connection established.\n");
  for (unsigned long i = 0; i < ntSizes; ++i) {
    if (!SizeStep(link, buffer, tSizes[i], server)) break;
  }
  link.Close();
}

void UDP_Bench() {
  Buffer buffer = NewBuffer();
  if (!buffer) return;
  Socket sock = ConnectClient({nAuxPort, false, "bind(STREAM)"});
  if (!sock.valid()) return;
  RunUdpBench(std::move(sock), buffer.get(), MakeAddress(addr_server, nAuxPort));
}

}  // namespace thruvex
