// thruvex-report's command line, run as a program: help and version, usage
// errors, reading files and standard input, JSON and CSV, --compare with its
// gate, and --plot with and without gnuplot.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "files.h"
#include "process.h"
#include "report.h"
#include "report_tool.h"
#include "scratch.h"

namespace {

using tvtest::FixturePath;
using tvtest::HaveProgram;
using tvtest::ReadFile;
using tvtest::Report;

namespace fs = std::filesystem;
using tvtest::RunCommand;
using tvtest::RunResult;

// The tests that need a shell hand this path to sh -c as the first word after the script, so
// inside the script "$0" is the program. That keeps the path out of the script text, where its
// characters would need quoting.
const std::string kBinary = REPORT_BINARY;
using tvtest::Scratch;

// Asks for the text on standard output together with status 0. Option names are looked up as
// substrings, so the help may be reworded or laid out anew without breaking the test, while
// dropping one of the listed options does break it.
TEST(ReportCli, HelpAndVersion) {
  RunResult r = Report({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: thruvex-report [OPTION]... [FILE]..."), std::string::npos);
  for (const char* option : {"--fail-below=RATIO", "--max-loss-rise=PP", "--base=FILE", "--new=FILE", "--html=FILE",
                             "--unit=UNIT", "--compare", "--matrix", "--by-client", "--openmetrics=FILE"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  r = Report({"--version"});
  EXPECT_EQ(r.status, 0);
  // Compares the first line alone, so that further lines of the version text are free to change.
  // The version number is written out here and again in the banners and in tool_version below, so
  // a new release means changing them together.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "thruvex-report (thruvex) 1.33");
  EXPECT_TRUE(r.err.empty());
}

// Refusals as a user meets them: status 2, the message with the program's name in front, the hint
// at --help, and nothing on standard output. ReportOptions below puts many of the same refusals to
// the parser directly; here the whole path through the program is tried.
TEST(ReportCli, UsageErrorsEndWithStatusTwo) {
  // A fixture that reads without trouble elsewhere in these tests, so what is refused in the rows
  // below is the command line and not the input.
  const std::string f = FixturePath("tcp-client.txt");
  const struct {
    // Both spellings of an option's value occur, --fail-below=-1 as one word and --max-loss-rise
    // -1 as two. In the second the value begins with a dash and must still be taken as the value,
    // not as an option of its own.
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unrecognized option '--bogus'"},
      {{"-x"}, "invalid option -- 'x'"},
      {{"--plot"}, "option '--plot' requires an argument"},
      {{"--json", "--csv", f}, "--json and --csv exclude each other"},
      {{"--fail-below", "0.9", f}, "--fail-below needs --compare"},
      {{"--compare", f}, "--compare needs two inputs, BASE and NEW, not 1"},
      {{"--compare", f, f, f}, "--compare needs two inputs, BASE and NEW, not 3"},
      {{"--compare", "--fail-below", "abc", f, f}, "invalid ratio 'abc' for --fail-below"},
      {{"--compare", "--fail-below=-1", f, f}, "invalid ratio '-1' for --fail-below"},
      {{"--plot", "out.pdf", f}, "--plot draws SVG or PNG: the file name must end in .svg or .png"},
      {{"--plot", "a\nb.svg", f}, "--plot: the file name holds a control character"},
      {{"--html", "a\nb.html", f}, "--html: the file name holds a control character"},
      {{"--unit", "bits", f}, "invalid unit 'bits' for --unit: give bit or byte"},
      {{"--base", f}, "--base and --new go together: give each at least once"},
      {{"--new", f}, "--base and --new go together: give each at least once"},
      {{"--base", f, "--new", f, f},
       "with --base and --new every input is named by one of them: '" + f + "' is neither"},
      {{"--compare", "--max-loss-rise", "2", f, f}, "--max-loss-rise needs --fail-below"},
      {{"--compare", "--fail-below", "0.9", "--max-loss-rise", "-1", f, f}, "invalid rise '-1' for --max-loss-rise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = Report(c.args);
    EXPECT_EQ(r.status, 2);
    // Looks for the beginning of the message only. Some refusals go on after it: the ratio's
    // continues with ": give a number above 0", which RefusalsAndOptionsFromTheTables compares in
    // full.
    EXPECT_NE(r.err.find("thruvex-report: " + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'thruvex-report --help' for more information."), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
}

// Here the input is at fault and not the command line, so standard error is compared whole: one
// line with the file, the line number where there is one, and the reason. The --help hint of the
// usage errors must not follow it.
TEST(ReportCli, InputTroubleNamesFileAndLine) {
  Scratch scratch;
  const fs::path bad = scratch.Write("bad.txt", "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\nok?\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"/nonexistent/out.txt"}, "thruvex-report: /nonexistent/out.txt: No such file or directory\n"},
      {{scratch.path().string()}, "thruvex-report: " + scratch.path().string() + ": Is a directory\n"},
      {{bad.string()}, "thruvex-report: " + bad.string() + ":3: not a line of thruvex output: \"ok?\"\n"},
      {{FixturePath("tcp-client.txt"), bad.string()},
       "thruvex-report: " + bad.string() + ":3: not a line of thruvex output: \"ok?\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = Report(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    // This matters most for the last row, where a good file comes before the bad one. Nothing of
    // the good file may be printed, so a caller that reads standard output never takes half a
    // result for a whole one.
    EXPECT_TRUE(r.out.empty());
  }
  // Standard input is named as such.
  const RunResult r = RunCommand({"/bin/sh", "-c", "printf 'nonsense\\n' | \"$0\"", kBinary});
  // The shell's status is that of the last command in the pipe, which is the program, so the 2 is
  // the program's own.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: (standard input):1: not a line of thruvex output: \"nonsense\"\n");
}

// Odd inputs: an endless line is refused without reading it whole, UTF-16
// is named, a byte-order mark is skipped.
TEST(ReportCli, EndlessLinesUtf16AndByteOrderMarks) {
  Scratch scratch;
  // /dev/zero has no end and no line end. A reader that waits for either would grow until memory
  // ran out, so the refusal has to come from a limit on the length of a single line.
  RunResult r = Report({"/dev/zero"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: /dev/zero:1: a line longer than 64 KiB: not thruvex output, read no further\n");
  EXPECT_EQ(r.out, "");
  // The zero bytes are turned into the letter x, which makes one line of 3000000 printable
  // characters. The refusal is then due to the length and not to binary content, and --csv shows
  // that the output format makes no difference to it.
  r = RunCommand({"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x | \"$0\" --csv", kBinary});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "thruvex-report: (standard input):1: a line longer than 64 KiB: not thruvex output, read no "
            "further\n");

  // The length 6 is needed because the text holds zero bytes: FF FE, the line end with its zero,
  // and T with its zero. Built from the literal alone, the string would stop at the first zero,
  // after three bytes.
  const fs::path utf16 = scratch.Write("utf16.txt", std::string("\xFF\xFE\n\0T\0", 6));
  r = Report({utf16.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: " + utf16.string() +
                       ": UTF-16 text, not thruvex output as it prints it: convert it to UTF-8 first (iconv -f "
                       "UTF-16 -t UTF-8)\n");
  const fs::path marked = scratch.Write("bom.txt", "\xEF\xBB\xBF" + ReadFile(FixturePath("tcp-client.txt")));
  r = Report({marked.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Twelve results are what the same fixture gives without the mark, as the last test before the
  // target tests shows, so the three bytes in front cost nothing.
  EXPECT_EQ(nlohmann::json::parse(r.out)["results"].size(), 12u);
}

// Hostile inputs are refused early, at the line that shows them for what
// they are, within a memory limit far below what reading them whole takes
// (32 MiB of blank lines took 2.6 GB so).
TEST(ReportCli, HostileInputsAreRefusedEarlyInBoundedMemory) {
  Scratch scratch;
  const fs::path big = scratch.path() / "big";
  {
    // The inner block closes the stream before the file is linked and copied below. Without it the
    // tail could still sit in the stream's buffer and the copy would come out short.
    std::ofstream blank(big, std::ios::binary);
    // One mebibyte of line ends, written 32 times, makes 33554432 bytes. That is the same amount
    // the first row feeds through a pipe, so file and standard input are tried with equal input.
    const std::string mib(1 << 20, '\n');
    for (int i = 0; i < 32; ++i) blank << mib;
  }
  const fs::path folder = scratch.path() / "fleet";
  fs::create_directory(folder);
  // The name has the SRC_DST_PROTO.txt form that --matrix looks for, so the entry is considered at
  // all. Its target lies beside the folder and not in it, which is what the refusal is about.
  fs::create_symlink(big, folder / "a_b_tcp.txt");
  // The counterpart of the folder above: the link is relative and its target is a copy in the same
  // folder. It may therefore be followed, and the limit on blank input has to stop the reader
  // instead.
  const fs::path inside = scratch.path() / "inside";
  fs::create_directory(inside);
  fs::copy_file(big, inside / "big");
  fs::create_symlink("big", inside / "a_b_tcp.txt");
#ifdef REPORT_SANITIZED
  const std::string limit;  // a sanitizer's shadow memory takes more than any limit
#else
  // 268435456 bytes are 256 MiB of address space. The words go directly before "$0" in each
  // command, so the limit holds for the program and not for head, tr or awk, which only produce
  // the input.
  const std::string limit = "prlimit --as=268435456 -- ";
#endif
  const struct {
    const char* what;
    std::string command;  // "$0" is the program, "$1" the scratch folder
    // Part of what standard error must hold, not the whole of it. For random bytes the line at
    // which they are recognized differs from run to run, so that row can name no more than the
    // reason.
    std::string err;
  } cases[] = {
      {"32 MiB of blank lines", "head -c 33554432 /dev/zero | tr '\\0' '\\n' | " + limit + "\"$0\"",
       "thruvex-report: (standard input):1048577: no line of thruvex output in 1 MiB: not thruvex output, read no "
       "further\n"},
      {"a file of them", limit + "\"$0\" \"$1/big\"",
       "thruvex-report: " + big.string() +
           ":1048577: no line of thruvex output in 1 MiB: not thruvex output, read no further\n"},
      {"random bytes", "head -c 67108864 /dev/urandom | " + limit + "\"$0\" --csv", "binary data"},
      {"yes", "yes | head -c 67108864 | " + limit + "\"$0\"",
       "thruvex-report: (standard input):1: not a line of thruvex output: \"y\"\n"},
      {"reports without end", "yes 'send(): Broken pipe' | head -c 67108864 | " + limit + "\"$0\"",
       "thruvex-report: (standard input):52429: no line of thruvex output in 1 MiB"},
      // A banner now and then keeps the reader going: the count of reports stops it.
      {"reports with a banner every 50000",
       "awk 'BEGIN { for (i = 0; i < 6000000; i++) { if (i % 50000 == 0) print \"THRUVEX - Network Throughput "
       "Benchmark, Version 1.33\"; print \"socket(): x\" } }' | " +
           limit + "\"$0\"",
       "more than 100000 reports and notes: not the output of thruvex runs, read no further\n"},
      {"a pair file that is a symlink out of the folder", limit + "\"$0\" --matrix \"$1/fleet\"",
       "thruvex-report: " + (folder / "a_b_tcp.txt").string() + ": a symlink that leads out of the folder: not read\n"},
      {"a pair file that is a symlink to a large file in the folder", limit + "\"$0\" --matrix \"$1/inside\"",
       "thruvex-report: " + (inside / "a_b_tcp.txt").string() +
           ":1048577: no line of thruvex output in 1 MiB: not thruvex output, read no further\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 20 seconds turn a reader that goes on to the end, or hangs, into a failed expectation
    // instead of a test run that stands still.
    const RunResult r =
        RunCommand({"/bin/sh", "-c", c.command, kBinary, scratch.path().string()}, std::chrono::seconds(20));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // "Cannot allocate" begins the system's text for ENOMEM. Running into the memory limit could
    // also end with status 2, and that would not be the early refusal asked for here.
    EXPECT_EQ(r.err.find("Cannot allocate"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A client that could not connect printed its report and no figure: a run
// that failed, with its error, not nothing.
TEST(ReportCli, ARefusedClientIsAFailedRun) {
  const RunResult r = RunCommand(
      {"/bin/sh", "-c",
       "printf 'connect(): Connection refused\\n\\nTHRUVEX - Network Throughput Benchmark, Version 1.33\\n' | \"$0\"",
       kBinary});
  // Status 0, since the input was read without trouble. That the run failed is a finding to
  // report, and it belongs in the document, not in the exit status.
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_TRUE(doc["results"].empty());
  EXPECT_EQ(doc["inputs"][0]["failed_runs"],
            nlohmann::json::parse(R"([{"run": 1, "line": 1, "error": "connect(): Connection refused"}])"));
}

// The two data formats, and both ways in. JSON is what comes without any format option, and the
// CSV of two files shows how rows of several inputs stand in one table under a single header.
TEST(ReportCli, JsonFromStandardInputAndCsvFromFiles) {
  const std::string client = FixturePath("udp-client.txt");
  RunResult r = RunCommand({"/bin/sh", "-c", "\"$0\" < \"$1\"", kBinary, client});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["results"].size(), 12u);
  EXPECT_EQ(doc["inputs"][0]["name"], "(standard input)");
  EXPECT_EQ(doc["inputs"][0]["version"], "1.33");
  const nlohmann::json& first = doc["results"][0];
  EXPECT_EQ(first["input"], "(standard input)");
  EXPECT_EQ(first["protocol"], "UDP");
  EXPECT_EQ(first["measured_by"], "client");
  EXPECT_EQ(first["direction"], "Tx");
  EXPECT_EQ(first["label"], "1k");
  EXPECT_EQ(first["block_size"], 1024);
  EXPECT_EQ(first["block_size_exact"], false);
  EXPECT_EQ(first["figure"], "159.42 MByte/s");
  // 159.42 MByte/s is 167163985.92 byte/s, to the five digits it holds.
  EXPECT_EQ(first["bytes_per_second"], 167160000);
  // Rounded to the same five digits: 167163985.92 byte/s times 8 is 1337311887.36 bit/s, which
  // becomes 1337300000. More digits would claim a precision that the printed 159.42 does not have.
  EXPECT_EQ(first["bits_per_second"], 1337300000);
  EXPECT_EQ(first["loss_percent"], 2);
  EXPECT_EQ(first["status"], "measured");
  EXPECT_TRUE(first["error"].is_null());
  // The document's shape has a version of its own, apart from the program's. A change that readers
  // of the JSON would notice has to show up here.
  EXPECT_EQ(doc["schema_version"], 2);
  EXPECT_EQ(doc["tool"], "thruvex-report");
  EXPECT_EQ(doc["tool_version"], "1.33");

  // Nulls: a failed figure and a TCP line's loss.
  r = Report({"--json", FixturePath("tcp-client-failed.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Taken by value on purpose. The parsed document is a temporary that is gone at the end of this
  // statement, and a reference into it would dangle in the checks below. Entry 1 is the Rx half of
  // the single 1k line; entry 0 is the Tx half, which has a figure.
  const nlohmann::json failed = nlohmann::json::parse(r.out)["results"][1];
  EXPECT_EQ(failed["status"], "failed");
  // Null and not 0: a measured 0.000 GByte/s is a result of its own, as the CSV below shows, and
  // the two must stay apart.
  EXPECT_TRUE(failed["figure"].is_null());
  EXPECT_TRUE(failed["bytes_per_second"].is_null());
  EXPECT_TRUE(failed["loss_percent"].is_null());

  // The option stands between the two files, so it has to be recognized after a file name as well,
  // and it has to apply to the file before it too.
  r = Report({FixturePath("tcp-client-failed.txt"), "--csv", FixturePath("udp-client-G-64k.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fa = FixturePath("tcp-client-failed.txt"), g = FixturePath("udp-client-G-64k.txt");
  // The table is compared byte for byte, so a column added, dropped or moved shows here. The run
  // column says 1 for both files, while run_key counts the input in front of it, 1:1 and 2:1, and
  // so stays unique across files. 111.98 MByte/s is 117419540.48 byte/s, to five digits 117420000.
  // Values that are missing leave empty fields, so every row keeps the header's number of commas.
  EXPECT_EQ(
      r.out,
      "input,line,run,run_key,protocol,measured_by,direction,label,block_size,block_size_exact,status,figure,"
      "bytes_per_second,bits_per_second,loss_percent,error,limited_by,bound_bits_per_second,round_trip_ms,"
      "idle_seconds,host_drops,network_drops,peer,note\n" +
          fa + ",6,1,1:1,TCP,client,Tx,1k,1024,false,measured,111.98 MByte/s,117420000,939360000,,,,,,,,,,\n" + fa +
          ",6,1,1:1,TCP,client,Rx,1k,1024,false,failed,,,,,,,,,,,,,\n" + g +
          ",6,1,2:1,UDP,client,Tx,64k,65536,false,interrupted,0.000 GByte/s,0,0,100,sendto(): Message too long,,,,,,,,"
          "\n" +
          g + ",6,1,2:1,UDP,client,Rx,64k,65536,false,measured,0.000 GByte/s,0,0,100,,,,,,,,,\n");
}

// A file name can hold whatever the file system allows, and it ends up in a table, on a terminal
// and in messages. Separators and quotes are handled by CSV quoting, control characters by
// escapes.
TEST(ReportCli, CsvQuotesNamesThatNeedIt) {
  Scratch scratch;
  // The comma would split the field and the quotes would end it early, so this one name needs both
  // parts of the CSV rule: quotes around the field, and each quote inside it doubled.
  const fs::path odd = scratch.Write("a,\"b\".txt", ReadFile(FixturePath("tcp-server-failed.txt")));
  const RunResult r = Report({"--csv", odd.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string quoted = "\"" + (scratch.path() / "a,\"\"b\"\".txt").string() + "\"";
  // The line end in front pins the match to the start of a row, so the quoted name has to be the
  // first field and not a part of some other one.
  EXPECT_NE(r.out.find("\n" + quoted + ",7,1,1:1,TCP,server,Tx,1k,1024,false,missing,,,,,,,,,,,,,\n"),
            std::string::npos)
      << r.out;
  // Control characters, C1 ones too, of a name and of a report become
  // visible escapes; a line end no longer needs the quotes.
  const fs::path escaped = scratch.Write(
      "e\x1b[2J\xc2\x9b\n.txt", ReadFile(FixturePath("udp-client-G-64k.txt")) + "send(): \x1b]0;owned\x07\xc2\x85\n");
  const RunResult e = Report({"--csv", escaped.string()});
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string name = (scratch.path() / "e\\x1b[2J\\u009b\\x0a.txt").string();
  EXPECT_NE(e.out.find("\n" + name +
                       ",6,1,1:1,UDP,client,Tx,64k,65536,false,interrupted,0.000 GByte/s,0,0,100,"
                       "sendto(): Message too long,,,,,,,,\n"),
            std::string::npos)
      << e.out;
  // No byte below 0x20 other than the line end may reach the output. The cast is needed where char
  // is signed: the bytes of UTF-8 text are negative there and would fail the comparison without
  // being controls.
  for (const char c : e.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << e.out;
  // The loop above lets this one through, since both of its bytes are above 0x20. A terminal may
  // still act on it, so it is looked for separately.
  EXPECT_EQ(e.out.find("\xc2\x9b"), std::string::npos);
  // So do the messages that quote them.
  const fs::path bad = scratch.Write("b\xc2\x9b.txt", "\x1b[31m\n");
  const RunResult m = Report({bad.string()});
  EXPECT_EQ(m.status, 2);
  // Two treatments in one message: in the file's name the control is spelled out, so that the file
  // can be identified, while in the quoted line ESC is merely shown as a question mark.
  EXPECT_EQ(m.err, "thruvex-report: " + (scratch.path() / "b\\u009b.txt").string() +
                       ":1: not a line of thruvex output: \"?[31m\"\n");
}

// A file name may hold any bytes; the JSON stays UTF-8.
TEST(ReportCli, JsonOfANameThatIsNoUtf8) {
  Scratch scratch;
  // The byte FF occurs nowhere in valid UTF-8, so the name cannot be copied into a JSON string as
  // it is.
  const fs::path odd = scratch.Write("bad\xff.txt", ReadFile(FixturePath("tcp-server-failed.txt")));
  const RunResult r = Report({odd.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Parsing is half of the check, because the library refuses ill-formed UTF-8 inside strings and
  // would throw here.
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  // EF BF BD is U+FFFD, the replacement character, which takes the place of the one bad byte. Two
  // names that differ in such bytes alone would therefore read the same in the document.
  EXPECT_EQ(doc["results"][0]["input"], (scratch.path() / "bad\xEF\xBF\xBD.txt").string());
}

// /dev/full accepts being opened and fails writes with "No space left on device". Since output is
// usually buffered, such an error may not appear until the last flush, so the program has to look
// at the stream once more before it reports success.
TEST(ReportCli, OutputThatCannotBeWrittenIsTrouble) {
  const RunResult r =
      RunCommand({"/bin/sh", "-c", "\"$0\" \"$1\" > /dev/full", kBinary, FixturePath("tcp-client.txt")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: standard output: No space left on device\n");
}

// ---------------------------------------------------------------------------
// --compare and its gate.

// The fixture with every figure scaled by `factor`, keeping its form.
std::string Scaled(const std::string& text, double factor) {
  // The two spaces in front belong to the match because they set a figure off in thruvex's lines,
  // and they are put back with the new figure. Only MByte/s matches: a figure in GByte/s passes
  // through as it is, so scaling a text moves some rows and leaves others where they were.
  const std::regex number(R"(  ([0-9]+)\.([0-9]+) MByte/s)");
  std::string out;
  auto last = text.cbegin();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
    // Copies what lies between the previous figure and this one. Together with the tail added
    // after the loop, the text keeps its lines and wording, and the reader takes it for thruvex
    // output.
    out.append(last, (*it)[0].first);
    char figure[64];
    // The two groups are joined again with a point and the product is printed with two decimals:
    // 159.42 times 0.5 gives "  79.71 MByte/s". Rounding at this place means that a ratio can miss
    // the factor by a little when the digits do not divide evenly.
    std::snprintf(figure, sizeof figure, "  %.2f MByte/s", std::stod((*it)[1].str() + "." + (*it)[2].str()) * factor);
    out += figure;
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

// First the comparison on its own, which judges nothing, then the gate at limits on either side of
// the known ratio, and at last the same rows as CSV and JSON.
TEST(ReportCli, CompareTableAndGate) {
  Scratch scratch;
  const std::string base = FixturePath("udp-server.txt");
  const fs::path slower = scratch.Write("slower.txt", Scaled(ReadFile(base), 0.5));

  // Status 0 although the rate has halved. Without --fail-below there is no limit to miss, so a
  // bare comparison cannot fail a script that calls it.
  RunResult r = Report({"--compare", "--unit", "byte", base, slower.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream table(r.out);
  std::string header, row;
  std::getline(table, header);
  // The patterns allow any number of spaces, so the columns may grow or shrink. What is held fixed
  // is which columns there are, in what order, and how many digits a figure gets.
  EXPECT_TRUE(std::regex_match(header, std::regex(R"(proto +end +dir +block +runs +base +new +ratio)"))) << header;
  std::getline(table, row);
  EXPECT_TRUE(
      std::regex_match(row, std::regex(R"(UDP +server +received +1k +1/1 +159\.4 MByte/s +79\.71 MByte/s +0\.500)")))
      << row;
  // For a terminal: the table within 100 columns, here and with a UDP
  // client's loss and verdicts.
  const RunResult gated = Report(
      {"--compare", "--fail-below", "0.9", FixturePath("udp-client.txt"), FixturePath("udp-client-stopped.txt")});
  for (const std::string& out : {r.out, gated.out}) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // The last line is left out of the width check. It is a sentence that names a row and may
      // grow longer than the table it stands under.
      if (!line.starts_with("FAIL") && !line.starts_with("COMPARED")) {
        EXPECT_LE(line.size(), 100u) << line;
      }
    }
  }
  int rows = 0;
  std::string last;
  // Saving the line in the loop's step keeps the final one: once getline has failed, the variable
  // of the loop is gone, while last still holds the verdict.
  for (std::string line; std::getline(table, line); last = line) ++rows;
  // The header and the first row were taken from the stream above, so eleven rows and the verdict
  // are left, which makes twelve.
  EXPECT_EQ(rows, 12);  // twelve in all, then the verdict
  EXPECT_EQ(last, "COMPARED: 12 of 12 rows; lowest 0.500, UDP server sent 1k");

  // The limits are chosen around known ratios. Halved figures fail at 0.9 and pass at 0.4. A file
  // against itself has the ratio 1, and a limit of 1 lets it pass, so the limit itself still
  // counts as good. The last row's limit of 0.01 shows that no limit, however low, excuses a
  // figure that the new side lacks, while a figure that both sides lack is no failure.
  const struct {
    std::vector<std::string> files;
    const char* ratio;
    int status;
  } gates[] = {
      {{base, slower.string()}, "0.9", 1},  // halved: a regression
      {{base, slower.string()}, "0.4", 0},
      {{slower.string(), base}, "0.9", 0},  // faster
      {{base, base}, "1", 0},
      // The stopped server's Rx figure is missing where the base has one.
      {{FixturePath("udp-server-stopped.txt"), FixturePath("udp-server-stopped.txt")}, "0.5", 0},
      {{base, FixturePath("udp-server-stopped.txt")}, "0.01", 1},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.files[0] + " " + g.files[1] + " " + g.ratio);
    r = Report({"--compare", "--fail-below", g.ratio, g.files[0], g.files[1]});
    EXPECT_EQ(r.status, g.status) << r.err;
    // Both sides of the comparison are truth values, so this checks two things at once: a failure
    // is announced on standard error, and a pass is not.
    EXPECT_EQ(r.err.find("thruvex-report: FAIL: ") != std::string::npos, g.status == 1) << r.err;
  }

  // One run a side, so the median, the minimum and the maximum of a side are the same number three
  // times. 79.71 MByte/s is 83581992.96 byte/s, and the four digits it holds make that 83580000,
  // exactly half of the base's 167160000.
  r = Report({"--compare", "--csv", base, slower.string()});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(
                "\nUDP,server,Tx,1k,1024,1,167160000,167160000,167160000,,1,83580000,83580000,83580000,,0.5,,,0,,0,\n"),
            std::string::npos)
      << r.out;
  r = Report({"--compare", "--json", base, slower.string()});
  ASSERT_EQ(r.status, 0);
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["rows"].size(), 12u);
  // The ratio is formed from the figures after rounding, which is why exactly one half is expected
  // although it comes from printed decimals.
  EXPECT_DOUBLE_EQ(doc["rows"][0]["ratio"].get<double>(), 0.5);
  EXPECT_TRUE(doc["verdict"].is_null());  // no gate, no verdict
}

// A client log of one 1k block per run: Tx figures (and, for UDP, losses) as
// given, Rx always 100.00 MByte/s.
std::string ClientLog(bool udp, const std::vector<std::pair<std::string, int>>& runs) {
  // Each run gets its own banner, and that is what makes the reader count several runs in one
  // text.
  const std::string banner =
      "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\n"
      "Copyright (c) 2026 The thruvex developers. Free to use, no warranty.\n\n";
  std::string text;
  // The Tx figure is a string with its unit, so a caller can pass "(failed)" in its place. The
  // loss is written for UDP only and has no effect for TCP. A UDP run of 200.00 MByte/s and 1
  // reads "Packet size  1k bytes:  200.00 MByte/s (1%) Tx,  100.00 MByte/s (0%) Rx."
  for (const auto& [tx, loss] : runs) {
    text += banner + (udp ? "UDP" : "TCP") + " connection established.\nPacket size  1k bytes:  " + tx;
    if (udp) text += " (" + std::to_string(loss) + "%)";
    text += " Tx,  100.00 MByte/s";
    if (udp) text += " (0%)";
    text += " Rx.\nDone.\n\n";
  }
  return text;
}

// The gate's outcomes, one case each. The runs are in an order where pairing
// the first of one side with the first of the other would judge otherwise
// than the medians do.
TEST(ReportCli, GateOutcomes) {
  Scratch scratch;
  int n = 0;
  // Gives each log a number in its file name, so that the logs written while the table below is
  // built do not overwrite one another. They live as long as the scratch folder, which covers the
  // whole test.
  const auto log = [&](bool udp, const std::vector<std::pair<std::string, int>>& runs) {
    return scratch.Write("log" + std::to_string(++n) + ".txt", ClientLog(udp, runs)).string();
  };
  // The median is 200.00 while the first run says 100.00. A gate that paired first runs would see
  // the ratio 300 / 100 = 3 in one row and 170 / 100 = 1.7 in another, where the medians give 1
  // and 160 / 200 = 0.8.
  const std::string base = log(false, {{"100.00 MByte/s", 0}, {"300.00 MByte/s", 0}, {"200.00 MByte/s", 0}});
  // Losses of 0, 1 and 0 have the median 0. A rise is measured between medians: 19, 19 and 0 on
  // the new side have the median 19 and rise by 19 points, while 1, 1 and 0 rise by exactly 1,
  // which is not more than the limit of 1 that holds when none is given.
  const std::string udp_base = log(true, {{"200.00 MByte/s", 0}, {"200.00 MByte/s", 1}, {"200.00 MByte/s", 0}});
  // The second run is slower than the first, so this log does not agree with itself run by run.
  // Compared with itself it still has the ratio 1, since both sides have the same median, but two
  // runs are too few to go without a warning.
  const std::string two_runs = scratch
                                   .Write("two-runs.txt", ReadFile(FixturePath("tcp-client.txt")) +
                                                              Scaled(ReadFile(FixturePath("tcp-client.txt")), 0.8))
                                   .string();
  // Two block sizes make four rows. A new side that measured 1k alone leaves Tx and Rx of 2k
  // without a partner, hence "2 rows without a new figure", while the 1k rows still compare with
  // the ratio 1.
  const std::string two_sizes =
      scratch
          .Write("two.txt",
                 "TCP connection established.\nPacket size  1k bytes:  100.00 MByte/s Tx,  100.00 MByte/s Rx.\n"
                 "Packet size  2k bytes:  100.00 MByte/s Tx,  100.00 MByte/s Rx.\nDone.\n")
          .string();
  // Read without complaint and yet without a single result: it is input that can be parsed but
  // gives nothing to compare. That is trouble, status 2, and not a failed gate with status 1.
  const std::string refused =
      scratch
          .Write("refused.txt",
                 "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\nconnect(): Connection refused\n")
          .string();
  // The statuses have three meanings: 0 for a gate passed, 1 for one that failed on its figures, 2
  // for one that could not be judged. In the row with a failed new run the other two figures, 300
  // and 200, have the median 200, the lower of an even count, so the ratio is 1 and the verdict
  // still "missing": a good ratio does not hide a run without a figure.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* verdict;        // the table's last line begins so
    const char* first_row;      // the JSON verdict of the Tx row, or nullptr
    // Holds for the row at index 0 of the JSON, which is Tx of the first block size. A zero is
    // free to mean "none" because the expected ratios here lie above it.
    double ratio;               // of the Tx row, 0: none
    std::string warnings = "";  // on standard error, before the verdict
  } cases[] = {
      {"pass: medians equal, though the first runs differ threefold",
       {"--base", base, "--new", log(false, {{"300.00 MByte/s", 0}, {"100.00 MByte/s", 0}, {"200.00 MByte/s", 0}})},
       0,
       "PASS: 2 of 2 rows at or above 0.9; lowest 1.000",
       "pass",
       1},
      {"fail on the ratio of medians, though the first runs would pass",
       {"--base", base, "--new", log(false, {{"170.00 MByte/s", 0}, {"150.00 MByte/s", 0}, {"160.00 MByte/s", 0}})},
       1,
       "FAIL: 1 of 2 rows below 0.9; lowest 0.800, TCP client Tx 1k",
       "below",
       0.8},
      {"fail on a new run with the row but no figure",
       {"--base", base, "--new", log(false, {{"(failed)", 0}, {"300.00 MByte/s", 0}, {"200.00 MByte/s", 0}})},
       1,
       "FAIL: 1 row without a new figure",
       "missing",
       1},
      {"fail on a new side without the row",
       {"--base", two_sizes, "--new", log(false, {{"100.00 MByte/s", 0}})},
       1,
       "FAIL: 2 rows without a new figure; lowest 1.000, TCP client Tx 1k",
       "pass",
       1,
       "thruvex-report: warning: base: 1 run: a single measurement moves by up to 2x on a busy machine\n"
       "thruvex-report: warning: new: 1 run: a single measurement moves by up to 2x on a busy machine\n"},
      {"fail on a loss rise at the same rate",
       {"--base", udp_base, "--new",
        log(true, {{"200.00 MByte/s", 19}, {"200.00 MByte/s", 19}, {"200.00 MByte/s", 0}})},
       1,
       "FAIL: 1 row with loss up more than 1 point",
       "loss rise",
       1},
      {"a loss rise within the limit",
       {"--max-loss-rise", "20", "--base", udp_base, "--new",
        log(true, {{"200.00 MByte/s", 19}, {"200.00 MByte/s", 19}, {"200.00 MByte/s", 0}})},
       0,
       "PASS",
       "pass",
       1},
      {"a loss rise of exactly the limit",
       {"--base", udp_base, "--new", log(true, {{"200.00 MByte/s", 1}, {"200.00 MByte/s", 1}, {"200.00 MByte/s", 0}})},
       0,
       "PASS",
       "pass",
       1},
      {"a log of two runs compared with itself",
       {"--compare", two_runs, two_runs},
       0,
       "PASS: 12 of 12 rows at or above 0.9; lowest 1.000",
       "pass",
       1,
       "thruvex-report: warning: base: 2 runs: fewer than 3 measurements move by up to 2x on a busy machine\n"
       "thruvex-report: warning: new: 2 runs: fewer than 3 measurements move by up to 2x on a busy machine\n"},
      {"a log of three runs compared with itself", {"--compare", base, base}, 0, "PASS", "pass", 1},
      {"several inputs a side", {"--base", base, "--base", base, "--new", base}, 0, "PASS", "pass", 1},
      {"trouble: nothing compared",
       {"--compare", refused, refused},
       2,
       "TROUBLE: nothing compared: no row has figures on both sides",
       nullptr,
       0},
      {"trouble: a base without results",
       {"--compare", refused, base},
       2,
       "TROUBLE: the sides differ in protocol: base has none, new has TCP",
       nullptr,
       0},
      {"trouble: TCP against UDP",
       {"--compare", base, udp_base},
       2,
       "TROUBLE: the sides differ in protocol: base has TCP, new has UDP",
       nullptr,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // Put in front, so that the files and options of a row keep their own order. A row that needs
    // another loss limit adds it itself.
    args.insert(args.begin(), {"--fail-below", "0.9"});
    RunResult r = Report(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Finds the last line. The search starts at the character before the final line end, stops at
    // the line end of the line above, and the 1 steps past it. If the output is a single line,
    // nothing is found, and npos plus 1 wraps to 0, which takes the line whole. The final line end
    // stays on, as standard error ends with it too.
    const std::string verdict = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_TRUE(verdict.starts_with(c.verdict)) << r.out;
    // Failures repeat the verdict on standard error, trouble names its reason.
    const std::string err = c.status == 0 ? "" : "thruvex-report: " + verdict.substr(c.status == 2 ? 9 : 0);
    // The 9 characters cut off for trouble are "TROUBLE: ", so standard error gives the bare
    // reason, while a failure keeps its "FAIL: ". Comparing the whole text also shows that rows
    // without expected warnings give none.
    EXPECT_EQ(r.err, c.warnings + err);

    // The same comparison once more as JSON. Status and verdict must not depend on the format,
    // since a script may use either one.
    args.push_back("--json");
    r = Report(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["verdict"], c.status == 0 ? "pass" : c.status == 1 ? "fail" : "trouble");
    EXPECT_EQ(doc["fail_below"], 0.9);
    // A row with nullptr has no Tx row to look at, because the sides had nothing in common to
    // compare. Going on would index into an empty list.
    if (c.first_row == nullptr) continue;
    ASSERT_FALSE(doc["rows"].empty());
    EXPECT_EQ(doc["rows"][0]["verdict"], c.first_row);
    if (c.ratio > 0)
      EXPECT_NEAR(doc["rows"][0]["ratio"].get<double>(), c.ratio, 1e-9);
    else
      EXPECT_TRUE(doc["rows"][0]["ratio"].is_null());
  }
}

// Failing rows are marked in the table; the CSV keeps the loss.
TEST(ReportCli, CompareMarksFailingRowsAndKeepsLoss) {
  Scratch scratch;
  const fs::path base = scratch.Write("base.txt", ClientLog(true, {{"200.00 MByte/s", 0}}));
  const fs::path next = scratch.Write("new.txt", ClientLog(true, {{"150.00 MByte/s", 3}}));
  RunResult r = Report({"--compare", "--fail-below", "0.9", base.string(), next.string()});
  EXPECT_EQ(r.status, 1);
  // 150 / 200 is 0.750, below the limit of 0.9, and the loss has risen by 3 points, more than the
  // default limit of 1. Both reasons hold, and the row names the rate alone.
  EXPECT_NE(r.out.find("0.750  0% > 3%  FAIL below\n"), std::string::npos) << r.out;
  // The line end directly after the loss shows that a row in order carries no mark, even when the
  // comparison as a whole has failed.
  EXPECT_NE(r.out.find("1.000  0% > 0%\n"), std::string::npos) << r.out;
  // A loss limit of 5 points makes the rise of 3 acceptable, so the status of 1 now rests on the
  // rate alone.
  r = Report({"--compare", "--csv", "--fail-below", "0.9", "--max-loss-rise", "5", base.string(), next.string()});
  EXPECT_EQ(r.status, 1);
  // The losses 0 and 3 each follow the three rates of their side, and the 3 after the ratio is the
  // rise between them. 200 MByte/s is 209715200 byte/s, to five digits 209720000, and 150 MByte/s
  // becomes 157290000 in the same way, which gives exactly 0.75.
  EXPECT_NE(
      r.out.find("\nUDP,client,Tx,1k,1024,1,209720000,209720000,209720000,0,1,157290000,157290000,157290000,3,0.75,3,"
                 "below,0,,0,\n"),
      std::string::npos)
      << r.out;
}

// The gate's limit is printed as given, and ratios beside it with the digits
// that keep them on their side of it; a side with fewer than 3 runs of a row
// is warned about on standard error and in the JSON.
TEST(ReportCli, GateWarnsBelowThreeRunsAndPrintsItsLimitAsGiven) {
  Scratch scratch;
  const fs::path base = scratch.Write(
      "base.txt", ClientLog(false, {{"200.00 MByte/s", 0}, {"200.00 MByte/s", 0}, {"200.00 MByte/s", 0}}));
  // 235.80 / 200 is 1.179, which is above the limit of 1.175 it is tried with. With two decimals
  // both would read 1.18, and the table could not show on which side the row lies.
  const fs::path faster = scratch.Write("faster.txt", ClientLog(false, {{"235.80 MByte/s", 0}}));
  // Two runs, so that the other wording of the warning is needed, and 179.20 / 200 = 0.896 as the
  // ratio of the medians. The base has three runs and gives no warning in any of the rows.
  const fs::path slower = scratch.Write("slower.txt", ClientLog(false, {{"179.20 MByte/s", 0}, {"179.20 MByte/s", 0}}));
  const struct {
    const char* limit;
    std::string next;
    std::string ratio;  // in the Tx row
    // About the Tx row alone, not the whole gate. In the first case Tx passes and the gate still
    // fails, because Rx is 100.00 MByte/s on both sides and its ratio of 1.000 is below 1.175.
    bool tx_fails;
    std::string verdict;
    std::string warning;
  } cases[] = {
      {"1.175", faster.string(), "1.179", false, "FAIL: 1 of 2 rows below 1.175; lowest 1.000, TCP client Rx 1k",
       "thruvex-report: warning: new: 1 run: a single measurement moves by up to 2x on a busy machine\n"},
      // 0.896 to two places would read 0.90, which is not below 0.9.
      {"0.9", slower.string(), "0.896", true, "FAIL: 1 of 2 rows below 0.9; lowest 0.896, TCP client Tx 1k",
       "thruvex-report: warning: new: 2 runs: fewer than 3 measurements move by up to 2x on a busy machine\n"},
      {"0.90", base.string(), "1.000", false, "PASS: 2 of 2 rows at or above 0.90; lowest 1.000, TCP client Tx 1k", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    RunResult r = Report({"--compare", "--fail-below", c.limit, base.string(), c.next});
    EXPECT_EQ(r.err, c.warning + (c.verdict.starts_with("FAIL") ? "thruvex-report: " + c.verdict + "\n" : ""));
    std::istringstream table(r.out);
    std::string header, tx;
    std::getline(table, header);
    std::getline(table, tx);
    // The two spaces in front keep the ratio from matching inside a longer number. The space added
    // to the row lets the same pattern match where the ratio is the last field, as in a row
    // without a mark.
    EXPECT_NE((tx + " ").find("  " + c.ratio + " "), std::string::npos) << tx;
    EXPECT_EQ(tx.ends_with("FAIL below"), c.tx_fails) << tx;
    // The limit has to appear as typed: 0.90 keeps its zero. A limit stored as a number and
    // nothing else would be printed as 0.9.
    EXPECT_TRUE(r.out.ends_with("\n" + c.verdict + "\n")) << r.out;

    r = Report({"--compare", "--json", "--fail-below", c.limit, base.string(), c.next});
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["summary"], c.verdict);
    // The warnings stand in the document too, so a reader of the JSON does not have to collect
    // standard error as well.
    EXPECT_EQ(doc["warnings"].size(), c.warning.empty() ? 0u : 1u);
  }
}

// --table: per input, protocol and end a summary line and a table of block
// size against direction in one unit; a server's columns say what it did.
TEST(ReportCli, TableOfBlockSizeAgainstDirection) {
  RunResult r = Report({"--table", FixturePath("udp-client.txt"), FixturePath("tcp-server-stopped.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string u = FixturePath("udp-client.txt"), t = FixturePath("tcp-server-stopped.txt");
  // One unit for a whole table, picked for that input: the client's columns are in Gbit/s, and the
  // server, with no figure to go by, gets plain bit/s. The 1k cell comes from 159.42 MByte/s,
  // which is 1.3373 Gbit/s and shows as 1.337. Four digits are kept whatever the size, so 13.96
  // has two decimals.
  EXPECT_EQ(r.out, u +
                       ": UDP client, 6 block sizes 1k to 32k, peak 13.96 Gbit/s (Tx, 32k), worst loss 64% (Rx, 4k)\n"
                       "block  Tx (Gbit/s)  Rx (Gbit/s)  Tx loss  Rx loss\n"
                       "   1k        1.337        1.386       2%       1%\n"
                       "   2k        2.338        2.193       0%       5%\n"
                       "   4k        2.263        2.235      55%      64%\n"
                       "   8k        5.727        6.212       9%       7%\n"
                       "  16k        6.507        9.354       9%       8%\n"
                       "  32k        13.96        8.616       9%      19%\n"
                       "\n" +
                       t +
                       ": TCP server, 1 block size 8k, no figure that counts\n"
                       "block  server received (bit/s)  server sent (bit/s)\n"
                       "   8k                  missing                    -\n")
      << r.out;

  // Three runs of one input: the medians (of an even count, the lower
  // figure), the runs counted.
  Scratch scratch;
  // Tx has two figures, 100 and 300, and a failed run. The lower of the two middle figures is the
  // median, so the cell reads 100.0, with "2 of 3" because one run is missing. Rx has three
  // figures and needs no count.
  const fs::path runs =
      scratch.Write("runs.txt", ClientLog(false, {{"100.00 MByte/s", 0}, {"(failed)", 0}, {"300.00 MByte/s", 0}}));
  r = Report({"--table", "--unit", "byte", runs.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The peak is taken from the medians as well. The single run of 300.00 MByte/s does not appear
  // in the summary, so one lucky run cannot set the headline.
  EXPECT_EQ(r.out, runs.string() +
                       ": TCP client, 3 runs, 1 block size 1k, peak 100.0 MByte/s (Tx, 1k)\n"
                       "block    Tx (MByte/s)  Rx (MByte/s)\n"
                       "   1k  100.0 (2 of 3)         100.0\n");
}

// The UDP loss that thruvex split with its queue notes is listed under the
// table, a line per phase, on either end.
TEST(ReportCli, TableListsTheLossSplit) {
  const std::string c = FixturePath("notes-udp-client-drops.txt"), s = FixturePath("notes-udp-server-drops.txt");
  const RunResult r = Report({"--table", c, s});
  ASSERT_EQ(r.status, 0) << r.err;
  // The patterns begin with the table's last row, so the list has to follow the table directly.
  // For a client the phase is named by direction, and the drops have two causes.
  EXPECT_NE(r.out.find("   8k        5.727        6.212       0%       0%\n"
                       "UDP loss as thruvex split it (this host's socket queue, the network):\n"
                       "  1k Rx: receive_queue: 80112 dropped by this host, 2259 lost by the network\n\n"),
            std::string::npos)
      << r.out;
  // For the server the phase has the name of its column, "server received", and the line ends
  // after the host's own drops: no share for the network is claimed when the input holds none.
  EXPECT_NE(r.out.find("   8k                     5.727                 6.212\n"
                       "UDP loss as thruvex split it (this host's socket queue, the network):\n"
                       "  1k server received: receive_queue: 15006 dropped by this host\n"),
            std::string::npos)
      << r.out;
  // Without notes, nothing is listed.
  EXPECT_EQ(Report({"--table", FixturePath("udp-client.txt")}).out.find("split"), std::string::npos);
}

// A UDP server's sending figure is what it handed to the system, not what
// arrived: never the peak, named as sent, and a line under its table says
// so. A TCP server's sent figure is what TCP delivered, and counts.
TEST(ReportCli, UdpSentFiguresAreNeverThePeak) {
  const std::string u = FixturePath("udp-server.txt");
  RunResult r = Report({"--table", u});
  ASSERT_EQ(r.status, 0) << r.err;
  // The sent column tops out at 10.69 Gbit/s, less than the received 13.96, so the peak would be
  // right here even if sent figures took part in it. The two logs written below settle that
  // question.
  EXPECT_EQ(r.out, u + ": UDP server, 6 block sizes 1k to 32k, peak 13.96 Gbit/s (server received, 32k), highest sent "
                       "10.69 Gbit/s (server sent, not counted at the receiver, 32k)\n"
                       "block  server received (Gbit/s)  server sent (Gbit/s)\n"
                       "   1k                     1.337                 1.408\n"
                       "   2k                     2.338                 2.320\n"
                       "   4k                     2.263                 6.281\n"
                       "   8k                     5.726                 6.696\n"
                       "  16k                     6.507                 10.26\n"
                       "  32k                     13.96                 10.69\n"
                       "server sent: what the server handed to the system, not counted at the receiver (the client's "
                       "Rx is what arrived)\n")
      << r.out;

  // Sent figures above every received one: still not the peak.
  Scratch scratch;
  // 3.300 GByte/s is 28.35 Gbit/s and 5.975 GByte/s is 51.32 Gbit/s, counting a GByte as 2 to the
  // 30th bytes. The lines about listening, one for TCP and one after the run, are part of what a
  // server prints and must not add a table of their own.
  const fs::path sent_high = scratch.Write("server.txt",
                                           "TCP server listening.\n"
                                           "UDP server listening.\n"
                                           "UDP connection established ... \n"
                                           "Receiving from client, packet size 32k ...  3.300 GByte/s\n"
                                           "Sending to client, packet size 32k ...  5.975 GByte/s\n"
                                           "Done.\n"
                                           "UDP server listening.\n");
  r = Report({"--table", sent_high.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with(sent_high.string() +
                        ": UDP server, 1 block size 32k, peak 28.35 Gbit/s (server received, 32k), highest sent "
                        "51.32 Gbit/s (server sent, not counted at the receiver, 32k)\n"))
      << r.out;
  // Nothing received: no peak at all, the sent figure named as sent.
  const fs::path sent_only = scratch.Write("sent-only.txt",
                                           "UDP server listening.\n"
                                           "UDP connection established ... \n"
                                           "Receiving from client, packet size 32k ... \n"
                                           "Sending to client, packet size 32k ...  5.975 GByte/s\n"
                                           "Done.\n");
  // The receiving phase has its line but no figure. The summary must then say that no figure
  // counts, and not fall back on the sent one for a peak.
  r = Report({"--table", sent_only.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(sent_only.string() +
                                ": UDP server, 1 block size 32k, no figure that counts, highest sent 51.32 Gbit/s "
                                "(server sent, not counted at the receiver, 32k)\n"))
      << r.out;

  const std::string t = FixturePath("tcp-server.txt");
  r = Report({"--table", t});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both phrases are searched for across the whole output, the summary as well as the note under
  // the table, since for TCP neither is to appear.
  EXPECT_EQ(r.out.find("highest sent"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not counted"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// --plot.

// The legend titles of the series in a gnuplot SVG, in order: the first text
// of each plot's group, with XML's escapes undone.
std::vector<std::string> SeriesTitles(const std::string& svg) {
  std::vector<std::string> titles;
  // Searching on from one character past the last hit steps to the next group. The title is the
  // first text element after the group's start, so the groups are relied on to carry their legend
  // entry.
  for (size_t at = svg.find("<g id=\"gnuplot_plot_"); at != std::string::npos;
       at = svg.find("<g id=\"gnuplot_plot_", at + 1)) {
    const size_t open = svg.find("<text>", at), close = svg.find("</text>", open);
    // An incomplete element ends the walk with the titles found so far. The tests compare whole
    // lists or their size, so a cut-off SVG shows up as titles that are missing.
    if (open == std::string::npos || close == std::string::npos) break;
    // The 6 is the length of "<text>".
    std::string title = svg.substr(open + 6, close - open - 6);
    // The ampersand comes last, and the order matters. A name that really contains "&lt;" is
    // stored as "&amp;lt;"; were the ampersand undone first, the next replacement would turn the
    // rest into "<".
    for (const auto& [escape, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
      // Goes on one character after the replacement, so a restored "&" is not taken as the start
      // of another escape.
      for (size_t p = title.find(escape); p != std::string::npos; p = title.find(escape, p + 1))
        title.replace(p, escape.size(), c);
    }
    titles.push_back(title);
  }
  return titles;
}

// Runs the real gnuplot and reads the picture back as text: the series by their titles, the axes,
// the heading, and at last the XML as a whole with xmllint.
TEST(ReportPlot, SvgHoldsEverySeriesAndIsWellFormed) {
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox); no plot to test";
  Scratch scratch;
  const fs::path tcp = scratch.Write("tcp.txt", ReadFile(FixturePath("tcp-client.txt")));
  // The name holds the characters that XML reserves. Copied into the SVG as they are, they would
  // break the document that xmllint checks at the end.
  const fs::path udp = scratch.Write("udp & <more>.txt", ReadFile(FixturePath("udp-client.txt")));
  const fs::path svg = scratch.path() / "plot.svg";
  const RunResult r = Report({"--plot", svg.string(), tcp.string(), udp.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());  // --plot alone writes no data
  const std::string text = ReadFile(svg);
  const std::string t = tcp.string(), u = udp.string();
  // TCP gives two series and UDP four, as each UDP rate is followed by its loss. The inputs keep
  // the order of the command line.
  EXPECT_EQ(SeriesTitles(text), (std::vector<std::string>{t + ": TCP Tx", t + ": TCP Rx", u + ": UDP Tx",
                                                          u + ": UDP Tx loss", u + ": UDP Rx", u + ": UDP Rx loss"}));
  EXPECT_NE(text.find("datagrams lost (%)"), std::string::npos);
  // Bit/s by default, scaled to the largest figure (1.774 GByte/s); the title names the inputs.
  EXPECT_NE(text.find("throughput (Gbit/s)"), std::string::npos);
  // Searched for in the raw text, so the escapes have to be there. The heading uses the bare file
  // names, where the legend has the full paths.
  EXPECT_NE(text.find("thruvex: tcp.txt, udp &amp; &lt;more&gt;.txt"), std::string::npos);
  // gnuplot puts its own name into the SVG's title element when it is not told otherwise, and a
  // viewer would show that instead of what the plot is about.
  EXPECT_EQ(text.find("Gnuplot</title>"), std::string::npos);
  // By this point the checks above have been made, and a failure among them still counts. What is
  // skipped is the xmllint part alone.
  if (!HaveProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed (Debian: libxml2-utils); SVG not checked";
  const RunResult lint = RunCommand({"xmllint", "--noout", svg.string()});
  EXPECT_EQ(lint.status, 0) << lint.err;
}

TEST(ReportPlot, PngIsAPngAndDataOnRequest) {
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox); no plot to test";
  Scratch scratch;
  // The suffix in capitals is deliberate: the format is chosen by the end of the name, whatever
  // its case.
  const fs::path png = scratch.path() / "plot.PNG";
  const RunResult r =
      Report({"--plot", png.string(), "--csv", FixturePath("tcp-server.txt"), FixturePath("udp-server-failed.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  // With a format asked for by name, the data goes to standard output beside the plot. The plot
  // test above, which names none, expects nothing there.
  EXPECT_EQ(r.out.substr(0, 6), "input,");
  // The eight bytes of the PNG signature. That they stand at the start of the file also shows that
  // no message or script text was written before the picture.
  EXPECT_EQ(ReadFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// A file name is only a title: quotes and line ends in it add no command.
TEST(ReportPlot, FileNamesCannotAddGnuplotCommands) {
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox); no plot to test";
  Scratch scratch;
  // gnuplot runs in this test's folder: that is where a command would touch.
  const fs::path marker = fs::current_path() / ("report-injected-" + std::to_string(getpid()));
  // A bare file name without a folder, because the command becomes part of a file name and that
  // cannot hold a slash. This is why the marker has to be looked for in the current folder.
  const std::string touch = "touch " + marker.filename().string();
  // Three ways of getting a command run are packed into one name. The quote would close a quoted
  // title, the line end would start a new statement with system(), and the back-quotes would be
  // replaced by a command's output in gnuplot's double-quoted strings.
  const std::string name = "x'\nsystem('" + touch + "')\nprint '\"`" + touch + "`.txt";
  const fs::path input = scratch.Write(name, ReadFile(FixturePath("tcp-client.txt")));
  const fs::path svg = scratch.path() / "plot.svg";
  const RunResult r = Report({"--plot", svg.string(), input.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Looked at before the removal below, which is there so that a failure does not leave the marker
  // in the working folder. The overload with an error code does not throw when there is nothing to
  // remove.
  EXPECT_FALSE(fs::exists(marker));
  std::error_code ignored;
  fs::remove(marker, ignored);
  const std::vector<std::string> titles = SeriesTitles(ReadFile(svg));
  ASSERT_EQ(titles.size(), 2u);
  // The line ends show as '?'; the rest of the name is kept, a long name
  // shortened from its front.
  const std::string shown = "?print '\"`" + touch + "`.txt: TCP Tx";
  EXPECT_TRUE(titles[0].starts_with("...")) << titles[0];
  EXPECT_TRUE(titles[0].ends_with("')" + shown)) << titles[0];
  // The 64 characters count the three dots in front. The part that says which series it is comes
  // after them, so a long path cannot push it out of the legend.
  EXPECT_EQ(titles[0].size(), 64 + std::string(": TCP Tx").size()) << titles[0];
}

// PATH is set to the empty scratch folder, so gnuplot is not found even on a machine that has it.
// This test therefore needs no skip.
TEST(ReportPlot, WithoutGnuplotOnlyThePlotFails) {
  Scratch scratch;
  const fs::path svg = scratch.path() / "plot.svg";
  const std::string input = FixturePath("tcp-client.txt");
  RunResult r = RunCommand({"/usr/bin/env", "PATH=" + scratch.path().string(), kBinary, "--plot", svg.string(), input});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: " + svg.string() +
                       ": gnuplot, which draws the plot, was not found (install gnuplot-nox)\n");
  // A plot that was never drawn must not leave an empty file either, which a later step might take
  // for a result.
  EXPECT_FALSE(fs::exists(svg));
  // The same surroundings without --plot: gnuplot is needed for the plot alone, and its absence
  // must not disturb a plain report.
  r = RunCommand({"/usr/bin/env", "PATH=" + scratch.path().string(), kBinary, input});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["results"].size(), 12u);
}

// The targets of --html and --plot: a file is replaced, keeping its mode, a
// new one gets the mode new files get; a symlink is written through; a FIFO
// or a character device is written into, never replaced; anything else is
// refused.
TEST(ReportCli, PageAndPlotTargets) {
  Scratch scratch;
  const fs::path dir = scratch.path();
  const std::string input = FixturePath("tcp-client.txt");
  const bool gnuplot = HaveProgram("gnuplot");
  // How the target is prepared before the run. The switch below sets each kind up, and the checks
  // after the run use the same value to find out where the output went.
  enum Kind { kNew, kFile, kLink, kDangling, kFifo, kDevice, kSocket, kStdout };
  const struct {
    const char* what;
    Kind kind;
    int status;
    fs::file_type after;  // of the target itself, not followed
    // The modes are picked to be told apart. Under the umask of 022 set below a new file gets
    // 0644, so 0600 and 0640 can only come from the file that was there before.
    int mode;             // of the file written, or 0
  } cases[] = {
      {"a new file", kNew, 0, fs::file_type::regular, 0644},
      {"a 0600 file", kFile, 0, fs::file_type::regular, 0600},
      {"a symlink to a 0640 file", kLink, 0, fs::file_type::symlink, 0640},
      {"a symlink to a file not there yet", kDangling, 0, fs::file_type::symlink, 0644},
      {"a FIFO", kFifo, 0, fs::file_type::fifo, 0},
      {"a character device", kDevice, 0, fs::file_type::character, 0},
      {"a socket", kSocket, 2, fs::file_type::socket, 0},
      {"standard output, a pipe", kStdout, 0, fs::file_type::not_found, 0},
  };
  int n = 0;
  for (const char* option : {"--html", "--plot"}) {
    if (std::string(option) == "--plot" && !gnuplot) continue;  // (Debian: gnuplot-nox)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(option) + " to " + c.what);
      // Counted on across both options, so no target meets what an earlier row left in the folder.
      const std::string id = std::to_string(++n);
      fs::path target = dir / ("t" + id + ".svg");
      const fs::path file = dir / ("f" + id);  // what a symlink names
      switch (c.kind) {
        case kNew: break;
        case kFile:
          scratch.Write(target.filename().string(), "old");
          fs::permissions(target, static_cast<fs::perms>(0600));
          break;
        case kLink:
          scratch.Write(file.filename().string(), "old");
          fs::permissions(file, static_cast<fs::perms>(0640));
          // The link holds a bare name, which is resolved in the link's own folder. A program that
          // resolved it against the current folder would write to the wrong place.
          fs::create_symlink(file.filename(), target);
          break;
        // The link exists and its target does not. Writing has to create the target and leave the
        // link a link, which the check of the type and the mode of the file both cover.
        case kDangling: fs::create_symlink(file.filename(), target); break;
        case kFifo: ASSERT_EQ(mkfifo(target.c_str(), 0600), 0); break;
        case kDevice:
          // /dev/null's numbers, made here: the machine's own is never touched.
          if (mknod(target.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
            std::cout << "no device node without CAP_MKNOD: row skipped\n";
            // Leaves the switch and goes on with the next row, as making a device node takes a
            // privilege that ordinary users and many containers lack.
            continue;
          }
          break;
        case kSocket: {
          const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un address{};
          address.sun_family = AF_UNIX;
          std::snprintf(address.sun_path, sizeof address.sun_path, "%s", target.c_str());
          // Binding is what creates the socket in the file system. It stays there after the
          // descriptor is closed, so the program finds a socket at the path that nobody listens
          // on.
          ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
          close(sock);
          break;
        }
        case kStdout:
          if (std::string(option) == "--plot") continue;  // its name must end in .svg or .png
          target = "/dev/stdout";
          break;
      }
      // The script gets the program as "$0", the input as "$1", the target as "$2" and the option
      // as "$3". Opening a FIFO for writing blocks until somebody reads, so cat is started in the
      // background first and keeps what it gets in a file ending in .read. The status is saved
      // before wait, which would replace it, and wait makes sure that the copy is complete before
      // the test reads it.
      const RunResult r = RunCommand(
          {"/bin/sh", "-c",
           "umask 022; if [ -p \"$2\" ]; then cat \"$2\" > \"$2.read\" & fi; \"$0\" \"$3\" \"$2\" \"$1\"; s=$?; wait; "
           "exit $s",
           kBinary, input, target.string(), option});
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.status != 0) {
        EXPECT_EQ(r.err, "thruvex-report: " + target.string() +
                             ": neither a regular file nor a FIFO or character device: not replaced\n");
      } else {
        EXPECT_EQ(r.err, "");
      }
      if (c.kind != kStdout) {
        // Asks about the target itself without following links. A program that wrote a temporary
        // file and renamed it over the target would turn the link, the FIFO or the device into a
        // regular file, and this is where that shows.
        EXPECT_EQ(fs::symlink_status(target).type(), c.after);
      }
      // Where the bytes ended up: in the file behind the link, in the copy made by the reader of
      // the FIFO, or in the target.
      const fs::path written = c.kind == kLink || c.kind == kDangling ? file
                               : c.kind == kFifo                      ? fs::path(target.string() + ".read")
                                                                      : target;
      // The device has the numbers of /dev/null and keeps nothing to read back, so its row checks
      // the status, the empty standard error and the type alone.
      const std::string text = c.kind == kStdout ? r.out : c.kind == kDevice ? "" : ReadFile(written);
      if (c.status == 0 && c.kind != kDevice) {
        EXPECT_NE(text.find(std::string(option) == "--html" ? "<!DOCTYPE html>" : "<svg"), std::string::npos) << text;
      }
      if (c.mode != 0) {
        struct stat st {};
        ASSERT_EQ(stat(written.c_str(), &st), 0);
        // The mask drops the bits for the file's type and keeps the permissions together with the
        // set-id and sticky bits, so a stray special bit would fail the comparison too.
        EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode));
      }
    }
  }
  // Nothing left behind beside the targets: no temporary file.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".thruvex-report-")) << entry.path();
}

// Every way a plot fails is reported as "FILE: reason", before anything is
// written to standard output, and leaves no file behind.
TEST(ReportPlot, FailuresNameTheFileAndLeaveStandardOutputClean) {
  Scratch scratch;
  // A gnuplot that writes to its standard output and fails.
  const fs::path bin = scratch.path() / "bin";
  fs::create_directory(bin);
  // It reads its input to the end first, since a script that left early could break the pipe for
  // the writer and give another error than the one wanted. The word it prints must not turn up on
  // standard output, and its status of 3 has to appear in the message.
  const fs::path fake = scratch.Write("bin/gnuplot", "#!/bin/sh\ncat >/dev/null\necho garbage\nexit 3\n");
  fs::permissions(fake, fs::perms::owner_all);
  const std::string input = FixturePath("tcp-client.txt");
  const std::string folder = scratch.path().string();
  // There is no skip in this test, so the first three reasons have to come out whether or not
  // gnuplot is installed. The last row brings a gnuplot of its own.
  const struct {
    const char* what;
    std::string file;
    bool fake_gnuplot;
    std::string reason;
  } cases[] = {
      {"no figure", folder + "/p.svg", false, ": the inputs hold no figure to draw"},
      {"no such folder", folder + "/no/such/folder/p.svg", false, ": No such file or directory"},
      {"a folder in the file's place", folder + "/bin.svg", false, ": Is a directory"},
      {"gnuplot failing", folder + "/p.png", true, ": gnuplot failed with status 3"},
  };
  // A folder whose name ends in .svg, as the name alone would otherwise be refused as a usage
  // error before anything looked at the file system.
  fs::create_directory(scratch.path() / "bin.svg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string(c.fake_gnuplot ? bin.string() + ":" : "") + getenv("PATH");
    const std::string in = std::string(c.what) == "no figure" ? FixturePath("tcp-server-stopped.txt") : input;
    // With --json there is data waiting to be printed. Finding standard output empty then shows
    // that the plot is tried before the data is written.
    const RunResult r = RunCommand({"/usr/bin/env", "PATH=" + path, kBinary, "--json", "--plot", c.file, in});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "thruvex-report: " + c.file + c.reason + "\n");
    EXPECT_EQ(r.out, "");
    // In the row left out, the folder was put there by the test and has to stay.
    if (std::string(c.what) != "a folder in the file's place") {
      EXPECT_FALSE(fs::exists(c.file));
    }
  }
  // Nothing else was left in the folder: no temporary file.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(scratch.path())) left.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bin", "bin.svg"}));
}

// Several runs of one input are one line each way, the median with min-max
// bars; a comparison draws base and new with their ratio and still prints
// its table.
TEST(ReportPlot, RunsAsMediansAndComparisons) {
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox); no plot to test";
  Scratch scratch;
  // Two runs at full speed and one slowed down: the median is the full figure, and the slow run
  // can show only at the lower end of the bars.
  const std::string three = ReadFile(FixturePath("tcp-client.txt")) + ReadFile(FixturePath("tcp-client.txt")) +
                            Scaled(ReadFile(FixturePath("tcp-client.txt")), 0.5);
  const fs::path runs = scratch.Write("runs.txt", three);
  const fs::path svg = scratch.path() / "runs.svg";
  RunResult r = Report({"--plot", svg.string(), "--unit", "byte", runs.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string t = runs.string();
  // Two titles and not six: three runs become one line for each direction, and the legend says how
  // many runs stand behind it.
  EXPECT_EQ(SeriesTitles(ReadFile(svg)),
            (std::vector<std::string>{t + ": TCP (median of 3 runs) Tx", t + ": TCP (median of 3 runs) Rx"}));
  EXPECT_NE(ReadFile(svg).find("throughput (GByte/s)"), std::string::npos);

  const fs::path compared = scratch.path() / "compared.svg";
  r = Report({"--compare", "--plot", compared.string(), FixturePath("tcp-client.txt"), runs.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // In a comparison the table is printed even though only a plot was asked for, unlike the plain
  // --plot above, which leaves standard output empty.
  EXPECT_TRUE(r.out.starts_with("proto")) << r.out;
  EXPECT_NE(r.out.find("\nCOMPARED: 12 of 12 rows"), std::string::npos) << r.out;
  const std::string text = ReadFile(compared);
  EXPECT_EQ(
      SeriesTitles(text),
      (std::vector<std::string>{"base: TCP Tx", "base: TCP Rx", "new: TCP (median of 3 runs) Tx",
                                "new: TCP (median of 3 runs) Rx", "ratio new/base: TCP Tx", "ratio new/base: TCP Rx"}));
  EXPECT_NE(text.find("ratio new/base</text>"), std::string::npos);
  EXPECT_NE(text.find("thruvex: base tcp-client.txt against new runs.txt"), std::string::npos);
  // Neither side in the protocols' blue and red.
  for (const char* colour : {"rgb( 31, 119, 180)", "rgb(214,  39,  40)"})
    EXPECT_EQ(text.find(colour), std::string::npos) << colour;
  EXPECT_NE(text.find("rgb( 44, 160,  44)"), std::string::npos);  // base: green
}

// The data of the picture: rates in the unit of the axis, the median of the
// runs (given out of order) with their min and max; loss in percent, as it is.
TEST(ReportPlot, SeriesDataInTheirOwnUnits) {
  // Calls the reader and the script writer directly and does not start gnuplot, so the numbers are
  // checked on machines without it too.
  const thruvex::report::ReadResult read = thruvex::report::ReadOutput(
      "x", ClientLog(true, {{"300.00 MByte/s", 3}, {"100.00 MByte/s", 1}, {"200.00 MByte/s", 2}}));
  ASSERT_FALSE(read.error);
  thruvex::report::PlotRequest request;
  const std::optional<std::string> script = thruvex::report::PlotScript({read.input}, request);
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("set ylabel 'throughput (Gbit/s)'"), std::string::npos) << *script;
  // Each line has the block size, the median, the minimum and the maximum. 200 MByte/s is
  // 1677721600 bit/s, or 1.677722 Gbit/s. The five-digit rounding of the JSON would have led to
  // 1.67776, so the plot works with the figure as read. The line ends on both sides make the
  // search cover a whole data line.
  for (const char* data : {
           "\n1024 1.677722 0.838861 2.516582\n",  // Tx: 200 MByte/s, from 100 to 300, in Gbit/s
           "\n1024 2.000000 1.000000 3.000000\n",  // its loss: 2 %, from 1 to 3
           "\n1024 0.838861 0.838861 0.838861\n",  // Rx: 100 MByte/s each time
           "\n1024 0.000000 0.000000 0.000000\n",  // no loss
       }) {
    EXPECT_NE(script->find(data), std::string::npos) << data << *script;
  }
}

// How gnuplot drew each series in an SVG: its legend title, its line's colour
// and dash, and its point's shape.
struct DrawnSeries {
  std::string title, colour, dash, point;
};
// Walks the groups in step with the titles. Both searches use the same marker and go from front to
// back, so the first title belongs to the first group, and so on.
std::vector<DrawnSeries> DrawnStyles(const std::string& svg) {
  std::vector<DrawnSeries> drawn;
  const std::vector<std::string> titles = SeriesTitles(svg);
  const std::regex path(R"re(<path stroke='(rgb\([^)]*\))'(?: stroke-dasharray='([^']*)')?)re");
  const std::regex point(R"re(xlink:href='#(gpPt\d+)')re");
  size_t at = svg.find("<g id=\"gnuplot_plot_");
  for (const std::string& title : titles) {
    // A group's text ends where the next one starts. Without this bound a series drawn without
    // points would be given the shape of the series after it.
    const size_t next = svg.find("<g id=\"gnuplot_plot_", at + 1);
    const std::string group = svg.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::smatch line, shape;
    DrawnSeries s{title, "", "", ""};
    if (std::regex_search(group, line, path)) {
      // No dash attribute means an unbroken line and is recorded as "solid", whereas an empty
      // string is left when no line was found at all. The tests can tell the two apart.
      s.colour = line[1].str();
      s.dash = line[2].matched ? line[2].str() : "solid";
    }
    if (std::regex_search(group, shape, point)) s.point = shape[1].str();
    drawn.push_back(s);
    at = next;
  }
  return drawn;
}

// In the SVG itself: no two series look alike; a loss line has its
// direction's colour and a lighter dash of its own; a server's lines say what
// it did; when comparing base and new differ in colour and the limit is a
// line of its own.
TEST(ReportPlot, EverySeriesHasItsOwnStyleInTheSvg) {
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox); no plot to test";
  Scratch scratch;
  const fs::path udp = scratch.Write("udp.txt", ReadFile(FixturePath("udp-client.txt")));
  const fs::path server = scratch.Write("server.txt", ReadFile(FixturePath("tcp-server.txt")));
  const fs::path svg = scratch.path() / "plot.svg";
  RunResult r = Report({"--plot", svg.string(), udp.string(), server.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<DrawnSeries> drawn = DrawnStyles(ReadFile(svg));
  const std::string u = udp.string(), t = server.string();
  std::vector<std::string> titles;
  // A set keeps one of each combination, so it has as many entries as there are series only if no
  // two share colour, dash and point together.
  std::set<std::tuple<std::string, std::string, std::string>> styles;
  for (const DrawnSeries& s : drawn) {
    titles.push_back(s.title);
    EXPECT_FALSE(s.colour.empty() || s.point.empty()) << s.title;
    styles.insert({s.colour, s.dash, s.point});
  }
  ASSERT_EQ(titles, (std::vector<std::string>{u + ": UDP Tx", u + ": UDP Tx loss", u + ": UDP Rx", u + ": UDP Rx loss",
                                              t + ": TCP server received", t + ": TCP server sent"}));
  EXPECT_EQ(styles.size(), drawn.size());
  // The places of the two rates in the list of titles above; the loss of each is the entry right
  // after it.
  for (size_t rate : {0, 2}) {
    SCOPED_TRACE(drawn[rate].title);
    EXPECT_EQ(drawn[rate + 1].colour, drawn[rate].colour);
    EXPECT_NE(drawn[rate + 1].dash, drawn[rate].dash);
    EXPECT_NE(drawn[rate + 1].dash, "solid");
  }
  EXPECT_NE(drawn[1].dash, drawn[3].dash);  // Tx loss and Rx loss

  // A UDP server's sent series, which no receiver counted, says so, is
  // dashed, and comes after every received series in the legend.
  const fs::path udp_server = scratch.Write("udp-server.txt", ReadFile(FixturePath("udp-server.txt")));
  // The server comes first on the command line and its sent series is still expected last, so the
  // legend's order is not simply that of the inputs.
  r = Report({"--plot", svg.string(), udp_server.string(), udp.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  drawn = DrawnStyles(ReadFile(svg));
  titles.clear();
  for (const DrawnSeries& s : drawn) titles.push_back(s.title);
  const std::string us = udp_server.string();
  ASSERT_EQ(titles,
            (std::vector<std::string>{us + ": UDP server received", u + ": UDP Tx", u + ": UDP Tx loss", u + ": UDP Rx",
                                      u + ": UDP Rx loss", us + ": UDP server sent, not counted at the receiver"}));
  EXPECT_NE(drawn.back().dash, "solid");
  // The colour ties the sent series to the received one of the same server, although four other
  // series stand between them, and the dash tells the two apart.
  EXPECT_EQ(drawn.back().colour, drawn.front().colour);

  const std::string three = ReadFile(FixturePath("tcp-client.txt")) + ReadFile(FixturePath("tcp-client.txt")) +
                            ReadFile(FixturePath("tcp-client.txt"));
  const fs::path base = scratch.Write("base.txt", three), next = scratch.Write("new.txt", Scaled(three, 0.9));
  r = Report({"--compare", "--fail-below", "1.175", "--plot", svg.string(), base.string(), next.string()});
  // No ratio here reaches 1.175, as the new side is at best as fast as the base, so the gate
  // fails. The picture has to be written all the same, being most wanted when something has
  // failed.
  ASSERT_EQ(r.status, 1) << r.err;
  drawn = DrawnStyles(ReadFile(svg));
  // Two directions for the base, two for the new side and two for their ratio make six, and the
  // limit is the seventh.
  ASSERT_EQ(drawn.size(), 7u);
  EXPECT_EQ(drawn[0].title, "base: TCP (median of 3 runs) Tx");
  EXPECT_EQ(drawn[2].title, "new: TCP (median of 3 runs) Tx");
  EXPECT_NE(drawn[0].colour, drawn[2].colour);
  EXPECT_EQ(drawn[6].title, "fail below 1.175");
  // The point's shape is left out this time, so the lines have to differ by colour and dash alone.
  std::set<std::pair<std::string, std::string>> lines;
  for (const DrawnSeries& s : drawn) lines.insert({s.colour, s.dash});
  EXPECT_EQ(lines.size(), drawn.size());
}

// Styles: every line of many inputs looks different from every other.
TEST(ReportPlot, StylesStayDistinctPastEightSeries) {
  const thruvex::report::ReadResult read = thruvex::report::ReadOutput("x", ReadFile(FixturePath("tcp-client.txt")));
  ASSERT_FALSE(read.error);
  std::vector<thruvex::report::Input> inputs;
  // Each copy brings a Tx and an Rx series, so 25 inputs make 50. The name is changed after
  // copying, as the inputs would otherwise be the same one 25 times.
  for (int i = 0; i < 25; ++i) {
    inputs.push_back(read.input);
    inputs.back().name = "input" + std::to_string(i);
  }
  thruvex::report::PlotRequest request;
  const std::optional<std::string> script = thruvex::report::PlotScript(inputs, request);
  ASSERT_TRUE(script);
  std::set<std::string> styles;
  int series = 0;
  // The group takes in colour, width, dash and point as one text, so two series count as alike
  // only if all four agree. The pattern is tied to the order in which the script writes them.
  const std::regex style(R"(with yerrorlines (linecolor rgb '#[0-9a-f]{6}' linewidth \d dashtype \d pointtype \d+))");
  for (auto it = std::sregex_iterator(script->begin(), script->end(), style); it != std::sregex_iterator(); ++it) {
    styles.insert((*it)[1].str());
    ++series;
  }
  // Counted apart from the set: this number says that no series was overlooked, and the set's size
  // then says that no style was used twice.
  EXPECT_EQ(series, 50);
  EXPECT_EQ(styles.size(), 50u);
}

}  // namespace

namespace {

// The command line read by the parser itself, one argument vector a case:
// what it refuses, in the words of the option and mode tables, and what it
// takes.
TEST(ReportOptions, RefusalsAndOptionsFromTheTables) {
  using thruvex::report::ParseOptions;
  // The files named here need not exist, since parsing goes by the words alone. Some rows hold the
  // same options in another order, because a refusal must not depend on it, and --openmetrics is
  // refused under the name --prometheus, being another spelling of it. A flag given a value, as in
  // --json=yes, counts as an unknown option.
  const struct {
    std::vector<std::string> args;
    std::string refusal;  // empty: taken
  } cases[] = {
      {{"--json", "--csv"}, "--json and --csv exclude each other"},
      {{"--csv", "--json"}, "--json and --csv exclude each other"},
      {{"--max-loss-rise", "2", "--compare", "a", "b"}, "--max-loss-rise needs --fail-below"},
      {{"--history", "d"}, "--history needs --matrix"},
      {{"--by-client", "d"}, "--by-client needs --matrix"},
      {{"--prometheus", "m.prom", "d"}, "--prometheus needs --matrix"},
      {{"--openmetrics", "m.prom", "d"}, "--prometheus needs --matrix"},
      {{"--table", "--json"}, "--table and --json exclude each other"},
      {{"--table", "--compare", "a", "b"}, "--table and --compare exclude each other"},
      {{"--matrix", "--compare", "d"},
       "--matrix does not compare: leave out --compare, --base, --new and --fail-below"},
      {{"--matrix", "--fail-below", "0.9", "d"},
       "--matrix does not compare: leave out --compare, --base, --new and --fail-below"},
      {{"--matrix", "--base", "a", "--new", "b", "--plot", "x.svg"},
       "--plot does not go with --matrix --base and --new"},
      {{"--matrix", "--base", "a", "--new", "b", "--by-client"},
       "--by-client does not go with --matrix --base and --new"},
      {{"--matrix", "--history", "d", "--fail-below", "0.9"}, "--fail-below does not go with --matrix --history"},
      {{"--matrix", "--history", "d", "e"}, "--history reads one folder of runs: 'e' is not for it"},
      {{"--matrix"}, "--matrix needs a folder of results or files named SRC_DST_PROTO.txt"},
      {{"--matrix", "--base", "a"}, "--base and --new go together: give each at least once"},
      {{"--new", "a"}, "--base and --new go together: give each at least once"},
      {{"--base", "a", "--new", "b", "c"}, "with --base and --new every input is named by one of them: 'c' is neither"},
      {{"--compare", "a"}, "--compare needs two inputs, BASE and NEW, not 1"},
      {{"--compare", "a", "b", "c"}, "--compare needs two inputs, BASE and NEW, not 3"},
      {{"--fail-below", "0.9", "a"}, "--fail-below needs --compare"},
      {{"--by-client", "--matrix", "--fail-below", "0.9", "d"},
       "--matrix does not compare: leave out --compare, --base, --new and --fail-below"},
      {{"--plot", "x.pdf", "a"}, "--plot draws SVG or PNG: the file name must end in .svg or .png"},
      {{"--plot", "x\x1b.svg", "a"}, "--plot: the file name holds a control character"},
      {{"--html", "x\n.html", "a"}, "--html: the file name holds a control character"},
      {{"--matrix", "--prometheus", "m\x7f", "d"}, "--prometheus: the file name holds a control character"},
      {{"--unit", "nibble"}, "invalid unit 'nibble' for --unit: give bit or byte"},
      {{"--fail-below", "0", "--compare", "a", "b"}, "invalid ratio '0' for --fail-below: give a number above 0"},
      {{"--fail-below", "0.9", "--max-loss-rise", "-1", "--compare", "a", "b"},
       "invalid rise '-1' for --max-loss-rise: give percentage points, 0 or more"},
      {{"--matrix", "--history", ""}, "--history needs a folder of runs"},
      {{"--plot"}, "option '--plot' requires an argument"},
      {{"-x"}, "invalid option -- 'x'"},
      {{"--frobnicate"}, "unrecognized option '--frobnicate'"},
      {{"--json=yes"}, "unrecognized option '--json=yes'"},
      // Taken.
      {{"--json", "a"}, ""},
      {{"--table", "--unit", "byte", "--plot", "x.svg", "a"}, ""},
      {{"--compare", "--fail-below", "0.9", "--max-loss-rise", "0", "a", "b"}, ""},
      {{"--base", "a", "--base", "b", "--new", "c", "--json"}, ""},
      {{"-m", "--by-client", "--openmetrics", "m.prom", "d"}, ""},
      {{"--matrix", "--prometheus", "m.prom", "--json", "d"}, ""},
      {{"--matrix", "--history", "d", "--html", "h.html"}, ""},
      {{"--matrix", "--base", "a", "--new", "b", "--fail-below", "0.9", "--csv"}, ""},
  };
  for (const auto& c : cases) {
    // The vector starts with the program's name, as in main, and the parser expects it there.
    std::vector<std::string> args{"thruvex-report"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const auto parsed = ParseOptions(args);
    // The whole message is compared, without the program's name in front, so this is the place
    // that pins the exact wording.
    EXPECT_EQ(parsed.refusal, c.refusal);
    // An exit status is set exactly when there is a refusal. A caller can go by it alone to decide
    // between stopping and carrying on; --help and --version set it too, without a refusal, as the
    // next test shows.
    EXPECT_EQ(parsed.exit.has_value(), !c.refusal.empty());
  }
}

// What the parser hands on once it has taken a command line, including the values it fills in by
// itself.
TEST(ReportOptions, WhatTheOptionsSet) {
  using thruvex::report::ParseOptions;
  auto p = ParseOptions({"thruvex-report", "--compare", "--fail-below", "0.90", "--unit=byte", "a", "b"});
  ASSERT_EQ(p.refusal, "");
  EXPECT_TRUE(p.options.compare);
  // With --compare the two plain arguments are sorted into the same lists that --base and --new
  // fill, so the code behind the parser has one form to deal with.
  EXPECT_EQ(p.options.base, std::vector<std::string>{"a"});
  EXPECT_EQ(p.options.next, std::vector<std::string>{"b"});
  // The limit is kept as text next to its value, which is what lets the verdict print 0.90 the way
  // it was typed.
  EXPECT_EQ(p.options.gate.fail_below_text, "0.90");
  EXPECT_EQ(p.options.unit, thruvex::report::RateUnit::kByte);
  p = ParseOptions({"thruvex-report", "--matrix", "--openmetrics", "m.prom", "d"});
  EXPECT_EQ(p.options.metrics, "m.prom");
  EXPECT_EQ(p.options.files, std::vector<std::string>{"d"});
  p = ParseOptions({"thruvex-report", "--json"});
  EXPECT_EQ(p.options.files, std::vector<std::string>{"-"});  // standard input
  p = ParseOptions({"thruvex-report", "--help"});
  // Help is a status and a text for the caller to print. The parser writes nothing itself, which
  // is why it can be tested in this process.
  EXPECT_EQ(p.exit, 0);
  EXPECT_TRUE(p.text.starts_with("Usage: thruvex-report [OPTION]... [FILE]...\n")) << p.text;
  // The line end and the spaces in front hold the layout of an entry fixed: long options without a
  // short form are indented to stand under those that have one.
  EXPECT_NE(p.text.find("\n      --prometheus=FILE   with --matrix: write"), std::string::npos) << p.text;
  EXPECT_NE(p.text.find("\n  -V, --version           output version information and exit\n"), std::string::npos);
  // The unknown option comes after -V and is not complained about, so the version request takes
  // effect as soon as it is met.
  p = ParseOptions({"thruvex-report", "-V", "--frobnicate"});
  EXPECT_EQ(p.exit, 0);
  EXPECT_TRUE(p.text.starts_with("thruvex-report (thruvex) ")) << p.text;
}

}  // namespace
