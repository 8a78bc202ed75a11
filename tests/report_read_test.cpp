// thruvex-report's reading: the committed fixtures (real thruvex output made
// by tests/report_fixtures/make-fixtures.sh) read back to the figures they
// print, the forms a terminal or a cut-short run gives, input that is no
// thruvex output, and agreement with the benchmark's own label and figure
// formatting.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "files.h"
#include "report.h"
#include "report_tool.h"
#include "thruvex.h"

namespace {

using thruvex::report::Input;
using thruvex::report::Measurement;
using thruvex::report::ReadOutput;
using thruvex::report::ReadResult;

// Returns the text as one string, so the tests can hand the very same text to ReadOutput and to
// their own scans.
std::string Fixture(const std::string& name) { return tvtest::ReadFile(tvtest::FixturePath(name)); }

// Three tests walk this whole list: the scan for printed figures, the reading in pieces and the
// damaged copies. A name added here is covered by those at once. The tests that spell out expected
// results have tables of their own and need a row for it.
const std::vector<std::string> kFixtures = {
    "tcp-client.txt",         "tcp-server.txt",         "udp-client.txt",         "udp-server.txt",
    "tcp-client-K-1500.txt",  "tcp-server-B-1500.txt",  "udp-client-G-64k.txt",   "udp-server-M-64k.txt",
    "tcp-client-failed.txt",  "tcp-server-failed.txt",  "udp-client-failed.txt",  "udp-server-failed.txt",
    "tcp-client-stopped.txt", "tcp-server-stopped.txt", "udp-client-stopped.txt", "udp-server-stopped.txt",
};
// With thruvex's phase notes mixed in, some in the middle of a line.
const std::vector<std::string> kNoteFixtures = {"notes-tcp-client-window.txt", "notes-tcp-client-queued.txt",
                                                "notes-udp-client-drops.txt", "notes-tcp-server.txt",
                                                "notes-udp-server-drops.txt"};

// For text that has to be accepted. A refusal is recorded with its line and reason, but the test
// goes on with whatever input came back, since a function that returns a value cannot use gtest's
// ASSERT macros. Callers therefore check the number of results before they index them.
Input Read(const std::string& name, const std::string& text) {
  ReadResult r = ReadOutput(name, text);
  // The streamed part is evaluated only when the expectation fails, so r.error is not dereferenced
  // while it is empty.
  EXPECT_FALSE(r.error) << name << ":" << r.error->line << ": " << r.error->what;
  return r.input;
}

// What a result should be, written out from the fixture's text.
struct Want {
  // Counted from 1 in the text as it stands, reports and blank lines included. It is the line
  // where the phase's text begins, even if a report splits that text and its figure ends up
  // further down.
  int line;
  const char* protocol;  // "" for unknown
  const char* end;
  // Named from the client's side at both ends: a server's "Receiving from client" is Tx and its
  // "Sending to client" is Rx. That lets the two outputs of one run be compared phase by phase.
  const char* direction;
  const char* label;
  long long block_size;
  // "measured" and "interrupted" come with a figure, "failed" and "missing" without one. "failed"
  // stands for a printed "(failed)", "missing" for a phase whose text gives neither.
  const char* status;
  // Compared character by character, with the unit and without the blanks in front, as in "0.00
  // MByte/s".
  const char* figure;  // nullptr: none
  int loss;            // kNoLoss: none
};
// A loss can be printed as a negative number, such as (-2%), so neither 0 nor -1 could stand for
// none. The value must stay clear of any loss that a table expects.
constexpr int kNoLoss = -1000;

// Compares in order, so a result in the wrong place shows up as several mismatches at its index. A
// fatal assertion in here ends this function alone; the calling test carries on after it.
void ExpectResults(const Input& input, const std::vector<Want>& want) {
  // Has to be fatal: the loop indexes input.results by the size of want.
  ASSERT_EQ(input.results.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("result " + std::to_string(i));
    const Measurement& m = input.results[i];
    const Want& w = want[i];
    EXPECT_EQ(m.line, w.line);
    EXPECT_EQ(ProtocolName(m.protocol), w.protocol);
    EXPECT_EQ(EndName(m.measured_by), w.end);
    EXPECT_EQ(DirectionName(m.direction), w.direction);
    EXPECT_EQ(m.label, w.label);
    EXPECT_EQ(m.block_size, w.block_size);
    EXPECT_EQ(StatusName(m.status), w.status);
    if (w.figure == nullptr) {
      EXPECT_FALSE(m.figure);
    } else {
      // The optional is dereferenced on the next line, so an absent figure must end the function
      // here.
      ASSERT_TRUE(m.figure);
      EXPECT_EQ(m.figure->text, w.figure);
    }
    if (w.loss == kNoLoss) {
      EXPECT_FALSE(m.loss_percent);
    } else {
      ASSERT_TRUE(m.loss_percent);
      EXPECT_EQ(*m.loss_percent, w.loss);
    }
  }
}

// ---------------------------------------------------------------------------
// Every figure, "(failed)" and loss printed in a fixture, found by a plain
// scan of its text, is a result, in the same order.

TEST(ReportFixtures, EveryPrintedFigureIsAResultInOrder) {
  // Matches a number or one of printf's inf and nan forms with its unit, or the whole word
  // "(failed)". The match starts at the number, without the blanks before it, which is the form
  // figure->text has, so the two lists can be compared as strings.
  const std::regex figure(R"((-?[0-9]+(\.[0-9]+)?|-?inf|-?nan) [KMG]?Byte/s|\(failed\))");
  // The group holds the bare number, sign included; the percent sign and the brackets keep other
  // numbers of the text out.
  const std::regex loss(R"(\((-?[0-9]+)%\))");
  // The units are powers of 1024. The blank in front belongs to each name because the unit is cut
  // from the figure at its last blank; with it, " Byte/s" and " KByte/s" are compared as whole
  // words.
  const struct {
    const char* unit;
    double bytes;
  } units[] = {{" Byte/s", 1}, {" KByte/s", 1024}, {" MByte/s", 1048576}, {" GByte/s", 1073741824}};
  std::vector<std::string> all = kFixtures;
  all.insert(all.end(), kNoteFixtures.begin(), kNoteFixtures.end());
  for (const std::string& name : all) {
    SCOPED_TRACE(name);
    const std::string text = Fixture(name);
    // An empty text would also be refused by the reader as "empty input". Stopping here names the
    // cause instead of a chain of mismatches.
    ASSERT_FALSE(text.empty()) << "fixture missing";
    const Input input = Read(name, text);

    // Both lists keep the order of the text. A phase that is missing adds nothing to either, so
    // lines that were cut short do not upset the comparison.
    std::vector<std::string> printed, read;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), figure); it != std::sregex_iterator(); ++it)
      printed.push_back(it->str());
    for (const Measurement& m : input.results) {
      // A failed phase has no figure, so the word itself is put in its place and the next check
      // then skips the rest of the loop body.
      if (m.status == thruvex::report::Status::kFailed) read.push_back("(failed)");
      if (!m.figure) continue;
      read.push_back(m.figure->text);
      // Bytes per second: the printed number times the unit's bytes.
      const std::string& t = m.figure->text;
      // For "1.625 GByte/s" the last blank is at index 5, which gives " GByte/s".
      const std::string unit = t.substr(t.rfind(' '));
      for (const auto& u : units) {
        // At most one row fits a figure. The nan and inf forms are passed over here because they
        // have no rate to compare.
        if (unit != u.unit || t.find("nan") != std::string::npos || t.find("inf") != std::string::npos) continue;
        ASSERT_TRUE(m.figure->bytes_per_second) << t;
        // std::stod stops at the blank before the unit: "1.625 GByte/s" gives 1.625, times
        // 1073741824 is 1744830464 bytes per second.
        EXPECT_DOUBLE_EQ(*m.figure->bytes_per_second, std::stod(t) * u.bytes) << t;
      }
    }
    EXPECT_EQ(read, printed);

    // Losses are gathered in lists of their own because they do not go with a figure: a client can
    // print "(failed) (0%)", where the phase has a loss and no figure.
    std::vector<long long> losses, read_losses;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), loss); it != std::sregex_iterator(); ++it)
      losses.push_back(std::stoll((*it)[1].str()));
    for (const Measurement& m : input.results) {
      if (m.loss_percent) read_losses.push_back(*m.loss_percent);
    }
    EXPECT_EQ(read_losses, losses);
    EXPECT_EQ(input.version, "1.33");
  }
}

// The default series: twelve results per input, labels and sizes in order.
TEST(ReportFixtures, DefaultSeriesClientAndServer) {
  // Every size has two results, Tx and then Rx, so result i belongs to size i / 2 and is Tx when i
  // is even. Result 7 is thus the Rx phase of 8k.
  const std::vector<std::pair<std::string, long long>> sizes = {{"1k", 1024}, {"2k", 2048},   {"4k", 4096},
                                                                {"8k", 8192}, {"16k", 16384}, {"32k", 32768}};
  const struct {
    const char* file;
    const char* protocol;
    const char* end;
    int first_line;
  } cases[] = {
      {"tcp-client.txt", "TCP", "client", 6},
      {"udp-client.txt", "UDP", "client", 6},
      {"tcp-server.txt", "TCP", "server", 7},
      {"udp-server.txt", "UDP", "server", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Input input = Read(c.file, Fixture(c.file));
    ASSERT_EQ(input.results.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      const Measurement& m = input.results[i];
      EXPECT_EQ(ProtocolName(m.protocol), c.protocol);
      EXPECT_EQ(EndName(m.measured_by), c.end);
      EXPECT_EQ(DirectionName(m.direction), i % 2 == 0 ? "Tx" : "Rx");
      EXPECT_EQ(m.label, sizes[i / 2].first);
      EXPECT_EQ(m.block_size, sizes[i / 2].second);
      // A label ending in k stands for more than one size: 1023 and 1024 bytes are both printed as
      // 1k. The size read from it is therefore marked as not exact.
      EXPECT_FALSE(m.block_size_exact);
      EXPECT_EQ(m.run, 1);
      EXPECT_EQ(StatusName(m.status), "measured");
      // A client prints both directions on one line, a server one per line.
      EXPECT_EQ(m.line, c.first_line + static_cast<int>(std::string(c.end) == "client" ? i / 2 : i));
    }
    EXPECT_TRUE(input.errors.empty());
  }
}

// The scenario fixtures, result by result as their text reads.
TEST(ReportFixtures, ForcedUnitsFailedPhasesAndStoppedServers) {
  const struct {
    const char* file;
    std::vector<Want> want;
    // Line and text of every report in the input, whether or not a phase was interrupted by it.
    std::vector<std::pair<int, std::string>> errors;
  } cases[] = {
      {"tcp-client-K-1500.txt",
       {{6, "TCP", "client", "Tx", "1500", 1500, "measured", "231217.04 KByte/s", kNoLoss},
        {6, "TCP", "client", "Rx", "1500", 1500, "measured", "206485.60 KByte/s", kNoLoss}},
       {}},
      {"tcp-server-B-1500.txt",
       {{7, "TCP", "server", "Tx", "1500", 1500, "measured", "236766500 Byte/s", kNoLoss},
        {8, "TCP", "server", "Rx", "1500", 1500, "measured", "211441000 Byte/s", kNoLoss}},
       {}},
      {"udp-client-G-64k.txt",
       // The report stands before the Tx figure: the Tx phase was interrupted.
       {{6, "UDP", "client", "Tx", "64k", 65536, "interrupted", "0.000 GByte/s", 100},
        {6, "UDP", "client", "Rx", "64k", 65536, "measured", "0.000 GByte/s", 100}},
       {{6, "sendto(): Message too long"}}},
      {"udp-server-M-64k.txt",
       {{7, "UDP", "server", "Tx", "64k", 65536, "measured", "0.00 MByte/s", kNoLoss},
        {9, "UDP", "server", "Rx", "64k", 65536, "measured", "0.00 MByte/s", kNoLoss}},
       {{8, "sendto(): Message too long"}}},
      {"tcp-client-failed.txt",
       {{6, "TCP", "client", "Tx", "1k", 1024, "measured", "111.98 MByte/s", kNoLoss},
        {6, "TCP", "client", "Rx", "1k", 1024, "failed", nullptr, kNoLoss}},
       {}},
      {"tcp-server-failed.txt",
       {{7, "TCP", "server", "Tx", "1k", 1024, "missing", nullptr, kNoLoss},
        {8, "TCP", "server", "Rx", "1k", 1024, "measured", "170.08 MByte/s", kNoLoss}},
       {}},
      {"udp-client-failed.txt",
       {{6, "UDP", "client", "Tx", "1k", 1024, "failed", nullptr, 0},
        {6, "UDP", "client", "Rx", "1k", 1024, "measured", "194.67 MByte/s", 0}},
       {}},
      {"udp-server-failed.txt",
       {{7, "UDP", "server", "Tx", "1k", 1024, "measured", "134.28 MByte/s", kNoLoss},
        {8, "UDP", "server", "Rx", "1k", 1024, "missing", nullptr, kNoLoss}},
       {}},
      {"tcp-client-stopped.txt",
       {{6, "TCP", "client", "Tx", "8k", 8192, "interrupted", "890.31 MByte/s", kNoLoss},
        {6, "TCP", "client", "Rx", "8k", 8192, "missing", nullptr, kNoLoss}},
       {{6, "send(): Connection reset by peer"}, {7, "send(): Broken pipe"}, {8, "send(): Broken pipe"}}},
      {"tcp-server-stopped.txt", {{7, "TCP", "server", "Tx", "8k", 8192, "missing", nullptr, kNoLoss}}, {}},
      {"udp-client-stopped.txt",
       {{6, "UDP", "client", "Tx", "8k", 8192, "measured", "595.48 MByte/s", 9},
        {6, "UDP", "client", "Rx", "8k", 8192, "missing", nullptr, kNoLoss}},
       {}},
      {"udp-server-stopped.txt",
       {{7, "UDP", "server", "Tx", "8k", 8192, "measured", "595.39 MByte/s", kNoLoss},
        {8, "UDP", "server", "Rx", "8k", 8192, "missing", nullptr, kNoLoss}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Input input = Read(c.file, Fixture(c.file));
    ExpectResults(input, c.want);
    // Copied into pairs so that one EXPECT_EQ covers number, order, line and text at once.
    std::vector<std::pair<int, std::string>> errors;
    for (const auto& e : input.errors) errors.emplace_back(e.line, e.text);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(input.name, c.file);
  }
}

// The expected rates are literals worked out beforehand, so this test does not share the
// multiplication used in the scan above: 170.08 MByte/s is 170.08 * 1048576 = 178341806.08.
TEST(ReportFixtures, BytesPerSecondWrittenOut) {
  const struct {
    const char* file;
    // Counted from 0 in the input's results. Index 10 of the default series is the Tx phase of the
    // sixth size, 32k.
    size_t index;
    double bytes_per_second;
  } cases[] = {
      {"tcp-client-K-1500.txt", 0, 236766248.96},  // 231217.04 KByte/s
      {"tcp-server-B-1500.txt", 1, 211441000},     // 211441000 Byte/s
      {"udp-client.txt", 10, 1744830464},          // 1.625 GByte/s
      {"tcp-server-failed.txt", 1, 178341806.08},  // 170.08 MByte/s
      {"udp-server-M-64k.txt", 1, 0},              // 0.00 MByte/s: every datagram refused
      {"udp-client-G-64k.txt", 0, 0},              // 0.000 GByte/s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Input input = Read(c.file, Fixture(c.file));
    ASSERT_GT(input.results.size(), c.index);
    ASSERT_TRUE(input.results[c.index].figure);
    ASSERT_TRUE(input.results[c.index].figure->bytes_per_second);
    // Two decimals times a power of 1024 seldom has an exact binary value, hence a small tolerance
    // instead of equality.
    EXPECT_NEAR(*input.results[c.index].figure->bytes_per_second, c.bytes_per_second, 1e-6);
  }
}

// ---------------------------------------------------------------------------
// Forms that real output takes, beyond the fixtures.

const std::string kBanner =
    "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\n"
    "Copyright (c) 2026 The thruvex developers. Free to use, no warranty.\n\n";

TEST(ReportForms, TerminalCopiesCutsAndMixedReports) {
  const struct {
    const char* what;
    std::string text;
    std::vector<Want> want;
    // The number of reports found; their texts are compared in the tests on the fixtures and on
    // interrupted phases.
    size_t errors;
  } cases[] = {
      {"a report inside a figure, where a full output buffer split the line",
       kBanner + "TCP connection established.\nPacket size  8k bytes:  512.0send(): Broken pipe\n0 MByte/s Tx,  1.00 "
                 "MByte/s Rx.\nDone.\n",
       // The Tx figure was printed before the report: the Rx phase had it.
       {{6, "TCP", "client", "Tx", "8k", 8192, "measured", "512.00 MByte/s", kNoLoss},
        {6, "TCP", "client", "Rx", "8k", 8192, "interrupted", "1.00 MByte/s", kNoLoss}},
       1},
      {"all reports first, as when standard output went to a file unbuffered by line",
       "recvfrom(): Connection refused\nsendto(): Message too long\n" + kBanner +
           "UDP connection established.\nPacket size 1500 bytes:  12.00 KByte/s (-2%) Tx,  13.00 KByte/s (99%) Rx.\n",
       {{8, "UDP", "client", "Tx", "1500", 1500, "measured", "12.00 KByte/s", -2},
        {8, "UDP", "client", "Rx", "1500", 1500, "measured", "13.00 KByte/s", 99}},
       2},
      {"CRLF line ends and trailing blanks lost in a copy",
       "TCP connection established ...\r\nReceiving from client, packet size 16k ...\r\nSending to client, packet "
       "size 16k ...  2.000 GByte/s\r\nDone.\r\n",
       {{2, "TCP", "server", "Tx", "16k", 16384, "missing", nullptr, kNoLoss},
        {3, "TCP", "server", "Rx", "16k", 16384, "measured", "2.000 GByte/s", kNoLoss}},
       0},
      {"client lines without their connection line: the form tells the protocol",
       "Packet size  1k bytes:  1.00 MByte/s (0%) Tx,  (failed) (0%) Rx.\n"
       "Packet size  2k bytes:  (failed) Tx,  2.00 MByte/s Rx.\n",
       {{1, "UDP", "client", "Tx", "1k", 1024, "measured", "1.00 MByte/s", 0},
        {1, "UDP", "client", "Rx", "1k", 1024, "failed", nullptr, 0},
        {2, "TCP", "client", "Tx", "2k", 2048, "failed", nullptr, kNoLoss},
        {2, "TCP", "client", "Rx", "2k", 2048, "measured", "2.00 MByte/s", kNoLoss}},
       0},
      {"a client killed inside a line, then another run's banner",
       kBanner + "TCP connection established.\nPacket size 32k bytes:  1.500 GByte/s Tx, " + kBanner +
           "UDP connection established.\nPacket size  4k bytes:  (failed)Done.\n",
       {{6, "TCP", "client", "Tx", "32k", 32768, "measured", "1.500 GByte/s", kNoLoss},
        {6, "TCP", "client", "Rx", "32k", 32768, "missing", nullptr, kNoLoss},
        {11, "UDP", "client", "Tx", "4k", 4096, "failed", nullptr, kNoLoss},
        {11, "UDP", "client", "Rx", "4k", 4096, "missing", nullptr, kNoLoss}},
       0},
      {"a UDP line cut before its first figure",
       kBanner + "UDP connection established.\nPacket size  1k bytes: Done.\n",
       {{6, "UDP", "client", "Tx", "1k", 1024, "missing", nullptr, kNoLoss},
        {6, "UDP", "client", "Rx", "1k", 1024, "missing", nullptr, kNoLoss}},
       0},
      {"figures printf gives for a phase of no measurable time",
       "UDP connection established ... \nReceiving from client, packet size 1 ...  -nan Byte/s\n"
       "Sending to client, packet size 1 ...  inf KByte/s\n",
       {{2, "UDP", "server", "Tx", "1", 1, "measured", "-nan Byte/s", kNoLoss},
        {3, "UDP", "server", "Rx", "1", 1, "measured", "inf KByte/s", kNoLoss}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Input input = Read("case", c.text);
    ExpectResults(input, c.want);
    EXPECT_EQ(input.errors.size(), c.errors);
    for (const Measurement& m : input.results) {
      // Such a figure keeps its printed text and still counts as measured, but gives no rate, so
      // that nothing calculates with a nan or an infinity.
      if (m.figure &&
          (m.figure->text.find("nan") != std::string::npos || m.figure->text.find("inf") != std::string::npos)) {
        EXPECT_FALSE(m.figure->bytes_per_second);
      }
    }
  }
}

// A server that serves a TCP and a UDP client at once: while both are open, a
// phase line cannot be told apart; the "server listening." line after a
// "Done." says which connection ended.
TEST(ReportForms, ServerWithTwoConnectionsAtOnce) {
  const Input input = Read("both",
                           "TCP server listening.\nUDP server listening.\n"
                           "TCP connection established ... \n"
                           "Receiving from client, packet size  1k ...  1.00 MByte/s\n"
                           "UDP connection established ... \n"
                           "Sending to client, packet size  1k ...  2.00 MByte/s\n"
                           "Done.\n"
                           "Receiving from client, packet size  2k ...  3.00 MByte/s\n"
                           "TCP server listening.\n"
                           "Sending to client, packet size  2k ...  4.00 MByte/s\n"
                           "Done.\nUDP server listening.\n");
  ASSERT_EQ(input.results.size(), 4u);
  EXPECT_EQ(ProtocolName(input.results[0].protocol), "TCP");
  EXPECT_EQ(input.results[0].run, 1);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(ProtocolName(input.results[i].protocol), "") << i;
    // Without a known connection there is no run number either; the optional stays empty instead
    // of holding a guess.
    EXPECT_FALSE(input.results[i].run) << i;
  }
  EXPECT_EQ(ProtocolName(input.results[3].protocol), "UDP");
  // Runs are numbered in the order in which the connections were opened, over both protocols.
  EXPECT_EQ(input.results[3].run, 2);
}

// Reports inside a phase's line make it interrupted: the figure is kept, the
// reports named. A figure is printed when its phase is over, so a report
// after it belongs to the next phase.
TEST(ReportForms, ReportsInsideAPhaseMakeItInterrupted) {
  const Input client = Read("client", Fixture("tcp-client-stopped.txt"));
  ASSERT_EQ(client.results.size(), 2u);
  // This report stands before the Tx figure on the line, so it goes to the Tx phase.
  EXPECT_EQ(client.results[0].errors, std::vector<std::string>{"send(): Connection reset by peer"});
  // Both came after the Tx figure and so go to Rx. That phase never printed a figure, so it is
  // missing, not interrupted, yet it keeps its reports. The extra brackets are needed because the
  // preprocessor would split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(client.results[1].errors, (std::vector<std::string>{"send(): Broken pipe", "send(): Broken pipe"}));
  // The first report cuts the Tx line before its figure, which follows on the next line and is
  // joined back to it. The last one comes straight after the Rx figure, where no phase is open any
  // more, so it interrupts nothing.
  const Input server = Read("server",
                            "UDP connection established ... \n"
                            "Receiving from client, packet size  8k ... recvfrom(): Connection refused\n"
                            " 1.00 MByte/s\nSending to client, packet size  8k ...  2.00 MByte/ssendto(): No buffer "
                            "space available\n\nDone.\n");
  ExpectResults(server, {{2, "UDP", "server", "Tx", "8k", 8192, "interrupted", "1.00 MByte/s", kNoLoss},
                         {4, "UDP", "server", "Rx", "8k", 8192, "measured", "2.00 MByte/s", kNoLoss}});
  EXPECT_EQ(server.results[0].errors, std::vector<std::string>{"recvfrom(): Connection refused"});
  EXPECT_TRUE(server.results[1].errors.empty());
}

// The benchmark's own output routines, serving a UDP client whose receive
// phase stays open while TCP clients come and go: past 64 KiB the TCP text
// waiting behind the UDP line is written out after a line end, and the UDP
// figure comes later on a line of its own.
TEST(ReportForms, FigureOnALineOfItsOwnAfterTheHeldBackText) {
  using thruvex::Channel;
  using thruvex::Say;
  // From here to GetCapturedStdout, everything written to standard output goes into the test's
  // text. The calls in between must keep their order, because it decides what is held back and
  // where the UDP figure lands.
  testing::internal::CaptureStdout();
  thruvex::UseChannel(Channel::kUdpServer);
  Say("UDP connection established ... ");
  // This line stays open: no figure follows until all the TCP connections below are through. The
  // label carries its blank, as the benchmark pads it to a column.
  Say("\nReceiving from client, packet size %s ... ", " 8k");
  thruvex::UseChannel(Channel::kTcpServer);
  Say("TCP connection established ... ");
  Say("\nReceiving from client, packet size %s ... ", " 4k");  // a phase that failed: no figure
  Say("\nDone.\n");
  Say("TCP server listening.\n");
  // The count has to take the text well past 64 KiB, or the held-back text would not be written
  // out before the UDP figure. One turn of the loop hands over 118 characters, so some 560 turns
  // are the least that would do.
  constexpr int kConnections = 1500;  // some 110 KiB of text
  for (int i = 0; i < kConnections; ++i) {
    Say("TCP connection established ... ");
    Say("\nReceiving from client, packet size %s ... ", " 1k");
    Say(" 10.00 MByte/s");
    Say("\nDone.\n");
    Say("TCP server listening.\n");
  }
  // One more TCP phase fails while the UDP figure waits behind it: its line
  // ends, and the figure follows at once on a line of its own.
  Say("TCP connection established ... ");
  Say("\nReceiving from client, packet size %s ... ", " 2k");
  thruvex::UseChannel(Channel::kUdpServer);
  // Belongs to the UDP phase opened at the very start, though the line printed last before it is
  // that of the TCP phase with the label 2k.
  Say(" 595.39 MByte/s");
  thruvex::UseChannel(Channel::kTcpServer);
  Say("\nDone.\n");
  Say("TCP server listening.\n");
  thruvex::UseChannel(Channel::kUdpServer);
  Say("\nSending to client, packet size %s ... ", " 8k");
  Say(" 600.00 MByte/s");
  Say("\nDone.\n");
  Say("UDP server listening.\n");
  // Must come before the capture is read, so that text still waiting in the output routines is
  // part of it.
  thruvex::FlushOutput();
  const std::string text = testing::internal::GetCapturedStdout();
  // Makes sure the output really has the form this test is about. If the routines wrote the figure
  // in another place, the checks below could pass without ever reading a figure on its own line.
  ASSERT_NE(text.find("size  2k ... \n 595.39 MByte/s\nDone.\n"), std::string::npos) << text.substr(text.size() - 400);

  const Input input = Read("held", text);
  // The four besides the loop's are the two UDP phases and the two TCP phases without a figure, 4k
  // and 2k.
  ASSERT_EQ(input.results.size(), static_cast<size_t>(kConnections + 4));
  const Measurement& udp_tx = input.results[0];
  EXPECT_EQ(ProtocolName(udp_tx.protocol), "UDP");
  EXPECT_EQ(udp_tx.line, 2);
  ASSERT_TRUE(udp_tx.figure);
  EXPECT_EQ(udp_tx.figure->text, "595.39 MByte/s");
  EXPECT_EQ(StatusName(udp_tx.status), "measured");
  // The failed TCP phases keep no figure.
  EXPECT_EQ(input.results[1].label, "4k");
  EXPECT_EQ(StatusName(input.results[1].status), "missing");
  // The last but one, before the UDP Rx phase. Its line stands right above the UDP figure, so this
  // checks that the figure was not given to the nearest phase line.
  const Measurement& late = input.results[input.results.size() - 2];
  EXPECT_EQ(late.label, "2k");
  EXPECT_EQ(StatusName(late.status), "missing");
  EXPECT_EQ(ProtocolName(input.results.back().protocol), "UDP");
  EXPECT_EQ(input.results.back().figure->text, "600.00 MByte/s");
  // Skips the UDP Tx and the 4k phase in front and the 2k and the UDP Rx phase at the end, which
  // leaves the phases of the loop.
  for (size_t i = 2; i + 2 < input.results.size(); ++i) ASSERT_EQ(input.results[i].figure->text, "10.00 MByte/s");

  // A figure alone where no phase line waits for it is no thruvex output.
  const ReadResult r = ReadOutput("bad", "Receiving from client, packet size  8k ... \n 1.00 MByte/s\n");
  ASSERT_TRUE(r.error);
  // The refusal names the line of the lone figure, not the phase line above it.
  EXPECT_EQ(r.error->line, 2);
  EXPECT_NE(r.error->what.find("a figure on a line of its own"), std::string::npos) << r.error->what;
}

TEST(ReportForms, ByteOrderMarkIsSkipped) {
  const std::string text = Fixture("udp-client.txt");
  const Input plain = Read("plain", text);
  // The three bytes are the UTF-8 form of the mark. They stand before the banner's blank first
  // line and must neither add a line nor hide the version.
  const Input marked = Read("marked", "\xEF\xBB\xBF" + text);
  ASSERT_EQ(marked.results.size(), plain.results.size());
  EXPECT_EQ(marked.version, "1.33");
  for (size_t i = 0; i < plain.results.size(); ++i) EXPECT_EQ(marked.results[i].line, plain.results[i].line);
}

// A start of thruvex that reported failures and made no connection is a run
// that failed: numbered with the others, its reports its own. Standard
// output reaches a file or pipe only as the program ends, so its reports may
// stand before its banner.
TEST(ReportForms, ARunThatFailedBeforeItMeasured) {
  const std::string run =
      "TCP connection established.\nPacket size  1k bytes:  1.00 MByte/s Tx,  1.00 MByte/s Rx.\nDone.\n";
  const struct {
    const char* what;
    std::string text;
    // The line is that of the first report, and several reports are joined with "; ". A report
    // after a measured run makes a failed run only if another banner follows it: the banner shows
    // that thruvex was started again. Without one it belongs to the run that measured.
    std::vector<std::tuple<int, int, std::string>> failed;  // run, line, its reports
    size_t results;
  } cases[] = {
      {"connect refused, the report first",
       "connect(): Connection refused\n" + kBanner,
       {{1, 1, "connect(): Connection refused"}},
       0},
      {"connect refused, the banner first",
       kBanner + "connect(): Connection refused\n",
       {{1, 5, "connect(): Connection refused"}},
       0},
      {"a server that cannot listen",
       kBanner + "bind(): Address already in use\nlisten(): Bad file descriptor\n",
       {{1, 5, "bind(): Address already in use; listen(): Bad file descriptor"}},
       0},
      {"a good run, then a refused one",
       kBanner + run + "connect(): Connection refused\n" + kBanner,
       {{2, 8, "connect(): Connection refused"}},
       2},
      {"a refused run, then a good one",
       "connect(): Connection refused\n" + kBanner + kBanner + run,
       {{1, 1, "connect(): Connection refused"}},
       2},
      {"a report before the banner of a run that measured", "setsockopt(): Invalid argument\n" + kBanner + run, {}, 2},
      {"a report after a run that measured", kBanner + run + "send(): Broken pipe\n", {}, 2},
      {"no report", kBanner, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Input input = Read("x", c.text);
    EXPECT_EQ(input.results.size(), c.results);
    // Fatal, since the loop below indexes failed_runs by the size of the expected list.
    ASSERT_EQ(input.failed_runs.size(), c.failed.size());
    for (size_t i = 0; i < c.failed.size(); ++i) {
      const auto& [number, line, errors] = c.failed[i];
      EXPECT_EQ(input.failed_runs[i].run, number);
      EXPECT_EQ(input.failed_runs[i].line, line);
      std::string joined;
      for (const std::string& e : input.failed_runs[i].errors) joined += (joined.empty() ? "" : "; ") + e;
      EXPECT_EQ(joined, errors);
    }
    // The runs that measured keep their numbers after a failed one.
    if (c.results > 0 && !c.failed.empty() && std::get<0>(c.failed[0]) == 1) {
      // Reached just by the row where the refused run comes first: that run took number 1, so the
      // one that measured is number 2.
      EXPECT_EQ(input.results[0].run, 2);
    }
  }
}

// Read as it comes, in pieces of any size, the input gives what it gives read
// whole, and a refusal names the same line.
TEST(ReportForms, PiecesOfAnySizeReadAsTheWhole) {
  // Accepted and refused inputs are mixed on purpose: the reader must come to the same verdict at
  // the same line for both, however the text is cut.
  std::vector<std::string> texts;
  for (const std::string& name : kFixtures) texts.push_back(Fixture(name));
  texts.push_back("\xEF\xBB\xBF" + Fixture("udp-client.txt"));
  // The length is given because the text ends in a NUL byte, which a string built from the bare
  // literal would leave out.
  texts.push_back(std::string("\xFF\xFE\nT\0", 5));
  texts.push_back("\n\n");
  texts.push_back("x");
  texts.push_back(kBanner + "Packet size  1k bytes:  1.00 MByte/s Tx,  send(): Broken pipe\n 1.00 MByte/s Rx.\n");
  // 70000 characters are more than the 64 KiB allowed for a line, so the limit is met while the
  // line is still coming in, piece by piece.
  texts.push_back(kBanner + std::string(70000, 'x') + "\n");
  for (const std::string& text : texts) {
    const ReadResult whole = ReadOutput("x", text);
    // The small sizes put cuts inside the byte-order mark, the numbers and the reports. With 1,
    // every place in the text is a cut.
    for (size_t size : {1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(text.substr(0, 40) + " in pieces of " + std::to_string(size));
      // A reader serves one input; each size gets a new one, so nothing carries over from the
      // pieces before.
      thruvex::report::StreamReader reader("x");
      // The loop ends early once Feed returns false; Finish is called all the same and hands out
      // the result or the refusal. substr shortens the last piece to what is left.
      for (size_t at = 0; at < text.size() && reader.Feed(std::string_view(text).substr(at, size)); at += size) {
      }
      const ReadResult pieces = reader.Finish();
      // Fatal, because the error is dereferenced below on the word of the whole reading alone.
      ASSERT_EQ(pieces.error.has_value(), whole.error.has_value());
      if (whole.error) {
        EXPECT_EQ(pieces.error->line, whole.error->line);
        EXPECT_EQ(pieces.error->what, whole.error->what);
        continue;
      }
      ASSERT_EQ(pieces.input.results.size(), whole.input.results.size());
      for (size_t i = 0; i < whole.input.results.size(); ++i) {
        EXPECT_EQ(pieces.input.results[i].line, whole.input.results[i].line);
        EXPECT_EQ(pieces.input.results[i].status, whole.input.results[i].status);
        EXPECT_EQ(pieces.input.results[i].errors, whole.input.results[i].errors);
      }
      EXPECT_EQ(pieces.input.errors.size(), whole.input.errors.size());
      EXPECT_EQ(pieces.input.version, whole.input.version);
    }
  }
}

// A client's output and the server's of the same runs (the fixtures were made
// as pairs) share their run keys; inputs that do not pair keep their own.
TEST(ReportJoin, ClientAndServerRunsShareAKey) {
  const struct {
    std::vector<const char*> files;
    // A key is the input's place in the list, a colon and the run. Two inputs that pair take the
    // client's place: with the server given first and the client second, both get "2:1". The
    // stopped pair shows that runs join even when the server has fewer results than the client.
    std::vector<std::string> keys;  // of each input's first result
  } cases[] = {
      {{"tcp-client.txt", "tcp-server.txt"}, {"1:1", "1:1"}},
      {{"udp-server.txt", "udp-client.txt"}, {"2:1", "2:1"}},
      {{"tcp-client-stopped.txt", "tcp-server-stopped.txt"}, {"1:1", "1:1"}},
      {{"tcp-client.txt", "udp-server.txt"}, {"1:1", "2:1"}},                           // other protocols
      {{"tcp-client.txt", "tcp-server-failed.txt"}, {"1:1", "2:1"}},                    // other block sizes
      {{"tcp-client.txt", "tcp-client.txt"}, {"1:1", "2:1"}},                           // two clients
      {{"tcp-client.txt", "tcp-server.txt", "udp-client.txt"}, {"1:1", "2:1", "3:1"}},  // not a pair
  };
  for (const auto& c : cases) {
    std::vector<Input> inputs;
    std::string names;
    for (const char* file : c.files) {
      inputs.push_back(Read(file, Fixture(file)));
      names += std::string(file) + " ";
    }
    SCOPED_TRACE(names);
    // Works on all the inputs together and changes them in place, so it must come after the last
    // one is read.
    thruvex::report::JoinRuns(inputs);
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Checks every result, not just the first: these inputs hold one run each, so one key fits
      // all their results.
      for (const Measurement& m : inputs[i].results) EXPECT_EQ(m.run_key, c.keys[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Input that is no thruvex output: refused, naming the line.

TEST(ReportMalformed, RefusedWithLineAndReason) {
  const struct {
    const char* what;
    // Texts with NUL bytes give their length, as a string made from a bare literal would end at
    // the first NUL.
    std::string text;
    // 0 where the refusal is about the input as a whole, such as an empty text or UTF-16;
    // otherwise the line counted from 1.
    int line;
    // A part of the message is enough, so a row can give the words that tell its case apart and
    // leave the rest of the wording free.
    const char* reason;
  } cases[] = {
      {"empty", "", 0, "empty input"},
      {"blank lines and reports only", "\n\nsend(): Broken pipe\n\n", 0, "no thruvex output"},
      {"prose", "hello world\n", 1, "not a line of thruvex output: \"hello world\""},
      {"JSON", "{\"results\": []}\n", 1, "not a line of thruvex output"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 1, "bytes that are no UTF-8: binary data"},
      {"a foreign line after good ones, reports counted as lines",
       kBanner + "send(): Broken pipe\nTCP connection established.\niperf Done.\n", 7, "not a line"},
      {"one decimal where MByte/s has two",
       kBanner + "TCP connection established.\nPacket size  1k bytes:  915.5 MByte/s Tx,  1.024 GByte/s Rx.\n", 6,
       "unexpected text in a result line"},
      {"a unit thruvex never prints",
       kBanner + "TCP connection established.\nPacket size  1k bytes:  915.51 MB/s Tx,  1.024 GByte/s Rx.\n", 6,
       "unexpected text in a result line"},
      {"a loss in a TCP run",
       kBanner + "TCP connection established.\nPacket size  1k bytes:  1.00 MByte/s (0%) Tx,  1.00 MByte/s Rx.\n", 6,
       "unexpected text in a result line"},
      {"no loss in a UDP run",
       kBanner + "UDP connection established.\nPacket size  1k bytes:  1.00 MByte/s Tx,  1.00 MByte/s Rx.\n", 6,
       "unexpected text in a result line"},
      {"a label thruvex prints as 2k", kBanner + "Packet size 2048 bytes:  1.00 MByte/s Tx,  1.00 MByte/s Rx.\n", 5,
       "\"2048\" is not a block size label"},
      {"a kilobyte label without its column", kBanner + "Packet size 1k bytes:  1.00 MByte/s Tx,  1.00 MByte/s Rx.\n",
       5, "\"1k\" is not a block size label"},
      {"text after the end of a result line",
       kBanner + "Packet size  1k bytes:  1.00 MByte/s Tx,  1.00 MByte/s Rx. (copied)\n", 5,
       "unexpected text after a result line"},
      {"a server figure that is no figure", "Receiving from client, packet size  1k ...  fast\n", 1,
       "not a throughput figure"},
      {"a server line without its label", "Sending to client, packet size\n", 1, "a block size label without"},
      {"the usage text", kBanner + "\nUsage: thruvex [options] [<server>]\n", 6, "usage text"},
      {"UTF-16 with its byte-order mark", std::string("\xFF\xFE\nT\0H\0", 6), 0, "UTF-16 text"},
      {"UTF-16 without one", std::string("\n\0T\0H\0", 6), 0, "UTF-16 text"},
      {"a line longer than 64 KiB", kBanner + std::string(65537, 'x') + "\n", 5, "a line longer than 64 KiB"},
      {"a report longer than 64 KiB", kBanner + "send(): " + std::string(65537, 'x'), 5, "a line longer than 64 KiB"},
      {"a NUL byte in a line",
       kBanner + "TCP connection established.\nPacket size  1k bytes:" + std::string(1, '\0') + "\n", 6,
       "a NUL byte: binary data, not thruvex output, read no further"},
      {"a byte that is no UTF-8 in a report", kBanner + "send(): Broken \xff pipe\n", 5,
       "bytes that are no UTF-8: binary data"},
      {"an overlong form", kBanner + "\xC0\xAF\n", 5, "bytes that are no UTF-8"},
      {"a surrogate", kBanner + "\xED\xA0\x80\n", 5, "bytes that are no UTF-8"},
      {"a sequence cut at the end", kBanner + "Done. \xE2\x82", 5, "bytes that are no UTF-8"},
      {"1 MiB of blank lines", kBanner + std::string(1 << 20, '\n') + "TCP connection established.\n",
       // 1 MiB after the banner's line, which ends at byte 54.
       1048511, "no line of thruvex output in 1 MiB: not thruvex output, read no further"},
      {"1 MiB of reports after the output",
       kBanner + "TCP connection established.\n" +
           [] {
             std::string reports;
             while (reports.size() <= (1 << 20)) reports += "send(): Broken pipe\n";
             return reports;
           }(),
       // Reports are no output: 1 MiB of them after the connection's line.
       5 + 52429, "no line of thruvex output in 1 MiB"},
      {"control characters quoted as '?'",
       kBanner + "\x1b[2J\xc2\x9b"
                 "31m\n",
       5, "not a line of thruvex output: \"?[2J?31m\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadResult r = ReadOutput("bad", c.text);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->line, c.line);
    EXPECT_NE(r.error->what.find(c.reason), std::string::npos) << r.error->what;
  }
}

// Damaged copies of the fixtures (bytes changed, dropped, doubled, the text cut
// anywhere) are read without a crash, and a refusal names a line of the input.
TEST(ReportMalformed, DamagedFixturesAreReadOrRefusedSafely) {
  // The numbers are taken straight from the generator and cut with %. The standard fixes the
  // sequence of mt19937 but not the results of its distributions, so this way the copies are also
  // the same with another standard library.
  std::mt19937 random(20261222);  // fixed: the same copies every run
  // Made of characters the output itself uses, so that a changed byte often leaves a line that is
  // nearly right and gets further into the reader than random bytes would.
  const std::string alphabet = " .()%:,\n\r-0123456789kKMGByte/sTxRxDone(failed)send(): ";
  for (const std::string& name : kFixtures) {
    const std::string original = Fixture(name);
    ASSERT_FALSE(original.empty());
    for (int round = 0; round < 300; ++round) {
      std::string text = original;
      const int edits = 1 + static_cast<int>(random() % 4);
      // An edit can leave the text empty, and the place is chosen modulo its size, so the edits
      // must stop there.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = random() % text.size();
        switch (random() % 4) {
          case 0: text[at] = alphabet[random() % alphabet.size()]; break;
          // Removes 1 to 8 bytes, or fewer at the end of the text, where erase stops by itself.
          case 1: text.erase(at, 1 + random() % 8); break;
          case 2: text.insert(at, text.substr(at, 1 + random() % 12)); break;
          // Cuts everything from this place on, like a run that was stopped; place 0 leaves
          // nothing.
          default: text.resize(at); break;
        }
      }
      const ReadResult r = ReadOutput(name, text);
      // One more than the line ends, to count a last line without one. For a text that does end
      // with one this is a line too many, which is fine for an upper bound.
      const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
      if (r.error) {
        // 0 is allowed: a damaged copy can be refused as a whole, for example when it was cut down
        // to nothing.
        EXPECT_GE(r.error->line, 0);
        EXPECT_LE(r.error->line, lines) << r.error->what;
        EXPECT_FALSE(r.error->what.empty());
      }
      for (const Measurement& m : r.input.results) {
        EXPECT_GE(m.line, 1);
        EXPECT_LE(m.line, lines);
        // The rule that ties status to figure must hold for any input, also for the results read
        // before a refusal.
        EXPECT_EQ(m.figure.has_value(),
                  m.status == thruvex::report::Status::kMeasured || m.status == thruvex::report::Status::kInterrupted);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Agreement with the benchmark's formatting: what thruvex's own PacketSize and
// FormatResult print reads back to the size and the rate.

TEST(ReportAgreement, LabelsOfTheBenchmark) {
  // Sizes just below a multiple of 1024 share its label: 1023 reads back as 1024 and 65535 as
  // 65536, both marked as not exact. 1025 is printed in full and comes back unchanged.
  const struct {
    int32_t size;
    long long reads_as;
    bool exact;
  } cases[] = {
      {1, 1, true},          {1000, 1000, true},    {1023, 1024, false},   {1024, 1024, false},
      {1025, 1025, true},    {1500, 1500, true},    {9216, 9216, false},   {32767, 32768, false},
      {32768, 32768, false}, {65535, 65536, false}, {65536, 65536, false}, {102400, 102400, false},
  };
  for (const auto& c : cases) {
    const std::string label = thruvex::PacketSize(c.size).text;
    SCOPED_TRACE(std::to_string(c.size) + " -> '" + label + "'");
    const auto read = thruvex::report::ParseLabel(label);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size, c.reads_as);
    EXPECT_EQ(read->exact, c.exact);
  }
  // Near misses of real labels: "1k" lacks the blank that pads it to the column and "  1k" has one
  // too many, "1024" and "2048" are sizes printed with a k, and " 100" pads a plain number, which
  // is never padded.
  for (const char* bad : {"", "k", "1k", "  1k", "01k", " 1.5k", "12 k", "2048", "1024", "+5", "1e3", " 100"}) {
    EXPECT_FALSE(thruvex::report::ParseLabel(bad)) << "'" << bad << "'";
  }
}

TEST(ReportAgreement, FiguresOfTheBenchmarkInEveryUnit) {
  const struct {
    int64_t count;
    // The rows show 1024 units to a second: 61440 bytes in 6144 units, or 6 seconds, make 10240
    // bytes per second.
    long elapsed;
    // 0 lets the benchmark choose the unit; 1 to 4 force Byte, KByte, MByte and GByte. The first
    // two rows sit on either side of a change of unit: 61439 bytes give 10239.83, printed as
    // "10240 Byte/s", and one byte more gives "10.00 KByte/s".
    int32_t format;
    const char* printed;
    // The rate of the printed text, not of the count. 10240 bytes per second forced into MByte/s
    // is printed as 0.01 and reads back as 0.01 * 1048576 = 10485.76; in GByte/s it reads back as
    // 0.
    double bytes_per_second;
  } cases[] = {
      {61439, 6144, 0, "10240 Byte/s", 10240},
      {61440, 6144, 0, "10.00 KByte/s", 10240},
      {62914560, 6144, 0, "10.00 MByte/s", 10485760},
      {1073741824, 6144, 0, "170.67 MByte/s", 178960465.92},
      {6442450944, 6144, 0, "1.000 GByte/s", 1073741824},
      {1073741824, 6144, 1, "178956971 Byte/s", 178956971},
      {123456789, 6200, 2, "19912.39 KByte/s", 20390287.36},
      {61440, 6144, 3, "0.01 MByte/s", 10485.76},
      {61440, 6144, 4, "0.000 GByte/s", 0},
  };
  for (const auto& c : cases) {
    const std::string text = thruvex::FormatResult(c.count, c.elapsed, c.format);
    SCOPED_TRACE(text);
    ASSERT_EQ(text, std::string(" ") + c.printed);
    // The blank in front separates the figure from the text before it on the line and is no part
    // of what ParseFigure takes.
    const auto figure = thruvex::report::ParseFigure(text.substr(1));
    ASSERT_TRUE(figure);
    EXPECT_EQ(figure->text, c.printed);
    ASSERT_TRUE(figure->bytes_per_second);
    EXPECT_NEAR(*figure->bytes_per_second, c.bytes_per_second, 1e-6);
  }
}

}  // namespace

namespace {

// The edges of the control-character tables: C0 and DEL, and the C1 range
// U+0080 to U+009F, become escapes in text, CSV and quoted input; the
// characters just outside them stay as they are.
TEST(ReportText, ControlCharactersAtTheEdgesOfTheRanges) {
  using thruvex::report::CsvField;
  using thruvex::report::SafeText;
  const struct {
    // The first text is written as two literals because b is a hex digit: in one literal, the
    // escape would take it in and go on past \x1f.
    const char* text;
    const char* safe;
  } cases[] = {
      {"a\x1f"
       "b",
       "a\\x1fb"},
      {"a b~", "a b~"},
      {"\x7f", "\\x7f"},
      {"\xc2\x80", "\\u0080"},
      {"\xc2\x9e", "\\u009e"},
      {"\xc2\x9f", "\\u009f"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.safe);
    EXPECT_EQ(SafeText(c.text), c.safe);
    EXPECT_EQ(CsvField(c.text), c.safe);
  }
  // A report quoting a line of no thruvex output shows C1 controls as '?'.
  for (const char* c1 : {"\xc2\x80", "\xc2\x9f"}) {
    // The control's two bytes are replaced by a single '?', so the quoted text has one mark for
    // each character, not for each byte.
    const ReadResult r = ReadOutput("x", std::string("oops") + c1 + "!\n");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->what, "not a line of thruvex output: \"oops?!\"");
  }
}

}  // namespace
