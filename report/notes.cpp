// Phase notes: the lines thruvex writes on standard error after a phase that
// something other than the network held back (a window, a receiver that took
// no data, a receiving host's own socket queue), read as data and attached
// to the phase they speak of. Their forms and bodies are those of printed.h,
// which thruvex writes them with.
//
//   "thruvex: " PHASE ": " BODY
//   PHASE: "Tx " SIZE | "Rx " SIZE                       (a client's)
//        | "Sending " SIZE " to " ADDR | "Receiving " SIZE " from " ADDR   (a server's)
//
// A line is a note only when all of it reads as one of the bodies of printed.h, for
// the phase it may stand for; anything else that begins with "thruvex: " (a
// refused setting, a note of a kind this reader does not know) is left to the
// reader, which refuses the input rather than show a figure without what
// thruvex said about it.
#include <charconv>
#include <cstdio>
#include <string>

#include "printed.h"
#include "report.h"

namespace thruvex::report {
namespace {

constexpr std::string_view kPrefix = printed::kNotePrefix;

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

// The literal text of a printf format up to its next conversion, "%%" read
// as "%"; `format` is left at the conversion, or empty.
std::string Literal(std::string_view& format) {
  std::string literal;
  while (!format.empty()) {
    if (format.starts_with("%%")) {
      literal += '%';
      format.remove_prefix(2);
    } else if (format.starts_with('%')) {
      break;
    } else {
      literal += format.front();
      format.remove_prefix(1);
    }
  }
  return literal;
}

// Skips the conversion at the start of a printf format ("%lld", "%.1f", "%s").
void SkipConversion(std::string_view& format) {
  const size_t end = format.find_first_of("dfsu", 1);
  format.remove_prefix(end == std::string_view::npos ? format.size() : end + 1);
}

// `text` read as the printf format `pattern` (a note template of printed.h),
// in which each conversion stands for a field: a piece of text, not empty,
// that ends where the next literal part first occurs.
bool Match(std::string_view text, std::string_view pattern, std::vector<std::string_view>& fields) {
  fields.clear();
  std::string literal = Literal(pattern);
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  while (!pattern.empty()) {
    SkipConversion(pattern);
    literal = Literal(pattern);
    const bool last = pattern.empty();
    size_t end = text.size();
    if (!literal.empty()) {
      end =
          last ? (text.ends_with(literal) ? text.size() - literal.size() : std::string_view::npos) : text.find(literal);
      if (end == std::string_view::npos) return false;
    }
    if (end == 0) return false;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + literal.size());
  }
  return text.empty();
}

// A rate as RateText prints it: "77.5 Mbit/s".
std::optional<double> Rate(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return RateBits(text.substr(0, blank), text.substr(blank + 1));
}

// The body of a note, for a phase already read into `note`.
bool ParseBody(std::string_view body, PhaseNote& note) {
  std::vector<std::string_view> f;
  const bool client = note.end == End::kClient;
  // A server's Receiving phase and a client's Tx are the same direction.
  const bool tx = note.direction == Direction::kTx;
  if (Match(body, printed::kWindowNote, f)) {
    const std::optional<int64_t> kib = Count(f[0]);
    const std::optional<double> ms = Decimal(f[1]);
    const std::optional<double> bound = Rate(f[2]);
    if (!kib || !ms || !bound || !IsWindowArgument(f[3])) return false;
    note.limited_by = Limit::kWindow;
    note.protocol = Protocol::kTcp;
    note.window_kib = kib;
    note.round_trip_ms = ms;
    note.bound_bits_per_second = bound;
    note.remedy = std::string(f[3]);
    return true;
  }
  if ((client && tx && Match(body, printed::kServerIdleNote, f)) ||
      (!client && !tx && Match(body, printed::kClientIdleNote, f))) {
    const std::optional<double> idle = Decimal(f[0]), of = Decimal(f[1]);
    if (!idle || !of) return false;
    note.limited_by = Limit::kReceiverIdle;
    note.protocol = Protocol::kTcp;
    note.idle_seconds = idle;
    note.phase_seconds = of;
    return true;
  }
  if (!client && tx && Match(body, printed::kQueuedNote, f)) {
    // The data had waited in the server's queue: the receiver was idle for it.
    note.limited_by = Limit::kReceiverIdle;
    note.protocol = Protocol::kTcp;
    note.queued = true;
    return true;
  }
  if (client && !tx && Match(body, printed::kClientDropsNote, f)) {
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
  if (client == tx && Match(body, printed::kShortfallNote, f)) {
    // A paced UDP sender that fell short of its -r: said, nothing held.
    if (!Rate(f[0]) || !Rate(f[1])) return false;
    note.protocol = Protocol::kUdp;
    return true;
  }
  if (!client && tx && Match(body, printed::kServerDropsNote, f)) {
    const std::optional<int64_t> dropped = Count(f[0]);
    if (!dropped || !IsWindowArgument(f[1])) return false;
    note.limited_by = Limit::kReceiveQueue;
    note.protocol = Protocol::kUdp;
    note.host_drops = dropped;
    note.remedy = std::string(f[1]);
    return true;
  }
  // A client's phase that brought no data, only the closing block, or was
  // cut short, or whose report never came: said, nothing held it back.
  if (client && !tx &&
      (Match(body, printed::kNoDataClosedNote, f) || Match(body, printed::kClosingBlockOnlyNote, f) ||
       Match(body, printed::kCutShortNote, f))) {
    note.protocol = Protocol::kTcp;
    return true;
  }
  if (client && !tx && Match(body, printed::kNoDataSilentNote, f)) {
    if (!Count(f[0])) return false;
    note.protocol = Protocol::kTcp;
    return true;
  }
  if (client && !tx && Match(body, printed::kNoDatagramNote, f)) {
    if (!Count(f[0])) return false;
    note.protocol = Protocol::kUdp;
    return true;
  }
  if (client && Match(body, printed::kNoReportNote, f)) {
    note.protocol = Protocol::kUdp;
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
  const auto named = [&phase](std::string_view name) {
    return phase.starts_with(name) && phase.substr(name.size()).starts_with(' ');
  };
  const std::string_view tx = printed::kClientTx, rx = printed::kClientRx;
  const std::string_view sending_name = printed::kServerSendingPhase, receiving_name = printed::kServerReceivingPhase;
  if (named(tx) || named(rx)) {
    note.end = End::kClient;
    note.direction = named(tx) ? Direction::kTx : Direction::kRx;
    label = phase.substr((named(tx) ? tx : rx).size() + 1);
  } else {
    const bool sending = named(sending_name);
    if (!sending && !named(receiving_name)) return std::nullopt;
    note.end = End::kServer;
    note.direction = sending ? Direction::kRx : Direction::kTx;
    const std::string_view joint = sending ? printed::kSendingTo : printed::kReceivingFrom;
    const std::string_view after = phase.substr((sending ? sending_name : receiving_name).size() + 1);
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
  for (std::string_view phase :
       {printed::kClientTx, printed::kClientRx, printed::kServerSendingPhase, printed::kServerReceivingPhase}) {
    if (what.starts_with(phase) && what.substr(phase.size()).starts_with(' ')) return 0;
  }
  return end == std::string_view::npos ? rest.size() : end + 1;
}

std::optional<double> PacingLineRate(std::string_view line) {
  // "thruvex: -r RATE: " and what the end paces: its UDP send phases or its
  // TCP sender, or that it cannot pace TCP.
  std::vector<std::string_view> f;
  std::string_view rate;
  for (const std::string_view form : {printed::kPacedUdpLine, printed::kPacedTcpLine, printed::kUnpacedTcpLine}) {
    if (Match(line, form.substr(0, form.size() - 1), f)) {  // without its line end
      rate = f[0];
      break;
    }
  }
  if (rate.empty()) return std::nullopt;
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
