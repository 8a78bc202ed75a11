// Test support for the UDP benchmark tests: output patterns, reading the
// throughput figures back, and accounting for every datagram sent to a sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patterns.h"
#include "peer.h"
#include "process.h"

namespace tvtest::udp {

// A throughput figure as the program prints it, leading blank included, as a
// regular expression with one capture group around the whole figure.
extern const char kFigure[];
// A loss percentage with its parentheses, capturing the signed number.
extern const char kLoss[];

// Whether the whole of `text` matches the regular expression `pattern`; with
// `groups`, the match (0) and its capture groups (1, 2, ...).
using Groups = std::vector<std::string>;
bool FullMatch(const std::string& text, Groups& groups, const std::string& pattern);
bool FullMatch(const std::string& text, const std::string& pattern);

// The bytes that a printed figure stands for, given that the measured phase
// lasted between t_min and t_max seconds: the rounding of the printed digits
// and of the elapsed time (1/1024 s) are allowed for.
struct Range {
  double lo;
  double hi;
  bool Holds(double v, double slack = 0.0) const { return v >= lo * (1 - slack) && v <= hi * (1 + slack); }
};
Range ImpliedBytes(const std::string& figure, double t_min, double t_max);

// The figure converted to bytes per second.
double BytesPerSecond(const std::string& figure);

// The drop counter of the UDP socket bound to ip:port (datagrams that the
// system discarded because the socket's queue was full), from /proc/net/udp;
// -1 when there is no such socket.
int64_t UdpDrops(const std::string& ip, int32_t port);

// Waits until the sink has taken no datagram for `quiet`, at most `limit`;
// then the datagrams that reached the sink's socket: those it read plus those
// the system dropped from its full queue.
uint64_t SettledArrivals(const DatagramSink& sink, const std::string& ip, int32_t port, Millis quiet = 300ms,
                         Millis limit = 15s);

// Sends `count` datagrams of `size` bytes from the sink's socket to ip:port,
// paced so that a receiver on loopback loses none.
bool SendPaced(DatagramSink& from, const std::string& ip, int32_t port, int count, size_t size);

// Seconds on the steady clock since `start`.
double SecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace tvtest::udp
