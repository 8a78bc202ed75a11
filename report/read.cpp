// Reading thruvex's output: client and server lines, TCP and UDP, every unit,
// "(failed)" markers, lines cut short, and standard error mixed in.
//
// Standard error is unbuffered while standard output is flushed only at some
// points of a line, so a report such as "send(): Broken pipe" can stand in the
// middle of a result line. Reports are taken out first, wherever they stand,
// and the rest is read line by line. The benchmark's own text never puts a
// letter right before "(", so a call name followed by "(): " is always a report.
// Phase notes ("thruvex: Tx 8k: limited by ...", notes.cpp) are taken out the
// same way, wherever they stand, and attached to the latest phase before them
// that they can speak of.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "printed.h"
#include "report.h"
#include "units.h"

namespace thruvex::report {
namespace {

// The lines of standard output as the reader sees them: without their line ends.
constexpr std::string_view kBanner = printed::kBannerHead;

// Length of the report that begins at text[at] (a call of printed::kCalls,
// ": " and up to the end of its line, the line end included), or 0 when none
// begins there.
size_t ReportAt(std::string_view text, size_t at) {
  if (const size_t length = MessageAt(text, at)) return length;
  const std::string_view rest = text.substr(at);
  for (const printed::Call& call : printed::kCalls) {
    if (!rest.starts_with(call.text) || !rest.substr(call.text.size()).starts_with(": ")) continue;
    const size_t end = rest.find('\n');
    return end == std::string_view::npos ? rest.size() : end + 1;
  }
  return 0;
}

// Length of the line that says what -r paces ("thruvex: -r 9m: UDP send
// phases paced at 9 Mbit/s of payload") beginning at text[at], with its line
// end, or 0.
size_t PacingAt(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!PacingLineRate(line)) return 0;
  return end == std::string_view::npos ? rest.size() : end + 1;
}

// The output without the reports, in lines, each with the input line on
// which it begins, where it begins and ends in the input, and the reports
// taken out of it with the place in its text where each stood.
struct Line {
  int number;
  std::string text;
  uint64_t begin = 0;  // offsets in the input, which may pass 4 GiB
  uint64_t end = 0;
  std::vector<std::pair<size_t, size_t>> reports;  // offset in text, index in the errors
  std::vector<size_t> notes;  // index in the notes: those inside the line or after it, before the next
};

// Whether `text` is UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8Length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Reads a line piece by piece. A line may have lost its trailing blanks (a
// copy from a terminal), so a piece that ends in blanks also matches at the
// end of the line without them.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}
  bool Empty() const { return rest_.empty(); }
  std::string_view Rest() const { return rest_; }
  bool StartsWith(std::string_view piece) const { return rest_.starts_with(piece); }
  bool Eat(std::string_view piece) {
    if (rest_.starts_with(piece)) {
      rest_.remove_prefix(piece.size());
      return true;
    }
    const size_t kept = piece.find_last_not_of(' ');
    if (kept != std::string_view::npos && kept + 1 < piece.size() && rest_ == piece.substr(0, kept + 1)) {
      rest_ = {};
      return true;
    }
    return false;
  }
  // The text up to `end` (not included), which must follow.
  std::optional<std::string_view> Until(std::string_view end) {
    size_t at = rest_.find(end);
    if (at == std::string_view::npos) {
      // At the end of the line the trailing blanks of `end` may be gone.
      const size_t kept = end.find_last_not_of(' ');
      if (kept == std::string_view::npos || kept + 1 == end.size()) return std::nullopt;
      const std::string_view bare = end.substr(0, kept + 1);
      if (!rest_.ends_with(bare)) return std::nullopt;
      at = rest_.size() - bare.size();
    }
    const std::string_view before = rest_.substr(0, at);
    rest_.remove_prefix(at);
    Eat(end);
    return before;
  }
  // A figure: a blank, the number, a blank and the unit.
  std::optional<Figure> TakeFigure() {
    if (!rest_.starts_with(' ')) return std::nullopt;
    const size_t number_end = rest_.find(' ', 1);
    if (number_end == std::string_view::npos) return std::nullopt;
    const std::string_view after = rest_.substr(number_end + 1);
    for (const units::Unit& unit : units::kUnits) {
      if (!after.starts_with(unit.name)) continue;
      const size_t length = number_end + 1 + unit.name.size();
      std::optional<Figure> figure = ParseFigure(rest_.substr(1, length - 1));
      if (figure) rest_.remove_prefix(length);
      return figure;
    }
    return std::nullopt;
  }
  // " (N%)", a loss percentage.
  std::optional<int64_t> TakeLoss() {
    const std::string_view open = printed::kLossOpen, shut = printed::kLossClose;
    if (!rest_.starts_with(open)) return std::nullopt;
    const size_t close = rest_.find(shut);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest_.substr(open.size(), close - open.size());
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits.starts_with('+'))
      return std::nullopt;
    rest_.remove_prefix(close + shut.size());
    return value;
  }

 private:
  std::string_view rest_;
};

// A decimal integer as printf's %lld prints it: digits with an optional minus.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  // No leading zeros, and few enough digits that any multiple of 1024 fits.
  if (!IsDigits(digits) || digits.size() > 15 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The printed number of one figure: checked against the unit's decimals.
bool NumberFits(std::string_view number, int decimals) {
  if (number.starts_with('-')) number.remove_prefix(1);
  if (number == "inf" || number == "nan") return true;
  const size_t point = number.find('.');
  if (decimals == 0) return IsDigits(number);
  if (point == std::string_view::npos) return false;
  return IsDigits(number.substr(0, point)) && IsDigits(number.substr(point + 1)) &&
         number.size() - point - 1 == static_cast<size_t>(decimals);
}

// What the reader knows of the connections at the current line.
struct State {
  int runs = 0;  // connections seen so far
  std::optional<int> client_run;
  Protocol client_protocol = Protocol::kUnknown;
  // The server's open connections: a TCP and a UDP one may be served at once.
  std::optional<int> server_tcp;
  std::optional<int> server_udp;
  int server_closes_unplaced = 0;  // "Done." lines seen while both were open
  bool thruvex_seen = false;
};

}  // namespace

// The reading: pieces of the input in, physical lines out of them, reports
// taken out of those, and the rest read as logical lines once each is
// complete. Only the line being read is held, never the input.
class Reader {
 public:
  explicit Reader(std::string_view name) { result_.input.name = name; }

  bool Feed(std::string_view piece) {
    if (!started_) {
      // The first bytes tell UTF-16 and a byte-order mark.
      const size_t taken = std::min(piece.size(), 3 - pending_.size());
      pending_.append(piece.substr(0, taken));
      piece.remove_prefix(taken);
      if (pending_.size() < 3) return true;
      if (!Start()) return false;
    }
    return Lines(piece);
  }

  ReadResult Finish() {
    if (!started_ && !stopped_) Start();
    if (!stopped_ && !pending_.empty()) Physical(pending_);
    if (!stopped_ && open_) {
      const Line last = std::move(*open_);
      open_.reset();
      Logical(last);
    }
    if (!stopped_) {
      CloseStart(result_.input.errors.size());
      if (!state_.thruvex_seen)
        Fail(0, offset_ == (marked_ ? 3 : 0) ? "empty input, no thruvex output" : "no thruvex output found");
    }
    return std::move(result_);
  }

 private:
  // A note speaks of the latest phase before it that it fits: a client's
  // follows its line, a server's its phase's figure, possibly in the middle
  // of another line.
  void Attach(NoteReport& report) {
    std::vector<Measurement>& results = result_.input.results;
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
      if (!NoteFits(report.note, *it)) continue;
      ApplyNote(report.note, *it);
      report.attached = true;
      return;
    }
  }

  // The physical lines of a piece; the start of one left unfinished waits
  // for the next piece.
  bool Lines(std::string_view piece) {
    while (!stopped_ && !piece.empty()) {
      const size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        if (pending_.size() + piece.size() > kLongestLine) {
          LongLine(physical_);
          break;
        }
        pending_.append(piece);
        return true;
      }
      std::string_view line = piece.substr(0, end + 1);
      piece.remove_prefix(end + 1);
      if (!pending_.empty()) {
        pending_.append(line);
        line = pending_;
      }
      Physical(line);
      pending_.clear();
    }
    return !stopped_;
  }

  bool Start() {
    started_ = true;
    const std::string head = pending_;  // the first three bytes, or fewer
    // UTF-16 (a log saved by some Windows tools) shows as a byte-order mark
    // or as NULs between ASCII letters; either way it is named, not misread.
    if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF") ||
        (head.size() >= 2 && (head[0] == '\0') != (head[1] == '\0')))
      return Stop(
          0, "UTF-16 text, not thruvex output as it prints it: convert it to UTF-8 first (iconv -f UTF-16 -t UTF-8)");
    // A UTF-8 byte-order mark, as some editors save, is no part of the output.
    std::string bytes;
    bytes.swap(pending_);
    if (head.starts_with("\xEF\xBB\xBF")) {
      offset_ = 3;
      marked_ = true;
      return true;
    }
    return Lines(bytes);
  }

  bool Stop(int line, std::string what) {
    stopped_ = true;
    return Fail(line, std::move(what));
  }

  void LongLine(int number) {
    Stop(number,
         "a line longer than " + std::to_string(kLongestLine / 1024) + " KiB: not thruvex output, read no further");
  }

  // One line of the input as it stands, its line end included when it has one.
  void Physical(std::string_view line) {
    const int number = physical_++;
    const uint64_t begin = offset_;
    offset_ += line.size();
    const std::string_view content = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
    if (content.size() > kLongestLine) return LongLine(number);
    if (content.find('\0') != std::string_view::npos)
      return void(Stop(number, "a NUL byte: binary data, not thruvex output, read no further"));
    if (!IsUtf8(content))
      return void(Stop(number, "bytes that are no UTF-8: binary data, not thruvex output, read no further"));
    std::vector<ErrorReport>& errors = result_.input.errors;
    for (size_t i = 0; i < line.size() && !stopped_;) {
      if (errors.size() + result_.input.notes.size() >= kMostReports && (NoteAt(line, i) || ReportAt(line, i)))
        return void(Stop(number, "more than " + std::to_string(kMostReports) +
                                     " reports and notes: not the output of thruvex runs, read no further"));
      if (const size_t length = PacingAt(line, i)) {
        std::string_view text = line.substr(i, length);
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        paced_ = PacingLineRate(text);
        i += length;
        continue;
      }
      if (const size_t length = NoteAt(line, i)) {
        std::string_view text = line.substr(i, length);
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        std::vector<NoteReport>& notes = result_.input.notes;
        notes.push_back({number, *ParseNote(text), false});
        // A note inside a line speaks of what that line has shown once it is
        // read; one on a line of its own, of what came before it.
        if (open_)
          open_->notes.push_back(notes.size() - 1);
        else
          Attach(notes.back());
        i += length;
        continue;
      }
      if (const size_t length = ReportAt(line, i)) {
        std::string_view report = line.substr(i, length);
        if (report.ends_with('\n')) report.remove_suffix(1);
        if (report.ends_with('\r')) report.remove_suffix(1);
        if (open_) open_->reports.emplace_back(open_->text.size(), errors.size());
        errors.push_back({number, std::string(report)});
        i += length;
        continue;
      }
      if (!open_) open_ = Line{number, "", begin + i, begin + i, {}, {}};
      const char c = line[i++];
      open_->end = begin + i;
      if (c == '\n') {
        if (open_->text.ends_with('\r')) open_->text.pop_back();
        const Line complete = std::move(*open_);
        open_.reset();
        Logical(complete);
      } else if (open_->text.size() == kLongestLine) {
        // Reports taken out, what is left of a line is still no longer.
        return LongLine(number);
      } else {
        open_->text += c;
      }
    }
    if (!stopped_ && offset_ - quiet_since_ > kLongestQuiet)
      Stop(number, "no line of thruvex output in " + std::to_string(kLongestQuiet / 1024 / 1024) +
                       " MiB: not thruvex output, read no further");
  }

  void Logical(const Line& line) {
    line_end_ = line.end;
    if (!ReadLine(line)) {
      stopped_ = true;
      return;
    }
    for (const size_t note : line.notes) Attach(result_.input.notes[note]);
  }

  // A start of thruvex (its banner, or the input's start) that made no
  // connection and reported failures: a run that failed before it measured.
  // Its reports are those up to `end`: standard output may be written
  // late, so reports after the last line of output before a banner are the
  // next start's.
  void CloseStart(size_t end) {
    const std::vector<ErrorReport>& errors = result_.input.errors;
    if (state_.runs == start_runs_ && end > start_errors_) {
      FailedRun run{++state_.runs, errors[start_errors_].line, {}};
      for (size_t i = start_errors_; i < end; ++i) run.errors.push_back(errors[i].text);
      result_.input.failed_runs.push_back(std::move(run));
    }
    start_runs_ = state_.runs;
    start_errors_ = end;
  }

  bool Fail(int line, std::string what) {
    result_.error = ReadError{line, std::move(what)};
    return false;
  }

  // The start of some input text, in quotes, for a message.
  static std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    return quoted.append(Excerpt(text)).append("\"");
  }

  // Up to 60 bytes, cut before a character, control characters (C1 ones
  // too) as '?'. The text is UTF-8: lines that are not were refused.
  static std::string Excerpt(std::string_view text) {
    size_t cut = std::min<size_t>(text.size(), 60);
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out;
    for (size_t i = 0; i < cut; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == 0xC2 && i + 1 < cut && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        out += '?';
        ++i;
      } else {
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
      }
    }
    if (cut < text.size()) out += "...";
    return out;
  }

  bool ReadLine(const Line& line) {
    std::string_view text = line.text;
    if (text.empty()) return true;
    // A phase line whose own server went on with "Done." or its next phase
    // ended as it should: it failed, and no figure of its comes later.
    if (!waiting_.empty() && waiting_.back().just_read) {
      waiting_.back().just_read = false;
      if (text == printed::kDone || text.starts_with(printed::kServerReceiving) ||
          text.starts_with(printed::kServerSending))
        waiting_.pop_back();
    }
    Cursor c(text);
    if (c.Eat(kBanner)) {
      CloseStart(errors_seen_);
      paced_.reset();  // a new start of thruvex, with options of its own
      result_.input.version = std::string(c.Rest());
      return Seen();
    }
    if (text.starts_with(printed::kCopyrightHead) && !result_.input.version.empty()) return true;
    if (text.starts_with(printed::kUsageHead))
      return Fail(line.number, "thruvex printed its usage text: no benchmark ran");
    if (text == printed::kTcpClientConnected || text == printed::kUdpClientConnected) {
      state_.client_run = ++state_.runs;
      state_.client_protocol = text == printed::kTcpClientConnected ? Protocol::kTcp : Protocol::kUdp;
      return Seen();
    }
    if (c.Eat(printed::kTcpServerConnected)) return ServerOpens(Protocol::kTcp, c, line);
    if (c.Eat(printed::kUdpServerConnected)) return ServerOpens(Protocol::kUdp, c, line);
    if (text == printed::kTcpListening) return ServerListens(state_.server_tcp);
    if (text == printed::kUdpListening) return ServerListens(state_.server_udp);
    if (text == printed::kDone) {
      Closes();
      return Seen();
    }
    if (text == printed::kNoThread) return Seen();
    if (c.Eat(printed::kServerReceiving)) return ServerPhase(Direction::kTx, c, line);
    if (c.Eat(printed::kServerSending)) return ServerPhase(Direction::kRx, c, line);
    if (c.Eat(printed::kClientLineHead)) return ClientLine(c, line);
    if (text.starts_with(' ')) {
      // A server's figure on a line of its own (see LoneFigure).
      if (std::optional<Figure> figure = c.TakeFigure(); figure && c.Empty()) return LoneFigure(*figure, line);
    }
    // A note of a kind not read here: a figure is never shown without what
    // thruvex said about it. (thruvex's other messages are reports.)
    if (text.starts_with(printed::kNotePrefix))
      return Fail(line.number, "thruvex wrote something that is no phase note: " + Quoted(text));
    return Fail(line.number, "not a line of thruvex output: " + Quoted(text));
  }

  bool Seen() {
    state_.thruvex_seen = true;
    quiet_since_ = line_end_;
    errors_seen_ = result_.input.errors.size();
    return true;
  }

  bool ServerOpens(Protocol protocol, const Cursor& c, const Line& line) {
    if (!c.Empty()) return Fail(line.number, "unexpected text after the connection: " + Quoted(c.Rest()));
    (protocol == Protocol::kTcp ? state_.server_tcp : state_.server_udp) = ++state_.runs;
    return Seen();
  }

  // The server is listening again: its connection of that kind, if any, has ended.
  bool ServerListens(std::optional<int>& open) {
    if (open && state_.server_closes_unplaced > 0) --state_.server_closes_unplaced;
    open.reset();
    return Seen();
  }

  void Closes() {
    if (state_.client_run) {
      state_.client_run.reset();
      return;
    }
    if (state_.server_tcp && state_.server_udp) {
      // Which one ended shows in the "server listening." line that follows.
      ++state_.server_closes_unplaced;
    } else {
      state_.server_tcp.reset();
      state_.server_udp.reset();
    }
  }

  // The connection a server phase line belongs to, when only one can be meant.
  void ServerConnection(Measurement& m) const {
    const bool tcp = state_.server_tcp.has_value(), udp = state_.server_udp.has_value();
    if (tcp == udp) return;  // none open, or both: not known
    m.protocol = tcp ? Protocol::kTcp : Protocol::kUdp;
    m.run = tcp ? state_.server_tcp : state_.server_udp;
  }

  bool Label(Cursor& c, std::string_view end, const Line& line, Measurement& m) {
    const std::optional<std::string_view> text = c.Until(end);
    if (!text) return Fail(line.number, "a block size label without \"" + std::string(end) + "\" after it");
    const std::optional<LabelSize> size = ParseLabel(*text);
    if (!size) return Fail(line.number, Quoted(*text) + " is not a block size label of thruvex");
    std::string_view trimmed = *text;
    trimmed.remove_prefix(trimmed.find_first_not_of(' '));
    m.label = std::string(trimmed);
    m.block_size = size->size;
    m.block_size_exact = size->exact;
    m.input = result_.input.name;
    m.line = line.number;
    m.paced_bits_per_second = paced_;
    return true;
  }

  bool ServerPhase(Direction direction, Cursor& c, const Line& line) {
    Measurement m;
    m.measured_by = End::kServer;
    m.direction = direction;
    if (!Label(c, printed::kServerLabelEnd, line, m)) return false;
    ServerConnection(m);
    // Reports before the figure came during the phase.
    const size_t figure_start = line.text.size() - c.Rest().size();
    for (const auto& [at, index] : line.reports) {
      if (at <= figure_start) m.errors.push_back(result_.input.errors[index].text);
    }
    if (!c.Empty()) {
      m.figure = c.TakeFigure();
      if (!m.figure || !c.Empty()) return Fail(line.number, "not a throughput figure: " + Quoted(c.Rest()));
      m.status = m.errors.empty() ? Status::kMeasured : Status::kInterrupted;
    } else {
      waiting_.push_back({result_.input.results.size(), line.end, true});
    }
    result_.input.results.push_back(std::move(m));
    return Seen();
  }

  // When a server's text waits behind the other server's unfinished phase
  // line and grows to 64 KiB, the server ends that line early and writes the
  // waiting text; the phase's figure comes later, on a line of its own. It
  // belongs to the latest phase line without a figure that is followed by at
  // least that much text, and not by "Done." or a phase line: the waiting
  // text begins where the other server stood when the phase line was
  // written, at the start of a line of its own (a connection or listening
  // line). The margin allows for the trailing blanks that a copy from a
  // terminal drops, one per line at most.
  static constexpr size_t kHeldBack = 65536;
  static constexpr size_t kHeldBackSeen = kHeldBack - kHeldBack / 16;

  bool LoneFigure(const Figure& figure, const Line& line) {
    const uint64_t begin = line.begin;
    for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it) {
      if (begin < it->end || begin - it->end < kHeldBackSeen) continue;
      Measurement& m = result_.input.results[it->result];
      m.figure = figure;
      m.status = m.errors.empty() ? Status::kMeasured : Status::kInterrupted;
      waiting_.erase(std::next(it).base());
      return Seen();
    }
    return Fail(line.number,
                "a figure on a line of its own, with no server phase line waiting for it: " + Quoted(line.text));
  }

  // One direction of a client line: a figure or "(failed)", and for UDP the
  // loss. False when the line ends (or "Done." comes) before it.
  enum class Piece { kRead, kCut, kBad };
  Piece ClientPhase(Cursor& c, Protocol& protocol, Measurement& m) {
    if (c.Empty() || c.StartsWith(printed::kDone)) return Piece::kCut;
    if (c.Eat(printed::kFailedFigure)) {
      m.status = Status::kFailed;
    } else {
      m.figure = c.TakeFigure();
      if (!m.figure) return Piece::kBad;
      m.status = Status::kMeasured;
    }
    if (protocol == Protocol::kUnknown) {
      // Without the connection line the form tells: only UDP prints a loss.
      if (c.StartsWith(printed::kLossOpen)) protocol = Protocol::kUdp;
      if (c.StartsWith(printed::kTxEnd) || c.StartsWith(printed::kRxEnd)) protocol = Protocol::kTcp;
    }
    if (protocol == Protocol::kUdp) {
      if (c.Empty() || c.StartsWith(printed::kDone)) return Piece::kCut;
      m.loss_percent = c.TakeLoss();
      if (!m.loss_percent) return Piece::kBad;
    }
    return Piece::kRead;
  }

  bool ClientLine(Cursor& c, const Line& line) {
    Measurement tx;
    if (!Label(c, printed::kClientLabelEnd, line, tx)) return false;
    if (!state_.client_run) state_.client_run = ++state_.runs;  // a run whose start is not in the input
    tx.run = state_.client_run;
    tx.protocol = state_.client_protocol;
    Measurement rx = tx;
    rx.direction = Direction::kRx;
    Protocol protocol = state_.client_protocol;

    bool complete = false;
    // A figure is printed once its phase is over: reports before the Tx
    // figure came during the Tx phase, reports after its start and up to the
    // Rx figure during the Rx phase, later ones after both.
    const size_t tx_start = line.text.size() - c.Rest().size();
    size_t rx_start = std::string::npos;
    Piece piece = ClientPhase(c, protocol, tx);
    if (piece == Piece::kRead && c.Eat(printed::kTxEnd)) {
      rx_start = line.text.size() - c.Rest().size();
      piece = ClientPhase(c, protocol, rx);
      if (piece == Piece::kRead) {
        if (!c.Eat(printed::kRxEnd)) piece = c.Empty() || c.StartsWith(printed::kDone) ? Piece::kCut : Piece::kBad;
        complete = piece == Piece::kRead;
      }
    } else if (piece == Piece::kRead && !c.Empty() && !c.StartsWith(printed::kDone)) {
      piece = Piece::kBad;
    }
    if (piece == Piece::kBad) return Fail(line.number, "unexpected text in a result line: " + Quoted(c.Rest()));
    // A line cut short may end with the closing "Done." of the run.
    if (!complete && c.Eat(printed::kDone)) state_.client_run.reset();
    if (!c.Empty()) return Fail(line.number, "unexpected text after a result line: " + Quoted(c.Rest()));
    tx.protocol = rx.protocol = protocol;
    for (const auto& [at, index] : line.reports) {
      if (at <= tx_start)
        tx.errors.push_back(result_.input.errors[index].text);
      else if (at <= rx_start)
        rx.errors.push_back(result_.input.errors[index].text);
    }
    for (Measurement* m : {&tx, &rx}) {
      if (m->status == Status::kMeasured && !m->errors.empty()) m->status = Status::kInterrupted;
    }
    result_.input.results.push_back(std::move(tx));
    result_.input.results.push_back(std::move(rx));
    return Seen();
  }

  struct Waiting {
    size_t result;   // index in the results
    uint64_t end;    // where its line ends in the input
    bool just_read;  // the last line read
  };

  std::string pending_;  // the start of a line whose end has not come yet
  bool started_ = false;
  bool marked_ = false;  // by a byte-order mark
  bool stopped_ = false;
  int physical_ = 1;          // the number of the next line of the input
  uint64_t offset_ = 0;       // where it begins in the input
  std::optional<Line> open_;  // the logical line being read
  uint64_t line_end_ = 0;     // where the logical line being read ends
  uint64_t quiet_since_ = 0;  // the end of the last line of thruvex output
  int start_runs_ = 0;        // at the latest start: the runs seen before it
  size_t start_errors_ = 0;   // and the reports
  size_t errors_seen_ = 0;    // the reports before the last line of output
  ReadResult result_;
  State state_;
  std::vector<Waiting> waiting_;  // server phase lines without a figure

  // The rate of the latest -r line since the banner.
  std::optional<double> paced_;
};

std::optional<Figure> ParseFigure(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view number = text.substr(0, blank);
  const std::string_view unit_name = text.substr(blank + 1);
  for (const units::Unit& unit : units::kUnits) {
    if (unit_name != unit.name) continue;
    if (!NumberFits(number, unit.decimals)) return std::nullopt;
    Figure figure{std::string(text), std::nullopt};
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc() && end == number.data() + number.size() && std::isfinite(value))
      figure.bytes_per_second = value * static_cast<double>(unit.bytes);  // a power of two: exact
    return figure;
  }
  return std::nullopt;
}

std::optional<LabelSize> ParseLabel(std::string_view text) {
  if (text.ends_with('k')) {
    // "%2lldk": the number right-aligned in at least two columns.
    std::string_view number = text.substr(0, text.size() - 1);
    if (number.size() == 2 && number[0] == ' ')
      number.remove_prefix(1);
    else if (number.size() < 2 || number[0] == ' ')
      return std::nullopt;
    const std::optional<int64_t> n = ParseDecimal(number);
    if (!n) return std::nullopt;
    return LabelSize{units::KilobyteLabelSize(*n), false};
  }
  const std::optional<int64_t> n = ParseDecimal(text);
  if (!n || units::LabelledInKilobytes(*n)) return std::nullopt;
  return LabelSize{*n, true};
}

ReadResult ReadOutput(std::string_view name, std::string_view text) {
  Reader reader(name);
  reader.Feed(text);
  return reader.Finish();
}

StreamReader::StreamReader(std::string_view name) : reader_(std::make_unique<Reader>(name)) {}
StreamReader::~StreamReader() = default;
bool StreamReader::Feed(std::string_view piece) { return reader_->Feed(piece); }
ReadResult StreamReader::Finish() { return reader_->Finish(); }

std::optional<double> MeasuredRate(const Measurement& m) {
  if (m.status != Status::kMeasured || !m.figure) return std::nullopt;
  return m.figure->bytes_per_second;
}

std::string ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kTcp: return "TCP";
    case Protocol::kUdp: return "UDP";
    case Protocol::kUnknown: break;
  }
  return "";
}

std::string EndName(End e) { return e == End::kClient ? "client" : "server"; }
std::string DirectionName(Direction d) { return d == Direction::kTx ? "Tx" : "Rx"; }

std::string StatusName(Status s) {
  switch (s) {
    case Status::kMeasured: return "measured";
    case Status::kFailed: return "failed";
    case Status::kInterrupted: return "interrupted";
    case Status::kMissing: break;
  }
  return "missing";
}

}  // namespace thruvex::report

namespace thruvex::report {
namespace {

// The block size labels of one run, in order, each once.

struct RunSummary {
  Protocol protocol = Protocol::kUnknown;
  std::vector<std::string> labels;
};

std::vector<std::pair<int, RunSummary>> Runs(const Input& input) {
  std::vector<std::pair<int, RunSummary>> runs;
  for (const Measurement& m : input.results) {
    if (!m.run) continue;
    if (runs.empty() || runs.back().first != *m.run) runs.push_back({*m.run, {m.protocol, {}}});
    std::vector<std::string>& labels = runs.back().second.labels;
    if (labels.empty() || labels.back() != m.label) labels.push_back(m.label);
  }
  return runs;
}

bool AllBy(const Input& input, End end) {
  return !input.results.empty() && std::all_of(input.results.begin(), input.results.end(),
                                               [end](const Measurement& m) { return m.measured_by == end; });
}

}  // namespace

// thruvex prints nothing that both ends share (no time, no address, no port
// of the data connection), so a client's run and the server's are joined by
// their order alone: only when the inputs are one client output and one
// server output, and their runs of each protocol match one to one, in order,
// with the same block sizes. Then the server's records take the client's key.
void JoinRuns(std::vector<Input>& inputs) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (Measurement& m : inputs[i].results) {
      if (m.run) m.run_key = std::to_string(i + 1) + ":" + std::to_string(*m.run);
    }
  }
  if (inputs.size() != 2) return;
  Input* client = nullptr;
  Input* server = nullptr;
  for (Input& input : inputs) {
    if (AllBy(input, End::kClient)) client = &input;
    if (AllBy(input, End::kServer)) server = &input;
  }
  if (client == nullptr || server == nullptr) return;
  const auto client_runs = Runs(*client), server_runs = Runs(*server);
  std::map<int, std::string> key_of_server_run;
  for (const Protocol protocol : {Protocol::kTcp, Protocol::kUdp}) {
    std::vector<const std::pair<int, RunSummary>*> c, s;
    for (const auto& run : client_runs) {
      if (run.second.protocol == protocol) c.push_back(&run);
    }
    for (const auto& run : server_runs) {
      if (run.second.protocol == protocol) s.push_back(&run);
    }
    if (c.size() != s.size()) return;
    for (size_t k = 0; k < c.size(); ++k) {
      if (c[k]->second.labels != s[k]->second.labels) return;
      key_of_server_run[s[k]->first] = std::to_string(client - inputs.data() + 1) + ":" + std::to_string(c[k]->first);
    }
  }
  // Every server run must have found its client run.
  if (key_of_server_run.size() != server_runs.size()) return;
  for (Measurement& m : server->results) {
    if (m.run) m.run_key = key_of_server_run[*m.run];
  }
}

}  // namespace thruvex::report
