// Test support for the UDP benchmark tests.
#include "udp_support.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tvtest::udp {

// Reads the program's printed UDP figures back into numbers and accounts for datagrams at a
// socket. A figure captured by the pattern is split into value, rounding error and unit scale,
// from which come a range of bytes or a plain rate. Arrivals are the sink's own count plus the
// kernel's drop counter, read once traffic has gone quiet.
const char kFigure[] = R"(( (?:[0-9]+ Byte/s|[0-9]+\.[0-9]{2} [KM]Byte/s|[0-9]+\.[0-9]{3} GByte/s)))";
const char kLoss[] = R"( \((-?[0-9]+)%\))";

bool FullMatch(const std::string& text, Groups& groups, const std::string& pattern) {
  auto matched = MatchAll(text, pattern);
  if (!matched) return false;
  // Groups are replaced only on a match; after a failure the caller's vector keeps its old
  // contents.
  groups = std::move(*matched);
  return true;
}

bool FullMatch(const std::string& text, const std::string& pattern) { return MatchAll(text, pattern).has_value(); }

namespace {

struct Figure {
  double value;
  double half_step;  // half of the last printed digit
  double scale;      // bytes per (unit x elapsed unit): Byte 1/1024, KByte 1, MByte 1024, GByte 1024^2
};

Figure Parse(const std::string& figure) {
  std::istringstream in(figure);
  std::string number, unit;
  in >> number >> unit;
  // The rounding error starts at half a unit and shrinks tenfold per decimal: "3.25 MByte/s" gives
  // value 3.25, half_step 0.005 and scale 1024. An unknown unit leaves the scale at 0.
  Figure f{std::strtod(number.c_str(), nullptr), 0.5, 0};
  const auto dot = number.find('.');
  if (dot != std::string::npos) {
    for (size_t i = dot + 1; i < number.size(); ++i) f.half_step /= 10;
  }
  if (unit == "Byte/s") f.scale = 1.0 / 1024;
  if (unit == "KByte/s") f.scale = 1;
  if (unit == "MByte/s") f.scale = 1024;
  if (unit == "GByte/s") f.scale = 1024.0 * 1024;
  return f;
}

}  // namespace

Range ImpliedBytes(const std::string& figure, double t_min, double t_max) {
  const Figure f = Parse(figure);
  // The elapsed time in 1/1024 s is truncated: allow one unit either way.
  const double e_min = t_min * 1024 - 1, e_max = t_max * 1024 + 1;
  // For "10.00 KByte/s" over 1 to 2 s this gives 9.995 * 1023 = 10224.885 to 10.005 * 2049 =
  // 20500.245 bytes.
  return {(f.value - f.half_step) * e_min * f.scale, (f.value + f.half_step) * e_max * f.scale};
}

double BytesPerSecond(const std::string& figure) {
  const Figure f = Parse(figure);
  // The scale is per 1/1024 s, hence the factor 1024: 1 MByte/s becomes 1048576.
  return f.value * f.scale * 1024;
}

int64_t UdpDrops(const std::string& ip, int32_t port) {
  // /proc prints the address as the hexadecimal value of the 32-bit word in
  // memory, and the port in host order.
  const in_addr_t addr = inet_addr(ip.c_str());
  char local[32];
  std::snprintf(local, sizeof local, "%08X:%04X", static_cast<unsigned>(addr), static_cast<unsigned>(port));
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field, address;
    fields >> field >> address;
    if (address != local) continue;
    // The drop counter is the last column, so reading to the end of the line finds it without
    // counting fields.
    std::string last;
    while (fields >> field) last = field;
    return std::strtoll(last.c_str(), nullptr, 10);
  }
  return -1;
}

uint64_t SettledArrivals(const DatagramSink& sink, const std::string& ip, int32_t port, Millis quiet, Millis limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  uint64_t seen = sink.datagrams();
  auto last_change = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    const uint64_t now = sink.datagrams();
    if (now != seen) {
      seen = now;
      // Each new arrival restarts the quiet period; only `limit` ends the wait under steady
      // traffic.
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change >= quiet) {
      break;
    }
  }
  const int64_t drops = UdpDrops(ip, port);
  // UdpDrops returns -1 when no socket matches; cast to unsigned, that would wrap to a huge count,
  // so it adds 0.
  return sink.datagrams() + static_cast<uint64_t>(drops > 0 ? drops : 0);
}

bool SendPaced(DatagramSink& from, const std::string& ip, int32_t port, int count, size_t size) {
  for (int i = 0; i < count; ++i) {
    // The first failed send ends the run, leaving the remaining datagrams unsent.
    if (!from.SendTo(ip, port, size)) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tvtest::udp
