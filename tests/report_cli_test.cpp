// thruvex-report's command line, run as a program: help and version, usage
// errors, reading files and standard input, JSON and CSV, --compare with its
// gate, and --plot with and without gnuplot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using tvtest::RunCommand;
using tvtest::RunResult;

const std::string kBinary = REPORT_BINARY;
std::string FixturePath(const std::string& name) { return std::string(REPORT_FIXTURES) + "/" + name; }

RunResult Report(std::vector<std::string> args) {
  args.insert(args.begin(), kBinary);
  return RunCommand(args);
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch folder, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/thruvex-report-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }
  fs::path Write(const std::string& name, const std::string& text) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  fs::path path_;
};

bool HaveProgram(const std::string& name) {
  return RunCommand({"/bin/sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

TEST(ReportCli, HelpAndVersion) {
  RunResult r = Report({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: thruvex-report [OPTION]... [FILE]..."), std::string::npos);
  EXPECT_NE(r.out.find("--fail-below=RATIO"), std::string::npos);
  r = Report({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "thruvex-report (thruvex) 1.33");
  EXPECT_TRUE(r.err.empty());
}

TEST(ReportCli, UsageErrorsEndWithStatusTwo) {
  const std::string f = FixturePath("tcp-client.txt");
  const struct {
    std::vector<std::string> args;
    const char* message;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = Report(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("thruvex-report: ") + c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Try 'thruvex-report --help' for more information."), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
}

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
    EXPECT_TRUE(r.out.empty());
  }
  // Standard input is named as such.
  const RunResult r = RunCommand({"/bin/sh", "-c", "printf 'nonsense\\n' | \"$0\"", kBinary});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: (standard input):1: not a line of thruvex output: \"nonsense\"\n");
}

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
  EXPECT_DOUBLE_EQ(first["bytes_per_second"].get<double>(), 167163985.92);
  EXPECT_EQ(first["loss_percent"], 2);
  EXPECT_EQ(first["status"], "measured");

  // Nulls: a failed figure and a TCP line's loss.
  r = Report({"--json", FixturePath("tcp-client-failed.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json failed = nlohmann::json::parse(r.out)["results"][1];
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_TRUE(failed["figure"].is_null());
  EXPECT_TRUE(failed["bytes_per_second"].is_null());
  EXPECT_TRUE(failed["loss_percent"].is_null());

  r = Report({FixturePath("tcp-client-failed.txt"), "--csv", FixturePath("udp-client-G-64k.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string fa = FixturePath("tcp-client-failed.txt"), g = FixturePath("udp-client-G-64k.txt");
  EXPECT_EQ(r.out,
            "input,line,run,protocol,measured_by,direction,label,block_size,block_size_exact,status,figure,"
            "bytes_per_second,loss_percent\n" +
                fa + ",6,1,TCP,client,Tx,1k,1024,false,measured,111.98 MByte/s,117419540.48,\n" + fa +
                ",6,1,TCP,client,Rx,1k,1024,false,failed,,,\n" + g +
                ",6,1,UDP,client,Tx,64k,65536,false,measured,0.000 GByte/s,0,100\n" + g +
                ",6,1,UDP,client,Rx,64k,65536,false,measured,0.000 GByte/s,0,100\n");
}

TEST(ReportCli, CsvQuotesNamesThatNeedIt) {
  Scratch scratch;
  const fs::path odd = scratch.Write("a,\"b\".txt", Slurp(FixturePath("tcp-server-failed.txt")));
  const RunResult r = Report({"--csv", odd.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string quoted = "\"" + (scratch.path() / "a,\"\"b\"\".txt").string() + "\"";
  EXPECT_NE(r.out.find("\n" + quoted + ",7,1,TCP,server,Tx,1k,1024,false,missing,,,\n"), std::string::npos) << r.out;
}

// A file name may hold any bytes; the JSON stays UTF-8.
TEST(ReportCli, JsonOfANameThatIsNoUtf8) {
  Scratch scratch;
  const fs::path odd = scratch.Write("bad\xff.txt", Slurp(FixturePath("tcp-server-failed.txt")));
  const RunResult r = Report({odd.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["results"][0]["input"], (scratch.path() / "bad\xEF\xBF\xBD.txt").string());
}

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
  const std::regex number(R"(  ([0-9]+)\.([0-9]+) MByte/s)");
  std::string out;
  auto last = text.cbegin();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it) {
    out.append(last, (*it)[0].first);
    char figure[64];
    std::snprintf(figure, sizeof figure, "  %.2f MByte/s", std::stod((*it)[1].str() + "." + (*it)[2].str()) * factor);
    out += figure;
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

TEST(ReportCli, CompareTableAndGate) {
  Scratch scratch;
  const std::string base = FixturePath("udp-server.txt");
  const fs::path slower = scratch.Write("slower.txt", Scaled(Slurp(base), 0.5));

  RunResult r = Report({"--compare", base, slower.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream table(r.out);
  std::string header, row;
  std::getline(table, header);
  EXPECT_EQ(header.substr(0, 26), "protocol  end     dir  blo");
  std::getline(table, row);
  EXPECT_TRUE(std::regex_match(row, std::regex(R"(UDP +server +Tx +1k +159\.42 MByte/s +79\.71 MByte/s +0\.500)")))
      << row;
  int rows = 0;
  for (std::string line; std::getline(table, line);) ++rows;
  EXPECT_EQ(rows, 11);  // twelve in all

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
    EXPECT_EQ(r.err.find("below the ratio") != std::string::npos, g.status == 1) << r.err;
  }

  r = Report({"--compare", "--csv", base, slower.string()});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nUDP,server,Tx,1k,1024,159.42 MByte/s,167163985.92,79.71 MByte/s,83581992.96,0.5\n"),
            std::string::npos)
      << r.out;
  r = Report({"--compare", "--json", base, slower.string()});
  ASSERT_EQ(r.status, 0);
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["rows"].size(), 12u);
  EXPECT_DOUBLE_EQ(doc["rows"][0]["ratio"].get<double>(), 0.5);
}

// ---------------------------------------------------------------------------
// --plot.

// The legend titles of the series in a gnuplot SVG, in order: the first text
// of each plot's group, with XML's escapes undone.
std::vector<std::string> SeriesTitles(const std::string& svg) {
  std::vector<std::string> titles;
  for (size_t at = svg.find("<g id=\"gnuplot_plot_"); at != std::string::npos;
       at = svg.find("<g id=\"gnuplot_plot_", at + 1)) {
    const size_t open = svg.find("<text>", at), close = svg.find("</text>", open);
    if (open == std::string::npos || close == std::string::npos) break;
    std::string title = svg.substr(open + 6, close - open - 6);
    for (const auto& [escape, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&apos;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
      for (size_t p = title.find(escape); p != std::string::npos; p = title.find(escape, p + 1))
        title.replace(p, escape.size(), c);
    }
    titles.push_back(title);
  }
  return titles;
}

TEST(ReportPlot, SvgHoldsEverySeriesAndIsWellFormed) {
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox); no plot to test";
  Scratch scratch;
  const fs::path tcp = scratch.Write("tcp.txt", Slurp(FixturePath("tcp-client.txt")));
  const fs::path udp = scratch.Write("udp & <more>.txt", Slurp(FixturePath("udp-client.txt")));
  const fs::path svg = scratch.path() / "plot.svg";
  const RunResult r = Report({"--plot", svg.string(), tcp.string(), udp.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());  // --plot alone writes no data
  const std::string text = Slurp(svg);
  const std::string t = tcp.string(), u = udp.string();
  EXPECT_EQ(SeriesTitles(text), (std::vector<std::string>{t + ": TCP Tx", t + ": TCP Rx", u + ": UDP Tx",
                                                          u + ": UDP Tx loss", u + ": UDP Rx", u + ": UDP Rx loss"}));
  EXPECT_NE(text.find("datagrams lost (%)"), std::string::npos);
  EXPECT_NE(text.find("throughput (MiB/s)"), std::string::npos);
  if (!HaveProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed (Debian: libxml2-utils); SVG not checked";
  const RunResult lint = RunCommand({"xmllint", "--noout", svg.string()});
  EXPECT_EQ(lint.status, 0) << lint.err;
}

TEST(ReportPlot, PngIsAPngAndDataOnRequest) {
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox); no plot to test";
  Scratch scratch;
  const fs::path png = scratch.path() / "plot.PNG";
  const RunResult r =
      Report({"--plot", png.string(), "--csv", FixturePath("tcp-server.txt"), FixturePath("udp-server-failed.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 6), "input,");
  EXPECT_EQ(Slurp(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// A file name is only a title: quotes and line ends in it add no command.
TEST(ReportPlot, FileNamesCannotAddGnuplotCommands) {
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox); no plot to test";
  Scratch scratch;
  // gnuplot runs in this test's folder: that is where a command would touch.
  const fs::path marker = fs::current_path() / ("report-injected-" + std::to_string(getpid()));
  const std::string touch = "touch " + marker.filename().string();
  const std::string name = "x'\nsystem('" + touch + "')\nprint '\"`" + touch + "`.txt";
  const fs::path input = scratch.Write(name, Slurp(FixturePath("tcp-client.txt")));
  const fs::path svg = scratch.path() / "plot.svg";
  const RunResult r = Report({"--plot", svg.string(), input.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(marker));
  std::error_code ignored;
  fs::remove(marker, ignored);
  const std::vector<std::string> titles = SeriesTitles(Slurp(svg));
  ASSERT_EQ(titles.size(), 2u);
  // The line ends show as '?'; the rest of the name is kept, a long name
  // shortened from its front.
  const std::string shown = "?print '\"`" + touch + "`.txt: TCP Tx";
  EXPECT_TRUE(titles[0].starts_with("...")) << titles[0];
  EXPECT_TRUE(titles[0].ends_with("')" + shown)) << titles[0];
  EXPECT_EQ(titles[0].size(), 64 + std::string(": TCP Tx").size()) << titles[0];
}

TEST(ReportPlot, WithoutGnuplotOnlyThePlotFails) {
  Scratch scratch;
  const fs::path svg = scratch.path() / "plot.svg";
  const std::string input = FixturePath("tcp-client.txt");
  RunResult r = RunCommand({"/usr/bin/env", "PATH=" + scratch.path().string(), kBinary, "--plot", svg.string(), input});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: --plot needs gnuplot, which was not found (install gnuplot-nox)\n");
  EXPECT_FALSE(fs::exists(svg));
  r = RunCommand({"/usr/bin/env", "PATH=" + scratch.path().string(), kBinary, input});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["results"].size(), 12u);
}

TEST(ReportPlot, NothingToDrawOrNowhereToDraw) {
  Scratch scratch;
  RunResult r = Report({"--plot", (scratch.path() / "p.svg").string(), FixturePath("tcp-server-stopped.txt")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: --plot: the inputs hold no figure to draw\n");
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
  r = Report({"--plot", (scratch.path() / "no/such/folder/p.svg").string(), FixturePath("tcp-client.txt")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("thruvex-report: gnuplot failed with status"), std::string::npos) << r.err;
}

}  // namespace
