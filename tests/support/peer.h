// Test support: a scripted fake peer on a TCP socket, standing in for the
// other end of a thruvex connection, and a UDP socket that counts datagrams.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace tvtest {

struct Msg {
  uint32_t cmd;
  uint32_t value;
  bool operator==(const Msg&) const = default;
};

// The eight wire bytes of a control message, written out by hand.
std::vector<uint8_t> MsgBytes(uint32_t cmd, uint32_t value);

// Outcome of reading a run of TCP data blocks.
struct Blocks {
  uint64_t unmarked = 0;  // blocks whose byte 0 was 0
  bool marked = false;    // the run ended with a block whose byte 0 was not 0
  bool closed = false;    // the stream ended (or failed) first
  uint64_t bytes = 0;     // all bytes read, whole blocks or not
};

class Peer {
 public:
  Peer() = default;
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { Close(); }
  Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Peer& operator=(Peer&& other) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connects to ip:port, bound to `local_ip` (port 0); an invalid Peer on failure.
  static Peer Connect(const std::string& ip, int32_t port, const std::string& local_ip = "127.0.0.1");

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool SendBytes(const std::vector<uint8_t>& bytes);
  bool SendMsg(uint32_t cmd, uint32_t value);
  // One block of `size` bytes with byte 0 = (last ? 1 : 0), the rest 0xA5.
  bool SendBlock(uint32_t size, bool last);
  // `count` unmarked blocks, then one marked block.
  bool SendBlocks(uint32_t size, uint64_t count);

  // Exactly n bytes, or nothing when the stream ends or `limit` passes first.
  std::optional<std::vector<uint8_t>> RecvExact(size_t n, Millis limit = 10s);
  std::optional<Msg> RecvMsg(Millis limit = 10s);
  // Reads blocks of `size` until a marked block, the end of the stream or `limit`.
  Blocks RecvBlocks(uint32_t size, Millis limit = 30s);
  // Reads and discards until the stream ends; true when it ended within `limit`.
  bool WaitClosed(Millis limit = 10s);
  // True when the stream ends (an orderly end or a reset) within `limit`
  // without any data arriving first.
  bool EndsWithoutData(Millis limit = 10s);
  // True when nothing is readable within `limit` (and the stream is still open).
  bool Quiet(Millis limit);

  void ShutdownWrite();
  // Closes with a reset (SO_LINGER 0) instead of an orderly end.
  void Reset();
  void Close();

 private:
  int fd_ = -1;
};

// A listening socket for a fake server.
class Listener {
 public:
  Listener(const std::string& ip, int32_t port);
  ~Listener();
  bool valid() const { return fd_ >= 0; }
  Peer Accept(Millis limit = 10s);
  // The peer address of the last accepted connection.
  sockaddr_in last_peer{};

 private:
  int fd_ = -1;
};

// A UDP socket bound to ip:port that counts what arrives, from a thread of its own.
// With `record`, it keeps the contents of the first `record` datagrams.
class DatagramSink {
 public:
  DatagramSink(const std::string& ip, int32_t port, size_t record = 0);
  ~DatagramSink();
  bool valid() const { return fd_ >= 0; }
  uint64_t datagrams() const { return datagrams_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  // The datagrams kept so far, in the order they arrived.
  std::vector<std::vector<uint8_t>> Recorded() const;
  // Forgets what it kept, and keeps the next `record` datagrams.
  void RecordNext(size_t record);
  // The sender of the first datagram that came, "ip:port"; empty before.
  std::string FirstSender() const;
  // Sends one datagram of `size` bytes from this socket to ip:port.
  bool SendTo(const std::string& ip, int32_t port, size_t size);

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> record_until_{0};  // keeps datagrams while fewer have come
  mutable std::mutex recorded_lock_;
  std::vector<std::vector<uint8_t>> recorded_;
  std::string first_sender_;  // under recorded_lock_
  std::thread reader_;
};

// Sends one datagram of `size` bytes from an unbound socket to ip:port.
bool SendDatagram(const std::string& ip, int32_t port, size_t size);

}  // namespace tvtest
