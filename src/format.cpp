// Result formatting and printing: block size labels, throughput figures, and
// the servers' standard output, on which lines of different threads never mix.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "thruvex.h"

namespace thruvex {

Label PacketSize(int32_t n) {
  Label label{};
  // 64-bit arithmetic so that the kilobyte rounding of the largest sizes
  // cannot overflow; the result is the same as in 32 bits everywhere else.
  const int64_t value = n;
  if (units::LabelledInKilobytes(value)) {
    std::snprintf(label.text, sizeof label.text, "%2lldk", static_cast<long long>((value + 512) / 1024));
  } else {
    std::snprintf(label.text, sizeof label.text, "%lld", static_cast<long long>(value));
  }
  return label;
}

std::string FormatResult(int64_t count, long elapsed, int32_t format) {
  return FormatResultUnits(count, static_cast<double>(elapsed), format);
}

std::string FormatResultUnits(int64_t count, double units, int32_t format) {
  constexpr double kPerKilo = 0.0009765625;  // exactly 1/1024
  if (format == 0) {
    // The unit follows the amount of data moved, not the rate.
    if (count < 61440)
      format = 1;
    else if (count < 62914560)
      format = 2;
    else if (count < INT64_C(6442450944))
      format = 3;
    else
      format = 4;
  }
  const double bytes = static_cast<double>(count);
  // units count 1/1024 s, so bytes/units is KByte/s
  double value = 0;
  switch (format) {
    case 1: value = bytes * 1024.0 / units; break;
    case 2: value = bytes / units; break;
    case 3: value = bytes / units * kPerKilo; break;
    case 4: value = bytes / units * kPerKilo * kPerKilo; break;
    default: return {};
  }
  const units::Unit& unit = units::kUnits[static_cast<size_t>(format - 1)];
  char text[64];
  std::snprintf(text, sizeof text, " %.*f %.*s", unit.decimals, value, static_cast<int>(unit.name.size()),
                unit.name.data());
  return text;
}

std::string ClientLineStart(int32_t size) {
  return printed::kClientLineHead + std::string(PacketSize(size).text) + printed::kClientLabelEnd;
}

std::string LossText(int64_t percent) { return printed::kLossOpen + std::to_string(percent) + printed::kLossClose; }

PhaseLine ServerPhaseStart(bool sending, int32_t size) {
  PhaseLine line{};
  std::snprintf(line.text, sizeof line.text, "\n%s%s%s", sending ? printed::kServerSending : printed::kServerReceiving,
                PacketSize(size).text, printed::kServerLabelEnd);
  return line;
}

namespace {

constexpr int kChannels = 2;
// The owner of standard output while notes go to standard error, without
// the lock: every channel's text waits meanwhile, so that no text of
// standard output comes between a note and the line it follows.
constexpr int kNoteWriter = kChannels;

// Text that a channel holds back behind another channel's unfinished line is
// written out, after a line end, once it reaches this much. A peer can keep a
// line open for a long time (a trickling client holds a TCP receive phase for
// 66 s, a UDP client its receive phase between reports), and meanwhile every
// connection that the other server serves adds its lines; without a limit the
// server's memory would grow with each one. Ordinary runs hold back a few
// hundred bytes at most.
constexpr size_t kMostHeldBack = 65536;

// What the channels hold back, and whose line is unfinished on standard
// output. Never destroyed: a server thread may still print while the
// process exits.
struct Output {
  std::mutex lock;
  std::string pending[kChannels];
  // A channel's lines for standard error: they wait until no line is
  // unfinished on standard output and the channel's text is out, so that a
  // note never comes before the figure it is about, nor inside a line.
  std::string notes[kChannels];
  // Notes whose turn has come, to be written once the lock is released.
  std::string ready;
  int owner = -1;  // the channel whose line is unfinished, kNoteWriter, or -1
};

Output& Out() {
  static Output* out = new Output;
  return *out;
}

thread_local int current_channel = -1;

std::atomic<bool> stdout_failed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Notes that standard error could not take at once, not yet said.
std::atomic<unsigned long> lost_notes{0};
// Notes go to standard error one writer at a time, so that the room that
// one has found is not taken by another.
std::mutex& NoteLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// One line on standard error if it can take the line at once: a line of at
// most PIPE_BUF bytes goes to a pipe in one piece, and when the pipe has
// room for it the write does not wait. False when it was not written.
bool WriteLineNow(std::string_view line) {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  int ready = 0;
  while ((ready = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (ready <= 0 || (p.revents & POLLOUT) == 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return false;
  line = line.substr(0, std::min<size_t>(line.size(), PIPE_BUF));
  ssize_t n;
  while ((n = write(STDERR_FILENO, line.data(), line.size())) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(line.size());
}

// Notes, line by line, without waiting: what standard error cannot take
// now is dropped and counted, and the count is said before the next line
// that it takes.
void WriteNotesNow(std::string_view text) {
  std::lock_guard<std::mutex> hold(NoteLock());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(0, length);
    text.remove_prefix(length);
    const unsigned long lost = lost_notes.load();
    if (lost > 0) {
      if (!WriteLineNow(LostNotesLine(lost))) {
        lost_notes.fetch_add(1);
        continue;
      }
      lost_notes.fetch_sub(lost);
    }
    if (!WriteLineNow(line)) lost_notes.fetch_add(1);
  }
}

// The first failure of standard output is reported; later ones would only
// repeat it.
void NoteStdoutFailure(int err) {
  if (stdout_failed.exchange(true)) return;
  // Said like a failed call, without waiting for standard error either.
  char text[160];
  std::snprintf(text, sizeof text, "%s: %s\n", printed::kWriteStdoutCall, std::strerror(err != 0 ? err : EIO));
  WriteNotesNow(text);
}

// Notes a write of standard output that has failed. The C library drops
// what it could not write, so the reason is read at once, while errno
// still holds it.
void CheckStdout() {
  if (!std::ferror(stdout)) return;
  const int err = errno;
  std::clearerr(stdout);
  NoteStdoutFailure(err);
}

void WriteStdout(std::string_view text) {
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  CheckStdout();
}

// Writes text of a channel to standard output; the caller holds the lock.
// A server's log is followed as it grows (a file, a pipe, the journal), so
// every line goes out as soon as it is complete.
void Emit(Output& o, int channel, std::string_view text) {
  if (text.empty()) return;
  WriteStdout(text);
  o.owner = text.back() == '\n' ? -1 : channel;
  if (o.owner < 0) (void)FlushStdout();
}

// A channel's notes take their turn once no line is unfinished and the
// channel holds no text back; the caller holds the lock.
void TakeNotes(Output& o, int channel) {
  if (o.owner >= 0 || !o.pending[channel].empty() || o.notes[channel].empty()) return;
  o.ready.append(o.notes[channel]);
  o.notes[channel].clear();
}

// Once no line is unfinished, what the other channels held back follows,
// until one of them leaves a line unfinished in its turn, or notes are
// ready to go first.
void Drain(Output& o) {
  for (int c = 0; c < kChannels && o.owner < 0 && o.ready.empty(); ++c) {
    Emit(o, c, o.pending[c]);
    o.pending[c].clear();
    TakeNotes(o, c);
  }
  for (int c = 0; c < kChannels && o.owner < 0; ++c) TakeNotes(o, c);
}

// Writes the notes whose turn has come, with the lock released; every
// channel's text waits meanwhile. The caller holds the lock through `hold`.
void ShipNotes(Output& o, std::unique_lock<std::mutex>& hold) {
  while (!o.ready.empty() && o.owner < 0) {
    std::string text;
    text.swap(o.ready);
    (void)FlushStdout();  // the text that the notes follow comes first
    o.owner = kNoteWriter;
    hold.unlock();
    WriteNotesNow(text);
    hold.lock();
    o.owner = -1;
    Drain(o);
  }
}

// A channel's text, line by line: each line end gives the others their turn.
void Put(Output& o, int channel, std::string_view text) {
  while (!text.empty()) {
    if (o.owner >= 0 && o.owner != channel) {
      std::string& held = o.pending[channel];
      held.append(text);
      // Notes on their way take a moment only: nothing to cut short.
      if (held.size() < kMostHeldBack || o.owner == kNoteWriter) return;
      // As on a stop signal: the unfinished line ends here, and the held text follows.
      WriteStdout("\n");
      o.owner = -1;
      Emit(o, channel, held);
      held.clear();
      TakeNotes(o, channel);
      return;
    }
    // Notes whose turn has come go before the rest of the text.
    if (!o.ready.empty()) {
      o.pending[channel].append(text);
      return;
    }
    const size_t end = text.find('\n');
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    Emit(o, channel, text.substr(0, length));
    text.remove_prefix(length);
    Drain(o);
  }
}

}  // namespace

void UseChannel(Channel channel) { current_channel = static_cast<int>(channel); }

void Say(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return;
  const std::string_view line(text, std::min<size_t>(static_cast<size_t>(length), sizeof text - 1));
  if (current_channel < 0) {
    WriteStdout(line);
    return;
  }
  Output& o = Out();
  std::unique_lock<std::mutex> hold(o.lock);
  Put(o, current_channel, line);
  ShipNotes(o, hold);
}

bool FlushStdout() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int err = errno;
    std::clearerr(stdout);
    NoteStdoutFailure(err);
  }
  return !StdoutFailed();
}

bool StdoutFailed() { return stdout_failed.load(); }

void SayFlush() {
  if (current_channel < 0) {
    (void)FlushStdout();
    return;
  }
  Output& o = Out();
  std::lock_guard<std::mutex> hold(o.lock);
  (void)FlushStdout();
}

void FlushOutput(void (*progress)()) {
  Output& o = Out();
  // A writer stuck on a stalled reader holds the lock for good; then the
  // caller, watching for progress, ends the process without this.
  std::unique_lock<std::mutex> hold(o.lock);
  // Piece by piece, so that a slow reader that still takes something is
  // told apart from one that has stalled.
  constexpr size_t kPiece = 4096;
  auto write_out = [&](std::string_view text) {
    for (size_t at = 0; at < text.size(); at += kPiece) {
      WriteStdout(text.substr(at, kPiece));
      (void)FlushStdout();
      if (progress != nullptr) progress();
    }
  };
  // Notes on their way finish first.
  while (o.owner == kNoteWriter) {
    hold.unlock();
    std::this_thread::yield();
    hold.lock();
  }
  for (int c = 0; c < kChannels; ++c) {
    if (o.pending[c].empty()) continue;
    // A held-back line never continues another thread's unfinished one.
    if (o.owner >= 0 && o.owner != c) write_out("\n");
    write_out(o.pending[c]);
    o.owner = o.pending[c].back() == '\n' ? -1 : c;
    o.pending[c].clear();
  }
  // What the last lines are about: after a line end, so that no note
  // continues a figure's line.
  std::string notes;
  for (int c = 0; c < kChannels; ++c) {
    notes.append(o.notes[c]);
    o.notes[c].clear();
  }
  notes.insert(0, o.ready);
  o.ready.clear();
  if (!notes.empty() && o.owner >= 0) {
    write_out("\n");
    o.owner = -1;
  }
  (void)FlushStdout();
  if (notes.empty()) {
    hold.unlock();
  } else {
    const int owner = o.owner;
    o.owner = kNoteWriter;
    hold.unlock();
    WriteNotesNow(notes);
    hold.lock();
    o.owner = owner;
    hold.unlock();
  }
  SayLostNotes();
}

void SayNote(std::string_view line) {
  if (current_channel < 0) {
    (void)FlushStdout();
    WriteNotesNow(line);
    return;
  }
  Output& o = Out();
  std::unique_lock<std::mutex> hold(o.lock);
  // Bounded like the text it follows: a phase writes a note or two.
  if (o.notes[current_channel].size() < kMostHeldBack) o.notes[current_channel].append(line);
  TakeNotes(o, current_channel);
  ShipNotes(o, hold);
}

void SayLostNotes() {
  std::lock_guard<std::mutex> hold(NoteLock());
  const unsigned long lost = lost_notes.load();
  if (lost > 0 && WriteLineNow(LostNotesLine(lost))) lost_notes.fetch_sub(lost);
}

void print_result(int64_t count, long elapsed) { Say("%s", FormatResult(count, elapsed, nFormat).c_str()); }

void PrintMeasured(long elapsed, int64_t bytes, const char* failed) {
  if (elapsed == kFailedMeasurement)
    Say("%s", failed);
  else
    print_result(bytes, elapsed);
}

double PrintPhaseFigure(const timeval& start, const timeval& stop, int64_t bytes, const char* failed) {
  const long elapsed = ElapsedUnits(start, stop, kTimerScale);
  if (elapsed == kFailedMeasurement) {
    Say("%s", failed);
    return 0;
  }
  if (elapsed != 0) {
    print_result(bytes, elapsed);
    return static_cast<double>(elapsed);
  }
  // Less than one unit: the figure over the time it really took, never infinite.
  const double units = ElapsedUnitsFine(start, stop, kTimerScale);
  Say("%s", FormatResultUnits(bytes, units, nFormat).c_str());
  return units;
}

}  // namespace thruvex
