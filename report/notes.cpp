// Phase notes: the lines thruvex writes on standard error after a phase that
// something other than the network held back (a window, a receiver that took
// no data, a receiving host's own socket queue), read as data and attached
// to the phase they speak of.
//
//   "thruvex: " PHASE ": " BODY
//   PHASE: "Tx " SIZE | "Rx " SIZE                       (a client's)
//        | "Sending " SIZE " to " ADDR | "Receiving " SIZE " from " ADDR   (a server's)
//
// A line is a note only when all of it reads as one of the bodies below, for
// the phase it may stand for; anything else that begins with "thruvex: " (a
// refused setting, a note of a kind this reader does not know) is left to the
// reader, which refuses the input rather than show a figure without what
// thruvex said about it.
#include <charconv>
#include <cstdio>
#include <string>

#include "report.h"

namespace thruvex::report {
namespace {

constexpr std::string_view kPrefix = "thruvex: ";

bool IsDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A count as thruvex prints it: digits, no sign, no leading zeros.
std::optional<int64_t> Count(std::string_view text) {
  if (!IsDigits(text) || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A plain decimal number: digits, and a fraction after a point; no sign, no
// exponent.
std::optional<double> Decimal(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  if (!IsDigits(whole) || whole.size() > 15) return std::nullopt;
  if (point != std::string_view::npos && !IsDigits(text.substr(point + 1))) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A -w argument as a remedy names it: "4m", "512k", "0".
bool IsWindowArgument(std::string_view text) {
  if (!text.empty() && (text.back() == 'k' || text.back() == 'm' || text.back() == 'K' || text.back() == 'M'))
    text.remove_suffix(1);
  return IsDigits(text) && text.size() <= 12;
}

// A rate in decimal bit units: "77 Mbit/s", "1.23 Gbit/s", "950 kbit/s".
std::optional<double> RateBits(std::string_view number, std::string_view unit) {
  const std::optional<double> value = Decimal(number);
  if (!value) return std::nullopt;
  if (unit == "kbit/s") return *value * 1e3;
  if (unit == "Mbit/s") return *value * 1e6;
  if (unit == "Gbit/s") return *value * 1e9;
  return std::nullopt;
}

// A dotted IPv4 address as inet_ntoa writes it.
bool IsAddress(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::optional<int64_t> n = Count(text.substr(0, dot));
    if (!n || *n > 255) return false;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return text.empty();
}

// The size label as a note names it, without the blanks that stdout pads it
// with: a label thruvex prints ("1k", "32k", "1500").
bool IsLabel(std::string_view label) {
  if (label.empty() || label.find(' ') != std::string_view::npos) return false;
  // Labels in kilobytes are padded to two columns on stdout.
  const std::string padded = label.size() == 2 && label.back() == 'k' ? " " + std::string(label) : std::string(label);
  return ParseLabel(padded).has_value();
}

// `text` read as `pattern`, in which each '%' stands for a field: a piece of
// text, not empty, that ends where the next literal part first occurs.
bool Match(std::string_view text, std::string_view pattern, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t percent = pattern.find('%');
  std::string_view literal = pattern.substr(0, percent);
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  while (percent != std::string_view::npos) {
    pattern.remove_prefix(percent + 1);
    percent = pattern.find('%');
    literal = pattern.substr(0, percent);
    size_t end = text.size();
    if (!literal.empty()) {
      end = percent == std::string_view::npos
                ? (text.ends_with(literal) ? text.size() - literal.size() : std::string_view::npos)
                : text.find(literal);
      if (end == std::string_view::npos) return false;
    }
    if (end == 0) return false;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + literal.size());
  }
  return text.empty();
}

constexpr std::string_view kWindow =
    "limited by the % KiB window at % ms round trip (at most % %); run both ends with -w % or -w 0";
constexpr std::string_view kServerIdle =
    "the server took no data for % of % s (it was serving another client); this "
    "figure is not the link's";
constexpr std::string_view kClientIdle = "the client took no data for % of % s; this figure is not the link's";
constexpr std::string_view kQueued =
    "the client's data had arrived while another client was served; this figure is not the link's";
constexpr std::string_view kClientDrops =
    "this host's socket queue dropped % of the % datagrams lost (the network lost %); run both ends with -w %, or "
    "give the receiver a quieter CPU";
constexpr std::string_view kShortfall = "the sender reached only % % of the % % asked";
constexpr std::string_view kServerDrops =
    "this host's socket queue dropped % datagrams; run both ends with -w %, or give the receiver a quieter CPU";

// The body of a note, for a phase already read into `note`.
bool ParseBody(std::string_view body, PhaseNote& note) {
  std::vector<std::string_view> f;
  const bool client = note.end == End::kClient;
  // A server's Receiving phase and a client's Tx are the same direction.
  const bool tx = note.direction == Direction::kTx;
  if (Match(body, kWindow, f)) {
    const std::optional<int64_t> kib = Count(f[0]);
    const std::optional<double> ms = Decimal(f[1]);
    const std::optional<double> bound = RateBits(f[2], f[3]);
    if (!kib || !ms || !bound || !IsWindowArgument(f[4])) return false;
    note.limited_by = Limit::kWindow;
    note.protocol = Protocol::kTcp;
    note.window_kib = kib;
    note.round_trip_ms = ms;
    note.bound_bits_per_second = bound;
    note.remedy = std::string(f[4]);
    return true;
  }
  if ((client && tx && Match(body, kServerIdle, f)) || (!client && !tx && Match(body, kClientIdle, f))) {
    const std::optional<double> idle = Decimal(f[0]), of = Decimal(f[1]);
    if (!idle || !of) return false;
    note.limited_by = Limit::kReceiverIdle;
    note.protocol = Protocol::kTcp;
    note.idle_seconds = idle;
    note.phase_seconds = of;
    return true;
  }
  if (!client && tx && body == kQueued) {
    // The data had waited in the server's queue: the receiver was idle for it.
    note.limited_by = Limit::kReceiverIdle;
    note.protocol = Protocol::kTcp;
    note.queued = true;
    return true;
  }
  if (client && !tx && Match(body, kClientDrops, f)) {
    const std::optional<int64_t> dropped = Count(f[0]), lost = Count(f[1]), network = Count(f[2]);
    if (!dropped || !lost || !network || *dropped > *lost || *network != *lost - *dropped || !IsWindowArgument(f[3]))
      return false;
    note.limited_by = Limit::kReceiveQueue;
    note.protocol = Protocol::kUdp;
    note.host_drops = dropped;
    note.lost = lost;
    note.network_drops = network;
    note.remedy = std::string(f[3]);
    return true;
  }
  if (client == tx && Match(body, kShortfall, f)) {
    // A paced UDP sender that fell short of its -r: said, nothing held.
    if (!RateBits(f[0], f[1]) || !RateBits(f[2], f[3])) return false;
    note.protocol = Protocol::kUdp;
    return true;
  }
  if (!client && tx && Match(body, kServerDrops, f)) {
    const std::optional<int64_t> dropped = Count(f[0]);
    if (!dropped || !IsWindowArgument(f[1])) return false;
    note.limited_by = Limit::kReceiveQueue;
    note.protocol = Protocol::kUdp;
    note.host_drops = dropped;
    note.remedy = std::string(f[1]);
    return true;
  }
  return false;
}

}  // namespace

std::optional<PhaseNote> ParseNote(std::string_view line) {
  if (!line.starts_with(kPrefix)) return std::nullopt;
  PhaseNote note;
  note.text = std::string(line);
  std::string_view rest = line.substr(kPrefix.size());
  const size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view phase = rest.substr(0, colon);
  const std::string_view body = rest.substr(colon + 2);
  std::string_view label;
  if (phase.starts_with("Tx ") || phase.starts_with("Rx ")) {
    note.end = End::kClient;
    note.direction = phase.starts_with("Tx ") ? Direction::kTx : Direction::kRx;
    label = phase.substr(3);
  } else {
    const bool sending = phase.starts_with("Sending ");
    if (!sending && !phase.starts_with("Receiving ")) return std::nullopt;
    note.end = End::kServer;
    note.direction = sending ? Direction::kRx : Direction::kTx;
    const std::string_view joint = sending ? " to " : " from ";
    const std::string_view after = phase.substr(sending ? 8 : 10);
    const size_t at = after.find(joint);
    if (at == std::string_view::npos) return std::nullopt;
    label = after.substr(0, at);
    note.address = std::string(after.substr(at + joint.size()));
    if (!IsAddress(note.address)) return std::nullopt;
  }
  if (!IsLabel(label)) return std::nullopt;
  note.label = std::string(label);
  if (!ParseBody(body, note)) return std::nullopt;
  return note;
}

size_t NoteAt(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  if (!rest.starts_with(kPrefix)) return 0;
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > kLongestLine || !ParseNote(line)) return 0;
  return end == std::string_view::npos ? rest.size() : end + 1;
}

size_t MessageAt(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  if (!rest.starts_with(kPrefix)) return 0;
  const size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  // One that names a phase but reads as no note is left to the reader,
  // which refuses the input.
  const std::string_view what = line.substr(kPrefix.size());
  for (std::string_view phase : {"Tx ", "Rx ", "Sending ", "Receiving "}) {
    if (what.starts_with(phase)) return 0;
  }
  return end == std::string_view::npos ? rest.size() : end + 1;
}

std::optional<double> PacingLineRate(std::string_view line) {
  // "thruvex: -r RATE: " and what the end paces: its UDP send phases or its
  // TCP sender, or that it cannot pace TCP.
  constexpr std::string_view kOption = "thruvex: -r ";
  if (!line.starts_with(kOption)) return std::nullopt;
  std::string_view rest = line.substr(kOption.size());
  const size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rate = rest.substr(0, colon), what = rest.substr(colon + 2);
  if (!what.starts_with("UDP send phases paced at ") && !what.starts_with("the TCP sender paced at ") &&
      !what.starts_with("this system cannot pace a TCP sender"))
    return std::nullopt;
  double value = 0;
  size_t i = 0;
  for (; i < rate.size() && rate[i] >= '0' && rate[i] <= '9'; ++i) value = value * 10 + (rate[i] - '0');
  if (i == 0 || i + 1 < rate.size()) return std::nullopt;
  if (i < rate.size()) {
    const char suffix = rate[i];
    if (suffix != 'k' && suffix != 'm' && suffix != 'g') return std::nullopt;
    value *= suffix == 'k' ? 1e3 : suffix == 'm' ? 1e6 : 1e9;
  }
  return value;
}

bool NoteFits(const PhaseNote& note, const Measurement& m) {
  return m.measured_by == note.end && m.direction == note.direction && m.label == note.label &&
         (m.protocol == Protocol::kUnknown || m.protocol == note.protocol);
}

void ApplyNote(const PhaseNote& note, Measurement& m) {
  // A phase with notes of two kinds is marked by the one that says more
  // against its figure: an idle receiver, then a window.
  const auto rank = [](const std::optional<Limit>& l) {
    return !l ? 0 : *l == Limit::kReceiverIdle ? 3 : *l == Limit::kWindow ? 2 : 1;
  };
  if (rank(note.limited_by) >= rank(m.limited_by)) m.limited_by = note.limited_by;
  if (note.bound_bits_per_second) m.bound_bits_per_second = note.bound_bits_per_second;
  if (note.round_trip_ms) m.round_trip_ms = note.round_trip_ms;
  if (note.idle_seconds) m.idle_seconds = note.idle_seconds;
  if (note.host_drops) m.host_drops = note.host_drops;
  if (note.network_drops) m.network_drops = note.network_drops;
  if (!note.address.empty()) m.peer = note.address;
  m.notes.push_back(note.text);
}

bool NotTheLinks(const Measurement& m) {
  return m.limited_by == Limit::kWindow || m.limited_by == Limit::kReceiverIdle;
}

std::string LimitText(const Measurement& m, RateUnit unit) {
  if (!m.limited_by) return "";
  std::string out = LimitName(*m.limited_by);
  std::vector<std::string> parts;
  if (m.bound_bits_per_second) parts.push_back("at most " + RateText(*m.bound_bits_per_second / 8, unit));
  if (m.round_trip_ms) {
    char rtt[48];
    std::snprintf(rtt, sizeof rtt, "%.1f ms round trip", *m.round_trip_ms);
    parts.push_back(rtt);
  }
  if (m.idle_seconds) {
    char idle[48];
    std::snprintf(idle, sizeof idle, "%.1f s idle", *m.idle_seconds);
    parts.push_back(idle);
  }
  if (m.host_drops) parts.push_back(std::to_string(*m.host_drops) + " dropped by this host");
  if (m.network_drops) parts.push_back(std::to_string(*m.network_drops) + " lost by the network");
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? ": " : ", ") + parts[i];
  return out;
}

std::string LimitName(Limit l) {
  switch (l) {
    case Limit::kNetwork: return "network";
    case Limit::kWindow: return "window";
    case Limit::kReceiverIdle: return "receiver_idle";
    case Limit::kReceiveQueue: return "receive_queue";
  }
  return "";
}

}  // namespace thruvex::report
