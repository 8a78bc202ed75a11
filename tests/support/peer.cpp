// Test support: scripted fake peers.
#include "peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tvtest {
namespace {

using Clock = std::chrono::steady_clock;

// The address must be in dotted form, as inet_addr looks up no names. Port 0 lets the kernel
// choose a port when binding.
sockaddr_in Address(const std::string& ip, int32_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(ip.c_str());
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Milliseconds left until `end`, at least 0.
int Left(Clock::time_point end) {
  const auto ms = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
  // A negative timeout would make poll wait forever, hence the floor of 0. The cast above cuts
  // fractions, so 0.9 ms left also gives 0 and poll just looks once.
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// True means that recv will not block, not that data is there: an end of stream or a socket error
// also counts. Callers therefore have to look at what recv returns. With a negative fd, poll
// ignores the entry, so this waits out the time and gives false.
bool Readable(int fd, Clock::time_point end) {
  pollfd p{fd, POLLIN, 0};
  int r;
  // The time left is worked out again after each signal, so interruptions do not lengthen the
  // wait.
  while ((r = poll(&p, 1, Left(end))) < 0 && errno == EINTR) {
  }
  return r > 0;
}

bool SendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
    // kill the whole test program. send may take only part of the data, so the loop goes on from
    // where it stopped.
    const ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

// Both numbers go out with the highest byte first, whatever the host's byte order: cmd 0x01020304
// gives 01 02 03 04. RecvMsg undoes this.
std::vector<uint8_t> MsgBytes(uint32_t cmd, uint32_t value) {
  return {static_cast<uint8_t>(cmd >> 24),  static_cast<uint8_t>(cmd >> 16),   static_cast<uint8_t>(cmd >> 8),
          static_cast<uint8_t>(cmd),        static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

Peer& Peer::operator=(Peer&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken over, and the source is set
    // to -1, so that each descriptor has one owner to close it.
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Peer Peer::Connect(const std::string& ip, int32_t port, const std::string& local_ip) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Peer();
  const sockaddr_in local = Address(local_ip, 0);
  const sockaddr_in remote = Address(ip, port);
  // Binding first fixes the source address that the other end sees.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return Peer();
  }
  return Peer(fd);
}

bool Peer::SendBytes(const std::vector<uint8_t>& bytes) { return SendAll(fd_, bytes.data(), bytes.size()); }

bool Peer::SendMsg(uint32_t cmd, uint32_t value) { return SendBytes(MsgBytes(cmd, value)); }

// With size 0 there is no byte to mark: nothing is sent and the result is true.
bool Peer::SendBlock(uint32_t size, bool last) {
  std::vector<uint8_t> block(size, 0xA5);
  if (size > 0) block[0] = last ? 1 : 0;
  return SendBytes(block);
}

// The unmarked blocks share one buffer. A count of 2 puts three blocks on the wire, the marked one
// last.
bool Peer::SendBlocks(uint32_t size, uint64_t count) {
  std::vector<uint8_t> block(size, 0xA5);
  block[0] = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!SendAll(fd_, block.data(), block.size())) return false;
  }
  return SendBlock(size, true);
}

std::optional<std::vector<uint8_t>> Peer::RecvExact(size_t n, Millis limit) {
  // One deadline covers all the pieces; it does not start again when some bytes arrive.
  const auto end = Clock::now() + limit;
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    if (!Readable(fd_, end)) return std::nullopt;
    const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // 0 is an orderly end and a negative value an error. Bytes read before that are gone from the
    // stream and are not handed back.
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

std::optional<Msg> Peer::RecvMsg(Millis limit) {
  const auto bytes = RecvExact(8, limit);
  if (!bytes) return std::nullopt;
  const auto& b = *bytes;
  // The widening to uint32_t comes before the shift: a plain uint8_t would become an int, and a
  // top byte of 0x80 or more would reach its sign bit.
  return Msg{(uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3],
             (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7]};
}

// With size 1000, a stream that ends after 2500 unmarked bytes gives unmarked 2, bytes 2500 and
// closed. A marked block adds to bytes but not to unmarked.
Blocks Peer::RecvBlocks(uint32_t size, Millis limit) {
  const auto end = Clock::now() + limit;
  Blocks result;
  std::vector<uint8_t> block(size);
  for (;;) {
    size_t got = 0;
    while (got < size) {
      if (!Readable(fd_, end)) {
        // Running out of time is reported as closed too, so the caller cannot tell it from an end
        // of the stream.
        result.closed = true;
        return result;
      }
      const ssize_t r = recv(fd_, block.data() + got, size - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        result.closed = true;
        return result;
      }
      got += static_cast<size_t>(r);
      result.bytes += static_cast<uint64_t>(r);
    }
    if (block[0] != 0) {
      result.marked = true;
      return result;
    }
    ++result.unmarked;
  }
}

bool Peer::WaitClosed(Millis limit) {
  const auto end = Clock::now() + limit;
  char sink[65536];
  for (;;) {
    if (!Readable(fd_, end)) return false;
    const ssize_t r = recv(fd_, sink, sizeof sink, 0);
    if (r < 0 && errno == EINTR) continue;
    // A reset makes recv fail, and that counts as an end just as an orderly close does.
    if (r <= 0) return true;
  }
}

bool Peer::EndsWithoutData(Millis limit) {
  if (!Readable(fd_, Clock::now() + limit)) return false;
  char byte;
  ssize_t got;
  while ((got = recv(fd_, &byte, 1, 0)) < 0 && errno == EINTR) {
  }
  // Getting a byte means data came first. That byte has been taken from the stream, so later reads
  // start after it.
  return got <= 0;
}

bool Peer::Quiet(Millis limit) { return !Readable(fd_, Clock::now() + limit); }

void Peer::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

void Peer::Reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of 0 makes close drop unsent data and send a reset. It has
  // to be set before Close.
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

void Peer::Close() {
  if (fd_ >= 0) close(fd_);
  // Setting -1 makes a second Close, such as the destructor's, do nothing.
  fd_ = -1;
}

Listener::Listener(const std::string& ip, int32_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  const sockaddr_in a = Address(ip, port);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

Peer Listener::Accept(Millis limit) {
  if (!Readable(fd_, Clock::now() + limit)) return Peer();
  socklen_t length = sizeof last_peer;
  // A failed accept returns -1, which makes an invalid Peer, the same result as running out of
  // time.
  return Peer(accept(fd_, reinterpret_cast<sockaddr*>(&last_peer), &length));
}

DatagramSink::DatagramSink(const std::string& ip, int32_t port, size_t record) : record_until_(record) {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return;
  const sockaddr_in a = Address(ip, port);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  // The thread starts only once the socket is bound, so after a failure there is none to join.
  reader_ = std::thread([this] {
    std::vector<uint8_t> buffer(65536);
    while (!stop_.load()) {
      // The short wait lets the loop see stop_ within about 50 ms even when no datagrams come.
      if (!Readable(fd_, Clock::now() + 50ms)) continue;
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t r =
          recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      // Only the first datagram sets the sender; RecordNext does not clear it.
      if (r > 0 && datagrams_.load() == 0) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        std::lock_guard<std::mutex> hold(recorded_lock_);
        first_sender_ = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
      }
      if (r > 0) {
        if (datagrams_.load() < record_until_.load()) {
          std::lock_guard<std::mutex> hold(recorded_lock_);
          recorded_.emplace_back(buffer.begin(), buffer.begin() + r);
        }
        // The count goes up after the contents and sender are stored, so a test that sees the new
        // count finds them in place. The byte total follows and may lag for a moment.
        datagrams_.fetch_add(1);
        bytes_.fetch_add(static_cast<uint64_t>(r));
      }
    }
  });
}

void DatagramSink::RecordNext(size_t record) {
  std::lock_guard<std::mutex> hold(recorded_lock_);
  recorded_.clear();
  // The limit is a total count: after 7 datagrams, RecordNext(3) sets it to 10, and those arriving
  // at counts 7, 8 and 9 are kept.
  record_until_.store(datagrams_.load() + record);
}

std::string DatagramSink::FirstSender() const {
  std::lock_guard<std::mutex> hold(recorded_lock_);
  return first_sender_;
}

std::vector<std::vector<uint8_t>> DatagramSink::Recorded() const {
  std::lock_guard<std::mutex> hold(recorded_lock_);
  return recorded_;
}

DatagramSink::~DatagramSink() {
  stop_.store(true);
  // The thread must be gone before the socket it reads from is closed.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

bool DatagramSink::SendTo(const std::string& ip, int32_t port, size_t size) {
  std::vector<uint8_t> data(size, 0);
  const sockaddr_in a = Address(ip, port);
  // True says that the kernel took the datagram, not that it arrived.
  return sendto(fd_, data.data(), size, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(size);
}

bool SendDatagram(const std::string& ip, int32_t port, size_t size) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  std::vector<uint8_t> data(size, 0);
  const sockaddr_in a = Address(ip, port);
  const bool ok =
      sendto(fd, data.data(), size, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(size);
  close(fd);
  return ok;
}

}  // namespace tvtest
