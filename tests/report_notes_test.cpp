// thruvex-report and thruvex's phase notes: each kind of note line read to
// its values, client and server, malformed lines and refused settings not
// taken for notes; the notes found wherever they stand in a 2>&1 capture and
// attached to their phase; and what the JSON, CSV, comparison gate and
// matrix make of a figure that a window or an idle receiver held back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "report.h"
#include "report_tool.h"
#include "scratch.h"

namespace {

using tvtest::FixturePath;
using tvtest::ReadFile;
using tvtest::Report;

namespace fs = std::filesystem;
using nlohmann::json;
using thruvex::report::Input;
using thruvex::report::Measurement;
using thruvex::report::NoteAt;
using thruvex::report::ParseNote;
using thruvex::report::PhaseNote;
using thruvex::report::ReadOutput;
using thruvex::report::ReadResult;
using tvtest::RunCommand;
using tvtest::RunResult;

const std::string kBinary = REPORT_BINARY;
using tvtest::Scratch;

// Stands in the tables for a value the note does not give. A negative number cannot collide with a
// real one: zero is a genuine reading here, as in "the network lost 0", and has to stay distinct
// from absent.
constexpr double kNone = -1;

// Turns an absent limit into the word "null", so that a table can hold the expected limit as a
// plain string and one string comparison covers both cases.
std::string LimitOf(const std::optional<thruvex::report::Limit>& l) { return l ? LimitName(*l) : "null"; }
// Flattens an optional to a plain number, with kNone for empty, so that one expectation checks
// both whether the value is there and what it is. The overload below widens counts to double,
// which is exact for integers up to 2^53, so the counts can still be compared with EXPECT_EQ.
double Or(const std::optional<double>& v) { return v ? *v : kNone; }
double Or(const std::optional<int64_t>& v) { return v ? static_cast<double>(*v) : kNone; }

// ---------------------------------------------------------------------------
// The note lines, one of each kind and form.

TEST(ReportNotes, EachKindReadToItsValues) {
  // The direction is told from the client's side whichever end wrote the line: a server's
  // "Sending" is expected as Rx and its "Receiving" as Tx. Rates scale by powers of 1000, so 953
  // kbit/s is 953e3, while window sizes are in KiB and are not among the values checked. Of "5.8
  // of 6.0 s" only the first number becomes the idle time. The remedy is the size after the first
  // -w, and stays empty for an idle receiver, whose note advises no setting.
  const struct {
    const char* line;
    const char* end;
    const char* direction;
    const char* label;
    const char* address;
    const char* protocol;
    const char* limit;
    double bound, rtt, idle;
    double host, lost, network;
    bool queued;
    const char* remedy;
  } cases[] = {
      {"thruvex: Tx 8k: limited by the 192 KiB window at 20.3 ms round trip (at most 77 Mbit/s); run both ends with "
       "-w 4m or -w 0",
       "client", "Tx", "8k", "", "TCP", "window", 77e6, 20.3, kNone, kNone, kNone, kNone, false, "4m"},
      {"thruvex: Rx 32k: limited by the 4096 KiB window at 50.1 ms round trip (at most 1.23 Gbit/s); run both ends "
       "with -w 8m or -w 0",
       "client", "Rx", "32k", "", "TCP", "window", 1.23e9, 50.1, kNone, kNone, kNone, kNone, false, "8m"},
      {"thruvex: Sending 1500 to 198.18.0.2: limited by the 64 KiB window at 550.0 ms round trip (at most 953 "
       "kbit/s); run both ends with -w 512k or -w 0",
       "server", "Rx", "1500", "198.18.0.2", "TCP", "window", 953e3, 550, kNone, kNone, kNone, kNone, false, "512k"},
      {"thruvex: Tx 8k: the server took no data for 5.8 of 6.0 s (it was serving another client); this figure is not "
       "the link's",
       "client", "Tx", "8k", "", "TCP", "receiver_idle", kNone, kNone, 5.8, kNone, kNone, kNone, false, ""},
      {"thruvex: Sending 8k to 127.0.0.3: the client took no data for 4.9 of 6.0 s; this figure is not the link's",
       "server", "Rx", "8k", "127.0.0.3", "TCP", "receiver_idle", kNone, kNone, 4.9, kNone, kNone, kNone, false, ""},
      {"thruvex: Receiving 8k from 127.0.0.3: the client's data had arrived while another client was served; this "
       "figure is not the link's",
       "server", "Tx", "8k", "127.0.0.3", "TCP", "receiver_idle", kNone, kNone, kNone, kNone, kNone, kNone, true, ""},
      {"thruvex: Rx 1k: this host's socket queue dropped 1234 of the 1500 datagrams lost (the network lost 266); run "
       "both ends with -w 4m, or give the receiver a quieter CPU",
       "client", "Rx", "1k", "", "UDP", "receive_queue", kNone, kNone, kNone, 1234, 1500, 266, false, "4m"},
      // Every datagram lost was this host's own queue's.
      {"thruvex: Rx 64k: this host's socket queue dropped 1500 of the 1500 datagrams lost (the network lost 0); run "
       "both ends with -w 8m, or give the receiver a quieter CPU",
       "client", "Rx", "64k", "", "UDP", "receive_queue", kNone, kNone, kNone, 1500, 1500, 0, false, "8m"},
      {"thruvex: Receiving 1k from 198.19.255.255: this host's socket queue dropped 7 datagrams; run both ends with "
       "-w 4m, or give the receiver a quieter CPU",
       "server", "Tx", "1k", "198.19.255.255", "UDP", "receive_queue", kNone, kNone, kNone, 7, kNone, kNone, false,
       "4m"},
  };
  // The enum values are compared through their printed names, so a wrong name fails here just as a
  // wrong value does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<PhaseNote> note = ParseNote(c.line);
    // Fatal on purpose: the expectations below dereference the note, which would be undefined
    // behaviour on an empty optional.
    ASSERT_TRUE(note);
    EXPECT_EQ(EndName(note->end), c.end);
    EXPECT_EQ(DirectionName(note->direction), c.direction);
    EXPECT_EQ(note->label, c.label);
    EXPECT_EQ(note->address, c.address);
    EXPECT_EQ(ProtocolName(note->protocol), c.protocol);
    EXPECT_EQ(LimitOf(note->limited_by), c.limit);
    // A rate is a decimal number times a power of ten, such as 1.23 times 1e9, and may differ from
    // the literal 1.23e9 in the last bit. The tolerant comparison allows a few such units, while
    // the counts below must match exactly.
    EXPECT_DOUBLE_EQ(Or(note->bound_bits_per_second), c.bound);
    EXPECT_DOUBLE_EQ(Or(note->round_trip_ms), c.rtt);
    EXPECT_DOUBLE_EQ(Or(note->idle_seconds), c.idle);
    EXPECT_EQ(Or(note->host_drops), c.host);
    EXPECT_EQ(Or(note->lost), c.lost);
    EXPECT_EQ(Or(note->network_drops), c.network);
    // The form about data that arrived while another client was served gives no seconds, so the
    // limit alone would not tell it from an idle receiver with a time. This flag does, and it must
    // be false for the other forms.
    EXPECT_EQ(note->queued, c.queued);
    EXPECT_EQ(note->remedy, c.remedy);
    // The note keeps its whole line, prefix included, since the reports print it back word for
    // word.
    EXPECT_EQ(note->text, c.line);
  }
}

// Lines that are no note: refused settings, notes cut or grown, numbers and
// names out of form, and bodies on a phase that never writes them.
TEST(ReportNotes, MalformedLinesAndRefusedSettingsAreNoNotes) {
  // This body and the four after it are well formed, and each is accepted on at least one phase in
  // the test above. A line that joins one of them to a bad prefix or phase can therefore be
  // refused only for that prefix or phase. Keep them valid when the wording of the notes changes,
  // or the lines below would be refused for the wrong reason and still pass.
  const std::string window =
      ": limited by the 192 KiB window at 20.3 ms round trip (at most 77 Mbit/s); run both ends "
      "with -w 4m or -w 0";
  const std::string idle =
      ": the server took no data for 5.8 of 6.0 s (it was serving another client); this figure is not the link's";
  const std::string queued =
      ": the client's data had arrived while another client was served; this figure is not the link's";
  const std::string drops =
      ": this host's socket queue dropped 7 datagrams; run both ends with -w 4m, or give the "
      "receiver a quieter CPU";
  const std::string split =
      ": this host's socket queue dropped 1234 of the 1500 datagrams lost (the network lost "
      "266); run both ends with -w 4m, or give the receiver a quieter CPU";
  // Each line should be wrong in one respect only. The count "0123", for example, is paired with
  // 1377 so that 123 + 1377 = 1500 adds up and only the leading zero is left to refuse. Likewise
  // 1234 + 267 = 1501 misses the 1500 lost by one, where 266 would be accepted.
  const std::vector<std::string> lines = {
      // Refused settings begin the same way but name no phase.
      "thruvex: TCP port 0 is outside 1..65535",
      "thruvex: -w 12x: not a size",
      "thruvex: Tx: limited by the window",
      // The prefix, exactly.
      "Tx 8k" + window,
      "THRUVEX: Tx 8k" + window,
      " thruvex: Tx 8k" + window,
      // Phases out of form.
      "thruvex: Tx  8k" + window,
      "thruvex: Tx 8q" + window,
      "thruvex: Tx 1023" + window,  // thruvex labels 1023 bytes "1k"
      "thruvex: TX 8k" + window,
      "thruvex: Sending 8k" + window,
      "thruvex: Sending 8k to 256.0.0.1" + window,
      "thruvex: Sending 8k to 127.0.0" + window,
      "thruvex: Sending 8k to 127.0.0.01" + window,
      "thruvex: Sending 8k to localhost" + window,
      "thruvex: Receiving 8k to 127.0.0.1" + drops,
      // Bodies cut, grown or with numbers out of form.
      "thruvex: Tx 8k: limited by the 192 KiB window at 20.3 ms round trip",
      "thruvex: Tx 8k" + window + " ",
      "thruvex: Tx 8k" + window + "; and more",
      "thruvex: Tx 8k: limited by the -192 KiB window at 20.3 ms round trip (at most 77 Mbit/s); run both ends with -w "
      "4m or -w 0",
      "thruvex: Tx 8k: limited by the 192 KiB window at 2e1 ms round trip (at most 77 Mbit/s); run both ends with -w "
      "4m or -w 0",
      "thruvex: Tx 8k: limited by the 192 KiB window at 20.3 ms round trip (at most 7.7e1 Mbit/s); run both ends with "
      "-w 4m or -w 0",
      "thruvex: Tx 8k: limited by the 192 KiB window at 20.3 ms round trip (at most 77 MByte/s); run both ends with -w "
      "4m or -w 0",
      "thruvex: Tx 8k: limited by the 192 KiB window at 20.3 ms round trip (at most 77 Mbit/s); run both ends with -w "
      "4x or -w 0",
      "thruvex: Tx 8k: the server took no data for some of 6.0 s (it was serving another client); this figure is not "
      "the link's",
      "thruvex: Rx 1k: this host's socket queue dropped 0123 of the 1500 datagrams lost (the network lost 1377); run "
      "both ends with -w 4m, or give the receiver a quieter CPU",
      // The split must add up, and no more can be dropped here than were lost.
      "thruvex: Rx 1k: this host's socket queue dropped 1234 of the 1500 datagrams lost (the network lost 267); run "
      "both ends with -w 4m, or give the receiver a quieter CPU",
      "thruvex: Rx 1k: this host's socket queue dropped 1600 of the 1500 datagrams lost (the network lost 0); run "
      "both ends with -w 4m, or give the receiver a quieter CPU",
      // A body on a phase that never writes it.
      "thruvex: Rx 8k" + idle,
      "thruvex: Sending 8k to 127.0.0.1" + idle,
      "thruvex: Receiving 8k from 127.0.0.1: the client took no data for 4.9 of 6.0 s; this figure is not the link's",
      "thruvex: Tx 8k" + queued,
      "thruvex: Sending 8k to 127.0.0.1" + queued,
      "thruvex: Rx 1k" + drops,
      "thruvex: Tx 1k" + split,
      "thruvex: Receiving 1k from 127.0.0.1" + split,
      "thruvex: Sending 1k to 127.0.0.1" + drops,
      "thruvex: Tx 8k: the network held this phase back",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseNote(line));
    // The finder has to be as strict as the parser. A complete line at offset 0 that is no note
    // gives length 0, so a caller would not cut it out of the capture as one.
    EXPECT_EQ(NoteAt(line + "\n", 0), 0u);
  }
}

// NoteAt is given a text and an offset and returns how many characters the note there takes up,
// its line end included, or 0 if none begins at exactly that offset.
TEST(ReportNotes, FoundWhereTheyStand) {
  // The note follows the figure with no line break between them, as happens when stderr lands in
  // the capture before stdout has ended its line.
  const std::string note =
      "thruvex: Sending 8k to 127.0.0.2: the client took no data for 4.9 of 6.0 s; this figure is not the link's";
  const std::string phase = "Sending to client, packet size  8k ...  8.58 MByte/s";
  // The length takes in one line end and no more: 1 for "\n", 2 for "\r\n", 0 where the input
  // simply stops, and the blank line after it is left alone. The last two rows show that the
  // offset is not a place to search from: at 0 the note lies further on, and one character past
  // its start the prefix is already broken, so both give 0.
  const struct {
    std::string text;
    size_t at;
    size_t length;
  } cases[] = {
      {phase + note + "\n\nDone.\n", phase.size(), note.size() + 1},
      {phase + note + "\r\n\r\n", phase.size(), note.size() + 2},
      {phase + note, phase.size(), note.size()},  // the input's end
      {phase + note + "\n", 0, 0},
      {phase + note + "\n", phase.size() + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NoteAt(c.text, c.at), c.length);
  }
}

// ---------------------------------------------------------------------------
// The fixtures: every result with what its notes say.

Input Read(const std::string& name, const std::string& text) {
  // The message below reads the error through its optional, which is sound because gtest evaluates
  // the streamed part only when the expectation fails, that is, when an error is there. The
  // failure is not fatal, and the input is returned either way.
  ReadResult r = ReadOutput(name, text);
  EXPECT_FALSE(r.error) << name << ":" << r.error->line << ": " << r.error->what;
  return r.input;
}

// One expected result of a fixture. The line is the one its figure stands on, so a client's Tx and
// Rx share it. A limit of "null" also means that the result must carry no note.
struct Want {
  int line;
  const char* direction;
  const char* label;
  const char* figure;
  const char* limit;
  double bound, rtt, idle, host, network;
  const char* peer;
};

// Compares the results by position, so the order of the table is the order of the phases in the
// capture. The ASSERT macros need a function returning void, and a failed one leaves only this
// function: the calling test goes on with its next checks.
void ExpectNotes(const Input& input, const std::vector<Want>& want) {
  ASSERT_EQ(input.results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("result " + std::to_string(i));
    const Measurement& m = input.results[i];
    const Want& w = want[i];
    EXPECT_EQ(m.line, w.line);
    EXPECT_EQ(DirectionName(m.direction), w.direction);
    EXPECT_EQ(m.label, w.label);
    // A measured phase must have a figure. Stopping here keeps the next line from dereferencing an
    // empty optional.
    ASSERT_TRUE(m.figure);
    EXPECT_EQ(m.figure->text, w.figure);
    EXPECT_EQ(StatusName(m.status), "measured");
    EXPECT_EQ(LimitOf(m.limited_by), w.limit);
    // The tables rely on at most one note to a phase: exactly one where a limit is expected and
    // none elsewhere. A fixture with two notes on one phase would need this line changed.
    EXPECT_EQ(m.notes.size(), std::string(w.limit) == "null" ? 0u : 1u);
    EXPECT_DOUBLE_EQ(Or(m.bound_bits_per_second), w.bound);
    EXPECT_DOUBLE_EQ(Or(m.round_trip_ms), w.rtt);
    EXPECT_DOUBLE_EQ(Or(m.idle_seconds), w.idle);
    EXPECT_EQ(Or(m.host_drops), w.host);
    EXPECT_EQ(Or(m.network_drops), w.network);
    // The peer comes from the address in the note. A server's phase without a note therefore has
    // an empty peer, as does any phase marked by a client's note, which names no address.
    EXPECT_EQ(m.peer, w.peer);
    EXPECT_TRUE(m.errors.empty());
  }
}

TEST(ReportNotes, FixturesAttachEveryNoteToItsPhase) {
  const struct {
    const char* file;
    std::vector<Want> want;
    std::vector<int> note_lines;
  } cases[] = {
      {"notes-tcp-client-window.txt",
       {{6, "Tx", "1k", "8.61 MByte/s", "window", 77.5e6, 20.3, kNone, kNone, kNone, ""},
        {6, "Rx", "1k", "11.37 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""},
        {8, "Tx", "8k", "8.65 MByte/s", "window", 77.5e6, 20.3, kNone, kNone, kNone, ""},
        {8, "Rx", "8k", "8.58 MByte/s", "window", 71.4e6, 20.2, kNone, kNone, kNone, ""}},
       {7, 9, 10}},
      {"notes-tcp-client-queued.txt",
       {{6, "Tx", "8k", "39.29 KByte/s", "receiver_idle", kNone, kNone, 5.8, kNone, kNone, ""},
        {6, "Rx", "8k", "801.12 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""}},
       {7}},
      {"notes-udp-client-drops.txt",
       {{6, "Tx", "1k", "117.21 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""},
        {6, "Rx", "1k", "98.40 MByte/s", "receive_queue", kNone, kNone, kNone, 80112, 2259, ""},
        {8, "Tx", "8k", "682.77 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""},
        {8, "Rx", "8k", "740.57 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""}},
       {7}},
      // Notes in the middle of the server's lines: after a figure, and
      // before one that came later.
      {"notes-tcp-server.txt",
       {{7, "Tx", "8k", "8.65 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""},
        {8, "Rx", "8k", "8.58 MByte/s", "window", 71.4e6, 20.2, kNone, kNone, kNone, "127.0.0.2"},
        {13, "Tx", "8k", "28.41 MByte/s", "receiver_idle", kNone, kNone, kNone, kNone, kNone, "127.0.0.3"},
        {15, "Rx", "8k", "801.12 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""}},
       {8, 13}},
      {"notes-udp-server-drops.txt",
       {{7, "Tx", "1k", "117.21 MByte/s", "receive_queue", kNone, kNone, kNone, 15006, kNone, "127.0.0.2"},
        {9, "Rx", "1k", "111.62 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""},
        {10, "Tx", "8k", "682.77 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""},
        {11, "Rx", "8k", "740.57 MByte/s", "null", kNone, kNone, kNone, kNone, kNone, ""}},
       {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Input input = Read(c.file, ReadFile(FixturePath(c.file)));
    ExpectNotes(input, c.want);
    // The numbers are collected in the order the notes were read and compared as a list, so a
    // missing, extra or misplaced note shows up here even if the results happened to agree.
    std::vector<int> lines;
    for (const auto& n : input.notes) {
      lines.push_back(n.line);
      EXPECT_TRUE(n.attached) << n.note.text;
    }
    EXPECT_EQ(lines, c.note_lines);
    // A note also begins with "thruvex: ", as the program's complaints do. It must not be listed
    // as an error of the run as well.
    EXPECT_TRUE(input.errors.empty());
  }
}

const std::string kBanner =
    "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\n"
    "Copyright (c) 2026 The thruvex developers. Free to use, no warranty.\n\n";
const std::string kTxWindow =
    "thruvex: Tx 8k: limited by the 192 KiB window at 20.3 ms round trip (at most 77.5 Mbit/s); run both ends with -w "
    "4m or -w 0";
// Also the exact text expected in the CSV test, where it stands unquoted because it has no comma.
// A reworded note with a comma in it would change that expected row.
const std::string kTxIdle =
    "thruvex: Tx 8k: the server took no data for 5.8 of 6.0 s (it was serving another client); this figure is not the "
    "link's";

// How notes are placed: one the input cannot place is listed, not attached
// to a phase it does not fit; a phase with two notes takes the stronger
// mark; a line that is no note is refused with its number.
TEST(ReportNotes, PlacingAndRefusing) {
  // One client line gives two results, Tx first and then Rx, so with a single run index 0 is Tx
  // and index 1 is Rx.
  const std::string line8k = "Packet size  8k bytes:  8.65 MByte/s Tx,  8.58 MByte/s Rx.\n";
  {
    SCOPED_TRACE("a note before any phase, and one of another size");
    // The first note matches the size and direction of the phase that follows it, but comes too
    // early. The second comes after the phase but says 2k where the only phase is 8k. Both remain
    // in the list with attached false, and the results stay unmarked.
    const Input input =
        Read("t", kBanner + kTxWindow + "\nTCP connection established.\n" + line8k +
                      "thruvex: Tx 2k: limited by the 64 KiB window at 20.3 ms round trip (at most 25.8 Mbit/s); run "
                      "both ends with -w 4m or -w 0\nDone.\n");
    ASSERT_EQ(input.notes.size(), 2u);
    EXPECT_FALSE(input.notes[0].attached);
    EXPECT_FALSE(input.notes[1].attached);
    ASSERT_EQ(input.results.size(), 2u);
    EXPECT_FALSE(input.results[0].limited_by);
    EXPECT_TRUE(input.results[0].notes.empty());
  }
  {
    SCOPED_TRACE("a UDP note never marks a TCP phase");
    // Size and direction fit the Rx phase here, so the protocol alone keeps the note away: a
    // socket queue dropping datagrams speaks of UDP, and the connection is TCP.
    const Input input =
        Read("t", kBanner + "TCP connection established.\n" + line8k +
                      "thruvex: Rx 8k: this host's socket queue dropped 7 of the 9 datagrams lost (the "
                      "network lost 2); run both ends with -w 4m, or give the receiver a quieter CPU\n");
    EXPECT_FALSE(input.notes.at(0).attached);
    EXPECT_FALSE(input.results.at(1).host_drops);
  }
  {
    SCOPED_TRACE("the latest run's phase, and two notes on one phase, with CRLF line ends");
    // Two runs with identical phases, and notes only after the second. The notes would fit results
    // 0 and 2 equally well, and have to go to 2, the latest.
    std::string text = kBanner + "TCP connection established.\n" + line8k + "Done.\n" + kBanner +
                       "TCP connection established.\n" + line8k + kTxWindow + "\n" + kTxIdle + "\nDone.\n";
    // Inserting "\r" at a newline moves that newline one place on, to at + 1, so the search
    // resumes at at + 2. Resuming at at + 1 would find the same newline again and never end.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
    const Input input = Read("t", text);
    ASSERT_EQ(input.results.size(), 4u);
    EXPECT_FALSE(input.results[0].limited_by);
    const Measurement& tx = input.results[2];
    // The idle receiver outranks the window as the mark of the phase, although it gives no bound.
    // The values of both notes are kept side by side, and the texts stay in the order they were
    // written, without the carriage returns.
    EXPECT_EQ(LimitOf(tx.limited_by), "receiver_idle");
    EXPECT_DOUBLE_EQ(Or(tx.bound_bits_per_second), 77.5e6);
    EXPECT_DOUBLE_EQ(Or(tx.idle_seconds), 5.8);
    EXPECT_EQ(tx.notes, (std::vector<std::string>{kTxWindow, kTxIdle}));
  }
  const struct {
    std::string text;
    int line;
    std::string what;
  } refused[] = {
      {kBanner + "TCP connection established.\n" + line8k + "thruvex: Tx 8k: the network held this phase back\n", 7,
       "thruvex wrote something that is no phase note: \"thruvex: Tx 8k: the network held this phase back\""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.text);
    const ReadResult read = ReadOutput("t", r.text);
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->line, r.line);
    EXPECT_EQ(read.error->what, r.what);
  }
  {
    SCOPED_TRACE("thruvex's own messages that name no phase are reports of the run");
    // A message about a setting names no phase, so it is listed as an error and does not stop the
    // reading. The first run still has its measured results. The second has the message and no
    // results, so it also appears among the failed runs, with the message as its reason.
    const std::string grants = "thruvex: -w 4m: the system grants only 416 KiB for receiving";
    const Input input = Read("t", kBanner + grants + "\nTCP connection established.\n" + line8k + "Done.\n" + kBanner +
                                      "thruvex: TCP port 0 is outside 1..65535\n");
    ASSERT_EQ(input.results.size(), 2u);
    EXPECT_EQ(input.results[0].status, thruvex::report::Status::kMeasured);
    ASSERT_EQ(input.errors.size(), 2u);
    EXPECT_EQ(input.errors[0].text, grants);
    ASSERT_EQ(input.failed_runs.size(), 1u);
    EXPECT_EQ(input.failed_runs[0].errors, (std::vector<std::string>{"thruvex: TCP port 0 is outside 1..65535"}));
  }
}

// ---------------------------------------------------------------------------
// What the program writes of them.

TEST(ReportNotes, JsonAndCsvFields) {
  // The results of all inputs form one list in the JSON. The server capture supplies indices 0 to
  // 3, so index 5 further down is the second result of the other file, its 1k Rx phase.
  RunResult r = Report({FixturePath("notes-tcp-server.txt"), FixturePath("notes-udp-client-drops.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["schema_version"], 2);
  const json& notes = doc["inputs"][0]["notes"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["line"], 8);
  EXPECT_EQ(notes[0]["attached"], true);
  EXPECT_TRUE(notes[0]["text"].get<std::string>().starts_with("thruvex: Sending 8k to 127.0.0.2: limited by"));
  const json& window = doc["results"][1];
  EXPECT_EQ(window["limited_by"], "window");
  EXPECT_EQ(window["bound_bits_per_second"], 71400000);
  EXPECT_EQ(window["round_trip_ms"], 20.2);
  EXPECT_TRUE(window["idle_seconds"].is_null());
  EXPECT_TRUE(window["host_drops"].is_null());
  EXPECT_EQ(window["peer"], "127.0.0.2");
  EXPECT_EQ(window["note"], notes[0]["text"]);
  const json& plain = doc["results"][0];
  // A phase without a note still has every one of these fields, set to null. A reader of the JSON
  // can look them up without first testing whether they exist.
  for (const char* field : {"limited_by", "bound_bits_per_second", "round_trip_ms", "idle_seconds", "host_drops",
                            "network_drops", "peer", "note"}) {
    SCOPED_TRACE(field);
    ASSERT_TRUE(plain.contains(field));
    EXPECT_TRUE(plain[field].is_null());
  }
  EXPECT_EQ(doc["results"][2]["limited_by"], "receiver_idle");
  const json& split = doc["results"][5];
  EXPECT_EQ(split["limited_by"], "receive_queue");
  EXPECT_EQ(split["loss_percent"], 12);
  // The two counts are the split of one note and add up to the datagrams lost: 80112 + 2259 =
  // 82371.
  EXPECT_EQ(split["host_drops"], 80112);
  EXPECT_EQ(split["network_drops"], 2259);

  r = Report({"--csv", FixturePath("notes-tcp-client-queued.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string f = FixturePath("notes-tcp-client-queued.txt");
  // Rates are rounded to as many significant digits as the printed figure has. 39.29 KByte/s is
  // 40232.96 bytes, given as 40230, and 321863.68 bits, given as 321900. The bits come from the
  // unrounded product: 8 times 40230 is 321840 and would round to 321800. A figure of five digits,
  // 801.12, keeps five: 840040000.
  EXPECT_EQ(r.out,
            "input,line,run,run_key,protocol,measured_by,direction,label,block_size,block_size_exact,status,figure,"
            "bytes_per_second,bits_per_second,loss_percent,error,limited_by,bound_bits_per_second,round_trip_ms,"
            "idle_seconds,host_drops,network_drops,peer,note\n" +
                f +
                ",6,1,1:1,TCP,client,Tx,8k,8192,false,measured,39.29 KByte/s,40230,321900,,,receiver_idle,,,5.8,,,," +
                kTxIdle + "\n" + f +
                ",6,1,1:1,TCP,client,Rx,8k,8192,false,measured,801.12 MByte/s,840040000,6720300000,,,,,,,,,,\n");
}

// The gate never passes on a figure that a window or an idle receiver held
// back: against a network's figure its ratio is shown, flagged, and the row
// fails, whatever the ratio.
TEST(ReportNotes, CompareFlagsFiguresThatAreNotTheLinks) {
  Scratch scratch;
  const std::string window_log = ReadFile(FixturePath("notes-tcp-client-window.txt"));
  // The same run without its notes: a figure the network bound.
  std::string plain_log;
  std::istringstream in(window_log);
  // Dropping whole lines is enough because this client capture has its notes on lines of their
  // own. The figures are left as they were, so each ratio is exactly 1 and only the notes can
  // decide the gate.
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("thruvex: ")) plain_log += line + "\n";
  }
  const std::string window = FixturePath("notes-tcp-client-window.txt");
  const std::string plain = scratch.Write("plain.txt", plain_log).string();
  // The capture marks three of its four phases, hence three failing rows when one side alone is
  // held back, whichever side that is. With the same limit on both sides the rows pass, and the
  // summary adds the count of flagged rows.
  const struct {
    const char* what;
    std::string base, next;
    int status;
    const char* summary;
  } cases[] = {
      {"new window-bound at the same figures", plain, window, 1,
       "FAIL: 3 rows with a figure limited by a window or an idle receiver, not the link's; lowest 1.000, TCP client "
       "Tx "
       "1k"},
      {"base window-bound", window, plain, 1,
       "FAIL: 3 rows with a figure limited by a window or an idle receiver, not the link's; lowest 1.000, TCP client "
       "Tx "
       "1k"},
      // Held back alike on both sides: compared as they are, and flagged.
      {"both window-bound", window, window, 0,
       "PASS: 4 of 4 rows at or above 0.9; lowest 1.000, TCP client Tx 1k; 3 rows with a figure limited by a window or "
       "an idle receiver (*)"},
      {"neither", plain, plain, 0, "PASS: 4 of 4 rows at or above 0.9; lowest 1.000, TCP client Tx 1k"},
  };
  // One run a side, which the gate warns of whatever it finds.
  const std::string warnings =
      "thruvex-report: warning: base: 1 run: a single measurement moves by up to 2x on a busy machine\n"
      "thruvex-report: warning: new: 1 run: a single measurement moves by up to 2x on a busy machine\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = Report({"--compare", "--fail-below", "0.9", c.base, c.next});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.ends_with(std::string(c.summary) + "\n")) << r.out;
    // A failing gate repeats its summary on stderr after the warnings, under the program's prefix.
    // A passing one leaves only the warnings there.
    EXPECT_EQ(r.err, warnings + (c.status == 0 ? "" : "thruvex-report: " + std::string(c.summary) + "\n"));
  }

  // The table: the flagged ratios carry a "*", the rows say which side.
  RunResult r = Report({"--compare", "--fail-below", "0.9", plain, window});
  // 72.56 Mbit/s is the 8k Tx figure converted: 8.65 MByte/s times 1048576 times 8. The 1k Rx row
  // checked next comes the same way from 11.37 MByte/s and has neither star nor remark.
  EXPECT_NE(r.out.find("  72.56 Mbit/s  1.000*  FAIL limited * new window\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  95.38 Mbit/s  1.000\n"), std::string::npos) << r.out;  // 1k Rx: no note
  // Without a threshold there is no verdict to give: the exit status is 0 and the summary says
  // COMPARED, but the stars and the remark on the side remain.
  r = Report({"--compare", plain, window});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  72.56 Mbit/s  1.000*  * new window\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "COMPARED: 4 of 4 rows; lowest 1.000, TCP client Tx 1k; 3 rows with a figure limited by a window or an idle "
      "receiver (*)\n"))
      << r.out;

  r = Report({"--compare", "--json", "--fail-below", "0.9", plain, window});
  EXPECT_EQ(r.status, 1);
  const json doc = json::parse(r.out);
  EXPECT_EQ(doc["verdict"], "fail");
  // Row 0 is the 1k Tx row. Its ratio is reported as it is, and the verdict is "limited" in spite
  // of it, so a reader of the JSON must not judge by the ratio alone.
  const json& tx = doc["rows"][0];
  EXPECT_EQ(tx["verdict"], "limited");
  EXPECT_EQ(tx["flagged"], true);
  EXPECT_DOUBLE_EQ(tx["ratio"].get<double>(), 1.0);
  EXPECT_EQ(tx["base"]["limited"], 0);
  EXPECT_EQ(tx["new"]["limited"], 1);
  // A side may be made up of several runs, so it has a count of limited runs and a list of their
  // limits, while each run has a single limit of its own.
  EXPECT_EQ(tx["new"]["limited_by"], json::array({"window"}));
  EXPECT_EQ(tx["new"]["runs"][0]["limited_by"], "window");
  EXPECT_EQ(doc["rows"][1]["flagged"], false);
  EXPECT_EQ(doc["rows"][1]["verdict"], "pass");

  r = Report({"--compare", "--csv", "--fail-below", "0.9", plain, window});
  EXPECT_NE(r.out.find(",ratio,loss_rise,verdict,base_limited,base_limited_by,new_limited,new_limited_by\n"),
            std::string::npos)
      << r.out;
  // After the ratio of 1 and the empty loss rise come the verdict and then, for each side, the
  // number of limited runs and their limits: none for the base, one by its window for the new
  // side.
  EXPECT_NE(r.out.find(",1,,limited,0,,1,window\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(",1,,pass,0,,0,\n"), std::string::npos) << r.out;
}

TEST(ReportNotes, MatrixMarksFiguresThatAreNotTheLinks) {
  Scratch scratch;
  // The file names tell the matrix who was measured: a_b_tcp is client a against server b over
  // TCP. Renaming these files would change the hosts in the table.
  const fs::path a_b = scratch.Write("a_b_tcp.txt", ReadFile(FixturePath("notes-tcp-client-window.txt")));
  const fs::path b_c = scratch.Write("b_c_tcp.txt", ReadFile(FixturePath("tcp-client.txt")));
  RunResult r = Report({"--matrix", a_b.string(), b_c.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // In the scale of the matrix's largest figure, b's against c; a's Tx to b
  // and its Rx from b both held back by its window.
  EXPECT_NE(r.out.find("TCP 8k (Gbit/s)"), std::string::npos) << r.out;
  // Rows are sources and columns destinations. The b to c figure sets the unit for the whole
  // table, so a's 72.56 Mbit/s to b appears as 0.073 Gbit/s and the 8.58 MByte/s from b to a as
  // 0.072. A dot marks a pair without a measurement.
  EXPECT_NE(r.out.find("a                       .  0.073*      .\nb                  0.072*       .  5.343\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  a to b: limited by window: at most 77.50 Mbit/s, 20.3 ms round trip\n"
                       "  b to a: limited by window: at most 71.40 Mbit/s, 20.2 ms round trip\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("*: limited by a window or an idle receiver, as thruvex noted: not the link's figure\n"),
            std::string::npos)
      << r.out;

  r = Report({"--matrix", "--json", a_b.string(), b_c.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  // The first matrix is the 1k one, not the 8k one checked above, and cells are indexed by source
  // and then destination. At 1k only a's Tx was noted, so the opposite cell has no limit although
  // its 8k counterpart is starred.
  const json& cell = doc["matrices"][0]["cells"][0][1];  // TCP 1k, a to b: a's Tx
  EXPECT_EQ(cell["status"], "measured");
  EXPECT_EQ(cell["limited_by"], "window");
  EXPECT_EQ(cell["bound_bits_per_second"], 77500000);
  EXPECT_EQ(cell["round_trip_ms"], 20.3);
  EXPECT_TRUE(doc["matrices"][0]["cells"][1][0]["limited_by"].is_null());  // b to a: a's 1k Rx
  EXPECT_TRUE(doc["matrices"][0]["cells"][1][2]["limited_by"].is_null());  // b to c: no notes

  r = Report({"--matrix", "--csv", a_b.string(), b_c.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("protocol,label,block_size,source,destination,status,figure,bytes_per_second,"
                        "bits_per_second,loss_percent,client,server,phase,measured_at,file,reason,errors,limited_by,"
                        "bound_bits_per_second,round_trip_ms,idle_seconds,host_drops,network_drops,note,comment\n"))
      << r.out;
  // The three empty fields between the round trip and the note are the idle time and the two drop
  // counts, which a window note does not supply.
  EXPECT_NE(r.out.find(",window,77500000,20.3,,,,thruvex: Tx 1k: limited by"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The gate on rows whose figures are each held back by one kind of limit:
// alike on both sides they are compared; of different kinds (a window against
// an idle receiver) the ratio says nothing of the link, and the row fails
// as limited, even at equal figures.
TEST(ReportNotes, GateOnLimitsOfDifferentKinds) {
  using thruvex::report::Compare;
  using thruvex::report::Gate;
  using thruvex::report::Limit;
  using thruvex::report::Verdict;
  // Builds one side of a comparison directly, without parsing a capture: one run with one measured
  // phase. Everything but the limit is the same on both sides, so they pair into a single row with
  // a ratio of 1. The byte rate is the figure's text worked out: 100 times 1048576.
  const auto side = [](std::optional<Limit> limit) {
    Measurement m;
    m.protocol = thruvex::report::Protocol::kTcp;
    m.label = "8k";
    m.block_size = 8192;
    m.run = 1;
    m.status = thruvex::report::Status::kMeasured;
    m.figure = thruvex::report::Figure{"100.00 MByte/s", 104857600};
    m.limited_by = limit;
    Input input;
    input.name = "side";
    input.results = {m};
    return std::vector<Input>{input};
  };
  const struct {
    const char* what;
    std::optional<Limit> base, next;
    Verdict verdict;
    int failing;
  } cases[] = {
      {"window against an idle receiver", Limit::kWindow, Limit::kReceiverIdle, Verdict::kLimited, 1},
      {"idle receiver against a window", Limit::kReceiverIdle, Limit::kWindow, Verdict::kLimited, 1},
      {"window against the network", Limit::kWindow, std::nullopt, Verdict::kLimited, 1},
      {"window against a window", Limit::kWindow, Limit::kWindow, Verdict::kPass, 0},
      {"idle receiver against an idle receiver", Limit::kReceiverIdle, Limit::kReceiverIdle, Verdict::kPass, 0},
      {"the network on both sides", std::nullopt, std::nullopt, Verdict::kPass, 0},
  };
  Gate gate;
  // Any threshold up to 1 would let the equal figures pass, so a failing row in this table can
  // only come from its limits.
  gate.fail_below = 0.9;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = Compare(side(c.base), side(c.next), gate);
    // Fatal because row 0 is read next. A second row would mean that the two sides had not been
    // paired.
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0].verdict, c.verdict);
    EXPECT_EQ(result.failing, c.failing);
  }
}

// -r: the line that says what an end paces is no report of a failure; its
// rate goes with every record of that start of thruvex (JSON, and a CSV
// column after the others where a run was paced), and the note of a sender
// that fell short is taken like the other notes.
TEST(ReportNotes, PacedRunsCarryTheirRate) {
  // The rate is the one given to -r, read as a decimal multiple: 2500m is 2.5e9 although the
  // message prints it as 2.5 Gbit/s. It is reported even where the system could not pace the
  // sender. The option alone is not enough: "-r 9m: something else" starts with a good rate and
  // still gives nothing.
  const struct {
    const char* line;
    std::optional<double> rate;
  } lines[] = {
      {"thruvex: -r 9m: UDP send phases paced at 9 Mbit/s of payload", 9e6},
      {"thruvex: -r 2500m: UDP send phases paced at 2.5 Gbit/s of payload", 2.5e9},
      {"thruvex: -r 8000: the TCP sender paced at 8 kbit/s by the system", 8000},
      {"thruvex: -r 100g: this system cannot pace a TCP sender; TCP sends unpaced", 1e11},
      {"thruvex: -r 9x: not a rate (bits per second: digits, optionally followed by k, m or g)", std::nullopt},
      {"thruvex: -r 9m: something else", std::nullopt},
      {"thruvex: -w 4m: the system grants only 208 KiB", std::nullopt},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line);
    EXPECT_EQ(thruvex::report::PacingLineRate(l.line), l.rate);
  }
  // This note says that the sender fell short of its rate, which is not one of the limits, so
  // limited_by stays empty and the phase is not marked as held back.
  const auto note = ParseNote("thruvex: Tx 8k: the sender reached only 8.5 Mbit/s of the 9 Mbit/s asked");
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->limited_by);
  // In a client's Rx phase the other end sends, so a client has no sender of its own to report on
  // and the same body is refused there.
  EXPECT_FALSE(ParseNote("thruvex: Rx 8k: the sender reached only 8.5 Mbit/s of the 9 Mbit/s asked"));

  Scratch scratch;
  const std::string banner =
      "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\nCopyright (c) 2026 The thruvex developers.\n";
  const std::string paced = scratch
                                .Write("paced.txt", banner +
                                                        "thruvex: -r 9m: UDP send phases paced at 9 Mbit/s of payload\n"
                                                        "\nUDP connection established.\n"
                                                        "Packet size  8k bytes:  1098.67 KByte/s (0%) Tx,  1098.67 "
                                                        "KByte/s (0%) Rx.\n"
                                                        "thruvex: Tx 8k: the sender reached only 8.5 Mbit/s of the 9 "
                                                        "Mbit/s asked\nDone.\n\n")
                                .string();
  RunResult r = Report({"--json", paced});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["results"].size(), 2u) << r.out;
  // The pacing line has the same form as a refused setting, "thruvex: -r ...", and must not be
  // counted as an error of the run.
  EXPECT_EQ(doc["inputs"][0]["errors"].size(), 0u) << r.out;
  // Both results carry the rate, the Rx one too, since it belongs to the run and not to the phase
  // that the note names.
  for (const json& m : doc["results"]) EXPECT_EQ(m["paced_bits_per_second"], 9000000) << m;
  EXPECT_EQ(doc["results"][0]["note"], "thruvex: Tx 8k: the sender reached only 8.5 Mbit/s of the 9 Mbit/s asked");

  // One paced and one unpaced input in a single table. The extra column is there for all rows as
  // soon as one run was paced; without such a run the header ends at "note", as the CSV test above
  // expects.
  r = Report({"--csv", paced, FixturePath("tcp-client.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream rows(r.out);
  std::string header;
  std::getline(rows, header);
  EXPECT_TRUE(header.ends_with(",peer,note,paced_bits_per_second")) << header;
  std::vector<std::string> ends;
  // Keeps the text from the last comma on, that is, the final column with its comma. The rate is a
  // bare number or empty, so a comma inside an earlier field cannot upset the cut, and an unpaced
  // row leaves just ",".
  for (std::string row; std::getline(rows, row);) ends.push_back(row.substr(row.rfind(',')));
  // The first two rows are the paced run's Tx and Rx, in the order the files were given, and the
  // third is the first row of the unpaced file. The check must come before the indexing below.
  ASSERT_GE(ends.size(), 3u) << r.out;
  EXPECT_EQ(ends[0], ",9000000");
  EXPECT_EQ(ends[1], ",9000000");
  EXPECT_EQ(ends[2], ",");  // the unpaced run
}

}  // namespace
