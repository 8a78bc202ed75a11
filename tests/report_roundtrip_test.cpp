// The printed format both ways: every line form, call report, note and
// setting line written with thruvex's own routines and read back by
// thruvex-report with the same fields. When the writer and the reader of a
// form drift apart, a case here fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "printed.h"
#include "report.h"
#include "thruvex.h"

namespace {

using thruvex::report::Direction;
using thruvex::report::End;
using thruvex::report::Limit;
using thruvex::report::Measurement;
using thruvex::report::Protocol;
using thruvex::report::ReadOutput;
using thruvex::report::ReadResult;
using thruvex::report::Status;
namespace printed = thruvex::printed;

// The banner text that opens each log built here. The client heads below put a newline after it,
// while the server heads append the listening line directly, so any line break there has to come
// from the pieces themselves.
std::string Banner() { return thruvex::BannerText(); }

// A client's line as the clients print it: the start, each figure (or the
// failed mark) with its loss over UDP, and the ends.
std::string ClientLine(int32_t size, const std::string& tx, const std::string& rx, int64_t tx_loss = -1,
                       int64_t rx_loss = -1) {
  // The figure is appended with no separator because FormatResult's text begins with its own
  // space, as in " 10.00 KByte/s".
  std::string line = thruvex::ClientLineStart(size) + tx;
  // A loss of 0 is still printed, so the test is for 0 and above; only a negative loss leaves the
  // mark out.
  if (tx_loss >= 0) line += thruvex::LossText(tx_loss);
  line += std::string(printed::kTxEnd) + rx;
  if (rx_loss >= 0) line += thruvex::LossText(rx_loss);
  return line + printed::kRxEnd + "\n";
}

std::string TcpClientHead() { return Banner() + "\n" + printed::kTcpClientConnected + "\n"; }
std::string UdpClientHead() { return Banner() + "\n" + printed::kUdpClientConnected + "\n"; }
// No newline follows the server's connection line: the text of ServerPhaseStart is joined straight
// to it, as the cases below do.
std::string TcpServerHead() { return Banner() + printed::kTcpListening + "\n" + printed::kTcpServerConnected; }
std::string UdpServerHead() { return Banner() + printed::kUdpListening + "\n" + printed::kUdpServerConnected; }
// The newline comes first because a server's last figure leaves its line open.
std::string ServerDone() { return std::string("\n") + printed::kDone + "\n"; }

// The form perror gives: the call, a colon, the error text and a newline. The error text comes
// from strerror, so the expected wording follows the C library the test runs on.
std::string CallReport(std::string_view call) { return std::string(call) + ": " + std::strerror(EPIPE) + "\n"; }

// A refusal is recorded without ending the test, and the result is returned anyway, so callers
// assert on their counts before they index into it.
ReadResult ReadBack(const std::string& text) {
  ReadResult r = ReadOutput("roundtrip", text);
  EXPECT_FALSE(r.error) << (r.error ? r.error->what : "") << "\n--- input ---\n" << text;
  return r;
}

// What one result should read as. A client line gives two results, Tx and then Rx, and a server
// phase line gives one.
struct Phase {
  End by;
  // Seen from the client, also in a server's log: ServerPhaseStart(false, ...), where the server
  // receives, is expected as kTx, and true, where it sends, as kRx.
  Direction direction;
  // The block size as the log words it: 1024 becomes "1k" and 1500 stays "1500", but 32767 is also
  // expected as "32k".
  const char* label;
  const char* figure;  // "" for a failed one
  int64_t loss;        // -1: none printed
};

// The assertions in here return from this function only, so after a mismatch the calling test goes
// on with its next case.
void ExpectPhases(const ReadResult& r, const std::vector<Phase>& want) {
  // The counts must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(r.input.results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("result " + std::to_string(i));
    const Measurement& m = r.input.results[i];
    EXPECT_EQ(m.measured_by, want[i].by);
    EXPECT_EQ(m.direction, want[i].direction);
    EXPECT_EQ(m.label, want[i].label);
    // A failed phase is checked by its status alone, a measured one by its figure's text, compared
    // exactly as printed.
    if (*want[i].figure == '\0') {
      EXPECT_EQ(m.status, Status::kFailed);
    } else {
      ASSERT_TRUE(m.figure);
      EXPECT_EQ(m.figure->text, want[i].figure);
    }
    // An absent loss becomes -1, so it cannot pass for a printed loss of 0.
    EXPECT_EQ(m.loss_percent.value_or(-1), want[i].loss);
  }
}

// The amounts are chosen to divide evenly by 6144: 61440 / 6144 is 10.00 KByte/s, 62914560 is 1024
// times that amount and gives 10.00 MByte/s, and 6442450944 gives 1.000 GByte/s. With 0 as the
// last argument the amount picks the unit, not the rate: 61439 prints as 10240 Byte/s, while 61440
// over 6200 prints as 9.91 KByte/s although that is slower.
TEST(PrintedFormat, EveryResultLineFormReadsBack) {
  const std::string failed = printed::kFailedFigure;
  // A last argument of 1 to 4 to FormatResult forces Byte, KByte, MByte or GByte, so 61440 in
  // MByte/s is 10 / 1024, printed 0.01, and an amount of 1 rounds to 0. LossPercent cuts the
  // fraction off: 13 of 1000 arrived is 98.7 percent lost and is expected as 98.
  const struct {
    const char* what;
    std::string text;
    // In the order the phases stand in the text, since ExpectPhases compares by position.
    std::vector<Phase> want;
  } cases[] = {
      {"a TCP client, every unit and label",
       TcpClientHead() +
           ClientLine(1024, thruvex::FormatResult(61439, 6144, 0), thruvex::FormatResult(61440, 6144, 0)) +
           ClientLine(1500, thruvex::FormatResult(62914560, 6144, 0), thruvex::FormatResult(6442450944, 6144, 0)) +
           ClientLine(32767, thruvex::FormatResult(1, 6144, 1), thruvex::FormatResult(1, 6144, 4)) + printed::kDone +
           "\n",
       {{End::kClient, Direction::kTx, "1k", "10240 Byte/s", -1},
        {End::kClient, Direction::kRx, "1k", "10.00 KByte/s", -1},
        {End::kClient, Direction::kTx, "1500", "10.00 MByte/s", -1},
        {End::kClient, Direction::kRx, "1500", "1.000 GByte/s", -1},
        {End::kClient, Direction::kTx, "32k", "0 Byte/s", -1},
        {End::kClient, Direction::kRx, "32k", "0.000 GByte/s", -1}}},
      {"a TCP client with failed phases",
       TcpClientHead() + ClientLine(8192, failed, thruvex::FormatResult(61440, 6144, 3)) +
           ClientLine(8192, thruvex::FormatResult(61440, 6144, 2), failed),
       {{End::kClient, Direction::kTx, "8k", "", -1},
        {End::kClient, Direction::kRx, "8k", "0.01 MByte/s", -1},
        {End::kClient, Direction::kTx, "8k", "10.00 KByte/s", -1},
        {End::kClient, Direction::kRx, "8k", "", -1}}},
      {"a UDP client with losses, and a failed phase",
       UdpClientHead() +
           ClientLine(65536, thruvex::FormatResult(1073741824, 6144, 0), thruvex::FormatResult(61440, 6144, 0), 0,
                      thruvex::LossPercent(1000, 13)) +
           ClientLine(1000, failed, thruvex::FormatResult(61440, 6144, 0), 100, 5),
       {{End::kClient, Direction::kTx, "64k", "170.67 MByte/s", 0},
        {End::kClient, Direction::kRx, "64k", "10.00 KByte/s", 98},
        {End::kClient, Direction::kTx, "1000", "", 100},
        {End::kClient, Direction::kRx, "1000", "10.00 KByte/s", 5}}},
      {"a TCP server's phases",
       TcpServerHead() + thruvex::ServerPhaseStart(false, 2048).text + thruvex::FormatResult(62914560, 6144, 0) +
           thruvex::ServerPhaseStart(true, 2048).text + thruvex::FormatResult(61440, 6200, 0) + ServerDone() +
           printed::kTcpListening + "\n",
       {{End::kServer, Direction::kTx, "2k", "10.00 MByte/s", -1},
        {End::kServer, Direction::kRx, "2k", "9.91 KByte/s", -1}}},
      {"a UDP server's phases, and a thread it could not start",
       UdpServerHead() + thruvex::ServerPhaseStart(false, 1500).text + thruvex::FormatResult(6442450944, 6144, 0) +
           thruvex::ServerPhaseStart(true, 1500).text + thruvex::FormatResult(61440, 6144, 1) + ServerDone() +
           printed::kNoThread + "\n",
       {{End::kServer, Direction::kTx, "1500", "1.000 GByte/s", -1},
        {End::kServer, Direction::kRx, "1500", "10240 Byte/s", -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectPhases(ReadBack(c.text), c.want);
  }
}

// Every call that thruvex reports, at every place a report can stand: on a
// line of its own before a run and after its connection line, and in the
// middle of a client's and a server's result line (standard error is
// unbuffered, standard output is not).
TEST(PrintedFormat, EveryCallReportReadsBackWhereverItStands) {
  // Taking the calls from the program's own table means that a call added there is tried in all
  // five places without a change here.
  for (const printed::Call& call : printed::kCalls) {
    const std::string report = CallReport(call.text);
    // The reader hands a report back without its line end, so the newline is cut off for the
    // comparison.
    const std::string text(report.substr(0, report.size() - 1));
    SCOPED_TRACE(text);
    // The two figures differ in unit, KByte/s and MByte/s, so a reader that swapped the phases
    // would be caught.
    const std::string tx = thruvex::FormatResult(61440, 6144, 0), rx = thruvex::FormatResult(62914560, 6144, 0);
    // In the three places inside a phase the report's newline splits the result line: the phase's
    // start stands before the report, and its figure opens the next line. The reader has to join
    // the halves again.
    const struct {
      const char* where;
      std::string log;
      size_t results;
      // A banner with no connection line after it counts as one failed run and gives no results.
      int failed_runs;
      // A report inside a phase marks that phase as interrupted and leaves the other measured; a
      // report between lines changes neither.
      Status tx, rx;
    } places[] = {
        {"before a run that made no connection", report + Banner(), 0, 1, Status::kMissing, Status::kMissing},
        {"after the connection line", TcpClientHead() + report + ClientLine(1024, tx, rx), 2, 0, Status::kMeasured,
         Status::kMeasured},
        {"inside the Tx phase of a client line",
         TcpClientHead() + thruvex::ClientLineStart(1024) + report + tx + printed::kTxEnd + rx + printed::kRxEnd + "\n",
         2, 0, Status::kInterrupted, Status::kMeasured},
        {"inside the Rx phase of a UDP client line",
         UdpClientHead() + thruvex::ClientLineStart(1024) + tx + thruvex::LossText(0) + printed::kTxEnd + report + rx +
             thruvex::LossText(3) + printed::kRxEnd + "\n",
         2, 0, Status::kMeasured, Status::kInterrupted},
        {"inside a server phase line",
         TcpServerHead() + thruvex::ServerPhaseStart(false, 1024).text + report + tx +
             thruvex::ServerPhaseStart(true, 1024).text + rx + ServerDone(),
         2, 0, Status::kInterrupted, Status::kMeasured},
    };
    for (const auto& p : places) {
      SCOPED_TRACE(p.where);
      const ReadResult r = ReadBack(p.log);
      // Fatal, since the next line reads the first entry; it ends the whole test, and the calls
      // after this one are not tried.
      ASSERT_EQ(r.input.errors.size(), 1u);
      EXPECT_EQ(r.input.errors[0].text, text);
      ASSERT_EQ(r.input.results.size(), p.results);
      EXPECT_EQ(r.input.failed_runs.size(), static_cast<size_t>(p.failed_runs));
      // Without results there is nothing to index, so the kMissing entries of that row are not
      // compared.
      if (p.results == 0) continue;
      EXPECT_EQ(r.input.results[0].status, p.tx);
      EXPECT_EQ(r.input.results[1].status, p.rx);
      // The interrupted phase keeps its figure as well. substr(1) drops the space that
      // FormatResult puts in front and the reader leaves out.
      EXPECT_EQ(r.input.results[0].figure->text, tx.substr(1));
      EXPECT_EQ(r.input.results[1].figure->text, rx.substr(1));
    }
  }
}

TEST(PrintedFormat, CallNamesAndKinds) {
  const struct {
    // The kind keeps its parentheses, so a call without a variant has "()" as its kind and not an
    // empty text.
    std::string_view text, name, kind;
  } cases[] = {
      {printed::kSendCall, "send", "()"},
      {printed::kBindDgramCall, "bind", "(DGRAM)"},
      {printed::kSocketStreamCall, "socket", "(STREAM)"},
      {printed::kSegmentSizeCall, "setsockopt", "(UDP_SEGMENT)"},
      {printed::kWriteStdoutCall, "write", "(stdout)"},
      {printed::kOpenDevNullCall, "open", "(/dev/null)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed::CallName(c.text), c.name);
    EXPECT_EQ(printed::CallKind(c.text), c.kind);
  }
}

// The setting lines on standard error: read as reports, not refused, and
// not taken for notes.
TEST(PrintedFormat, SettingLinesReadAsReports) {
  // ShortBufferLine takes the size asked for and then the sizes read back, -1 standing for a
  // direction with nothing to tell. SegmentsRefusedLine takes the size from which the fallback
  // holds, 0 for all sizes.
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"-w read back short", thruvex::ShortBufferLine(4194304, 212992, -1)},
      {"-w read back short both ways", thruvex::ShortBufferLine(8388608, 212992, 212992)},
      {"-g fallback for all sizes", thruvex::SegmentsRefusedLine(0, EINVAL)},
      {"-g fallback from a size", thruvex::SegmentsRefusedLine(1473, EIO)},
  };
  const std::string tx = thruvex::FormatResult(61440, 6144, 0);
  for (const auto& c : cases) {
    // The inner parentheses are needed: they make a std::string first, as two character pointers
    // cannot be added.
    SCOPED_TRACE(c.what + (": " + c.line));
    // These lines share their prefix with the notes on phases, so the reader must tell them apart
    // by what follows it. Without the prefix the check for no notes below would prove little.
    ASSERT_TRUE(c.line.starts_with(printed::kNotePrefix));
    // The line is joined as it is, because it carries its own newline; it stands between the
    // connection line and the result line.
    const ReadResult r = ReadBack(UdpClientHead() + c.line + ClientLine(1024, tx, tx, 0, 0));
    ASSERT_EQ(r.input.errors.size(), 1u);
    // Adding the newline back must give the written line exactly, so the prefix has to be part of
    // the report's text.
    EXPECT_EQ(r.input.errors[0].text + "\n", c.line);
    EXPECT_TRUE(r.input.notes.empty());
    EXPECT_EQ(r.input.results.size(), 2u);
  }
}

// Fills in a verdict by hand, so that a case can choose its window and round trip; the advice
// still comes from the program's own routine.
thruvex::Verdict Window(double window_bytes, double rtt_ms, double phase_s) {
  thruvex::Verdict v;
  v.held = thruvex::Held::kWindow;
  v.window_bytes = window_bytes;
  v.rtt_ms = rtt_ms;
  // One window per round trip, in bits per second: 196608 bytes at 20.3 ms is 1572864 bits /
  // 0.0203 s, about 77.5e6. The round trip must not be zero.
  v.bound_bps = window_bytes * 8.0 / (rtt_ms / 1000.0);
  v.phase_s = phase_s;
  v.advice = thruvex::WindowAdvice(rtt_ms, window_bytes);
  return v;
}

// Sets only what an idle verdict needs; the window, round trip and bound keep their defaults.
thruvex::Verdict Idle(double idle_s, double phase_s) {
  thruvex::Verdict v;
  v.held = thruvex::Held::kReceiverIdle;
  v.idle_s = idle_s;
  v.phase_s = phase_s;
  return v;
}

sockaddr_in Peer(const char* dotted) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // inet_addr already returns network byte order, so no conversion follows. The port stays zero,
  // and the notes are expected to give the address alone.
  a.sin_addr.s_addr = inet_addr(dotted);
  return a;
}

// Every kind of note, at both ends where thruvex writes it, made by the
// program's judging and wording routines, read back onto its phase with the
// fields it carries.
TEST(PrintedFormat, EveryNoteKindReadsBackWithItsFields) {
  const std::string f = thruvex::FormatResult(62914560, 6144, 0);  // " 10.00 MByte/s"
  const std::string zero = thruvex::FormatResultUnits(0, 1.0, 0);  // " 0 Byte/s"
  const sockaddr_in peer = Peer("198.18.0.2");
  // Each log puts its note where it can really stand: the first client Tx note falls inside the
  // result line, before the Rx figure, others follow the finished line, and the server's notes
  // come before its closing line.
  const struct {
    const char* what;
    std::string log;
    // For a client 0 is Tx and 1 is Rx; each server log here holds a single phase, so its note is
    // on 0.
    size_t result;                      // the phase the note is on
    std::optional<Limit> limited_by;    // none: a note that tells of no limit
    // A limit can come without its numbers: the queued client is expected as kReceiverIdle with no
    // idle time.
    double bound_bps, rtt_ms, idle_s;   // 0: none
    // What the host did not drop is put down to the network: of 82371 lost datagrams 80112 are the
    // host's, which leaves 2259. The server's row passes false for that count and expects no
    // network figure, which is not the same as 0.
    int64_t host_drops, network_drops;  // -1: none
    // A server's note names the client it served; a client's note names no peer.
    std::string peer;
  } cases[] = {
      {"window, client Tx",
       TcpClientHead() + thruvex::ClientLineStart(1024) + f + printed::kTxEnd +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientTx, 1024),
                             thruvex::VerdictBody(Window(196608, 20.3, 6.0), true)) +
           f + printed::kRxEnd + "\n",
       0, Limit::kWindow, 77.5e6, 20.3, 0, -1, -1, ""},
      {"window, client Rx",
       TcpClientHead() + ClientLine(8192, f, f) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientRx, 8192),
                             thruvex::VerdictBody(Window(4194304, 50, 6.0), true)),
       1, Limit::kWindow, 671e6, 50, 0, -1, -1, ""},
      {"window, server sending",
       TcpServerHead() + thruvex::ServerPhaseStart(true, 8192).text + f +
           thruvex::NoteLine(thruvex::ServerPhase(printed::kServerSendingPhase, 8192, peer),
                             thruvex::VerdictBody(Window(180224, 20.2, 6.0), false)) +
           ServerDone(),
       0, Limit::kWindow, 71.4e6, 20.2, 0, -1, -1, "198.18.0.2"},
      {"idle server, client Tx",
       TcpClientHead() + ClientLine(8192, f, f) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientTx, 8192),
                             thruvex::VerdictBody(Idle(5.8, 6.0), true)),
       0, Limit::kReceiverIdle, 0, 0, 5.8, -1, -1, ""},
      {"idle client, server sending",
       TcpServerHead() + thruvex::ServerPhaseStart(true, 1500).text + f +
           thruvex::NoteLine(thruvex::ServerPhase(printed::kServerSendingPhase, 1500, peer),
                             thruvex::VerdictBody(Idle(6.9, 7.0), false)) +
           ServerDone(),
       0, Limit::kReceiverIdle, 0, 0, 6.9, -1, -1, "198.18.0.2"},
      {"queued client, server receiving",
       TcpServerHead() + thruvex::ServerPhaseStart(false, 8192).text + f +
           thruvex::NoteLine(thruvex::ServerPhase(printed::kServerReceivingPhase, 8192, peer), thruvex::QueuedBody()) +
           ServerDone(),
       0, Limit::kReceiverIdle, 0, 0, 0, -1, -1, "198.18.0.2"},
      {"drops, UDP client Rx",
       UdpClientHead() + ClientLine(1024, f, f, 0, 12) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientRx, 1024),
                             thruvex::DropBody(80112, 82371, true, thruvex::QueueAdvice(212992))),
       1, Limit::kReceiveQueue, 0, 0, 0, 80112, 2259, ""},
      {"drops, UDP server receiving",
       UdpServerHead() + thruvex::ServerPhaseStart(false, 1024).text + f +
           thruvex::NoteLine(thruvex::ServerPhase(printed::kServerReceivingPhase, 1024, peer),
                             thruvex::DropBody(15006, 0, false, thruvex::QueueAdvice(212992))) +
           ServerDone(),
       0, Limit::kReceiveQueue, 0, 0, 0, 15006, -1, "198.18.0.2"},
      // Notes that tell of a phase without a limit to attach: a paced
      // sender short of its rate, a phase with no data, only the closing
      // block, cut short, a report that never came.
      {"paced sender short, UDP client Tx",
       UdpClientHead() + ClientLine(8192, f, f, 0, 0) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientTx, 8192), thruvex::ShortfallBody(8.5e6, 9000000)),
       0, std::nullopt, 0, 0, 0, -1, -1, ""},
      {"paced sender short, UDP server sending",
       UdpServerHead() + thruvex::ServerPhaseStart(true, 1024).text + f +
           thruvex::NoteLine(thruvex::ServerPhase(printed::kServerSendingPhase, 1024, peer),
                             thruvex::ShortfallBody(9.1e8, 1000000000)) +
           ServerDone(),
       0, std::nullopt, 0, 0, 0, -1, -1, "198.18.0.2"},
      {"no data before the server closed, TCP client Rx",
       TcpClientHead() + ClientLine(8192, f, zero) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientRx, 8192), thruvex::NoDataBody(0)),
       1, std::nullopt, 0, 0, 0, -1, -1, ""},
      {"no data for 66 s, TCP client Rx",
       TcpClientHead() + ClientLine(8192, f, zero) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientRx, 8192), thruvex::NoDataBody(66)),
       1, std::nullopt, 0, 0, 0, -1, -1, ""},
      {"only the closing block, TCP client Rx",
       TcpClientHead() + ClientLine(1024, f, f) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientRx, 1024), thruvex::ClosingBlockOnlyBody()),
       1, std::nullopt, 0, 0, 0, -1, -1, ""},
      {"cut short, TCP client Rx",
       TcpClientHead() + ClientLine(1024, f, f) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientRx, 1024), thruvex::CutShortBody()),
       1, std::nullopt, 0, 0, 0, -1, -1, ""},
      {"no datagram arrived, UDP client Rx",
       UdpClientHead() + ClientLine(1024, f, zero, 0, 100) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientRx, 1024), thruvex::NoDatagramBody(700)),
       1, std::nullopt, 0, 0, 0, -1, -1, ""},
      {"no report, UDP client Rx",
       UdpClientHead() + ClientLine(1024, f, f, 0, 0) +
           thruvex::NoteLine(thruvex::ClientPhase(printed::kClientRx, 1024), thruvex::NoReportBody()),
       1, std::nullopt, 0, 0, 0, -1, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadResult r = ReadBack(c.log);
    // Exactly one note is wanted, because the next check reads the first entry.
    ASSERT_EQ(r.input.notes.size(), 1u);
    EXPECT_TRUE(r.input.notes[0].attached);
    EXPECT_TRUE(r.input.errors.empty());
    // The phase must exist before it is taken by index.
    ASSERT_GT(r.input.results.size(), c.result);
    const Measurement& m = r.input.results[c.result];
    ASSERT_EQ(m.notes.size(), 1u);
    EXPECT_EQ(m.limited_by, c.limited_by);
    if (c.bound_bps > 0) {
      ASSERT_TRUE(m.bound_bits_per_second);
      // The note prints the bound rounded, so it is met within 1e6: the exact 77.48e6 for the
      // first window is compared with 77.5e6.
      EXPECT_NEAR(*m.bound_bits_per_second, c.bound_bps, 1e6);
    } else {
      // The bound has to be absent here; a bound of 0 would fail.
      EXPECT_FALSE(m.bound_bits_per_second);
    }
    // No tolerance is needed beyond the last bits, since 20.3 is printed in full and parses to the
    // same double.
    EXPECT_DOUBLE_EQ(m.round_trip_ms.value_or(0), c.rtt_ms);
    EXPECT_DOUBLE_EQ(m.idle_seconds.value_or(0), c.idle_s);
    EXPECT_EQ(m.host_drops.value_or(-1), c.host_drops);
    EXPECT_EQ(m.network_drops.value_or(-1), c.network_drops);
    EXPECT_EQ(m.peer, c.peer);
    // No other phase took it.
    for (size_t i = 0; i < r.input.results.size(); ++i) {
      // This bites in the client logs, which have a second phase of the same size; only the
      // direction in the note tells the two apart.
      if (i != c.result) {
        EXPECT_TRUE(r.input.results[i].notes.empty()) << i;
      }
    }
  }
}

// The remedy a window note names is the -w the program advises, read back as written.
TEST(PrintedFormat, WindowNoteRemedyAndKibiBytes) {
  const thruvex::Verdict v = Window(196608, 20.3, 6.0);
  const std::string note =
      thruvex::NoteLine(thruvex::ClientPhase(printed::kClientTx, 1024), thruvex::VerdictBody(v, true));
  // ParseNote takes a single line without its newline, which NoteLine adds.
  const auto read = thruvex::report::ParseNote(note.substr(0, note.size() - 1));
  ASSERT_TRUE(read) << note;
  // 196608 / 1024 is 192.
  EXPECT_EQ(read->window_kib.value_or(0), 192);
  // The expected remedy is worded from the same advice, so a change of the advice formula does not
  // break this case.
  EXPECT_EQ(read->remedy, thruvex::BufSizeText(v.advice));
  EXPECT_EQ(read->label, "1k");
}

}  // namespace

namespace {

// The lines about the run itself: -r's (read as the run's pace, not as a
// report), and a client without a protocol and lost notes (reports).
TEST(PrintedFormat, RunLinesReadBack) {
  const std::string tx = thruvex::FormatResult(61440, 6144, 0);
  // The suffixes are decimal: 9m is 9000000 bits per second and not 9 times 1048576.
  for (const auto& [line, rate] : std::vector<std::pair<std::string, double>>{
           {thruvex::PacingLine("9m", 9000000, false, true), 9e6},
           {thruvex::PacingLine("2g", 2000000000, true, false), 2e9},
       }) {
    SCOPED_TRACE(line);
    // The pacing line belongs between the banner and the connection line, a place UdpClientHead
    // leaves no room for, so the head is put together by hand.
    const ReadResult r =
        ReadBack(Banner() + line + "\n" + printed::kUdpClientConnected + "\n" + ClientLine(1024, tx, tx, 0, 0));
    EXPECT_TRUE(r.input.errors.empty());
    ASSERT_EQ(r.input.results.size(), 2u);
    // The pace belongs to the run, so both phases must carry it, and exactly.
    for (const Measurement& m : r.input.results) EXPECT_EQ(m.paced_bits_per_second.value_or(0), rate);
  }
  for (const std::string& line :
       {std::string(printed::kNoProtocolLine), thruvex::LostNotesLine(1), thruvex::LostNotesLine(3)}) {
    SCOPED_TRACE(line);
    // These lines follow the finished result line and bring their own newline; the run before them
    // must still read without a refusal.
    const ReadResult r = ReadBack(UdpClientHead() + ClientLine(1024, tx, tx, 0, 0) + line);
    ASSERT_EQ(r.input.errors.size(), 1u);
    EXPECT_EQ(r.input.errors[0].text + "\n", line);
    EXPECT_TRUE(r.input.notes.empty());
  }
}

}  // namespace
