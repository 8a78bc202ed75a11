// thruvex-report --html: the page as written (self-contained: no script, no
// fetch, every name escaped) and as a real browser shows it (headless
// Chromium loads it from disk without a console message, its DOM holds the
// answer first (the verdict, a summary line per input), then the plot, then
// the tables, and its screenshot is not blank); and the page of a fleet's
// matrices, as written and in the browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "report_tool.h"
#include "scratch.h"

namespace {

using tvtest::FixturePath;
using tvtest::HaveProgram;
using tvtest::ReadFile;

namespace fs = std::filesystem;
using tvtest::RunCommand;
using tvtest::RunResult;
using namespace std::chrono_literals;

const std::string kBinary = REPORT_BINARY;
using tvtest::Scratch;

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A page of a comparison that fails: one row below the limit, the rest of
// the new side cut short.
fs::path ComparePage(const Scratch& scratch) {
  const fs::path page = scratch.path() / "report.html";
  const RunResult r = RunCommand({kBinary, "--compare", "--fail-below", "0.9", "--html", page.string(),
                                  FixturePath("udp-client.txt"), FixturePath("udp-client-stopped.txt")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("proto")) << r.out;  // the table is still printed
  return page;
}

// Where each part of the page begins, in the order the page must have them;
// npos for a part that is missing.
std::vector<size_t> Positions(const std::string& page, const std::vector<std::string>& parts) {
  std::vector<size_t> at;
  for (const std::string& part : parts) at.push_back(page.find(part));
  return at;
}

bool InOrder(const std::vector<size_t>& at) {
  for (size_t i = 0; i < at.size(); ++i) {
    if (at[i] == std::string::npos || (i > 0 && at[i] < at[i - 1])) return false;
  }
  return true;
}

TEST(ReportPage, SelfContainedWithTheVerdictTheRowsAndThePlot) {
  Scratch scratch;
  const std::string page = ReadFile(ComparePage(scratch));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n"));
  EXPECT_NE(page.find("<p class=\"verdict fail\" id=\"verdict\">FAIL: 1 of 12 rows below 0.9, 11 rows without a new "
                      "figure; lowest 0.872, UDP client Tx 8k</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<p class=\"warning\">base: 1 run: a single measurement moves by up to 2x on a busy "
                      "machine</p>\n<p class=\"warning\">new: 1 run: a single measurement moves by up to 2x on a busy "
                      "machine</p>"),
            std::string::npos);
  EXPECT_EQ(Count(page, "<tr class=\"fail\">"), 12);  // every compared row
  EXPECT_NE(page.find("<td class=\"verdict\">FAIL below</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\">1.337 Gbit/s</td>"), std::string::npos);
  // The cell that fails a row is marked: the ratio below the limit, the new
  // figure that is missing.
  EXPECT_NE(page.find("<td class=\"n fail\">0.872</td><td class=\"n\">9% &gt; 9%</td><td class=\"verdict\">FAIL "
                      "below</td>"),
            std::string::npos);
  EXPECT_EQ(Count(page, "<td class=\"n fail\">-</td>"), 11);
  // The verdict, the ratios, a summary line per input, the plot, then a
  // table per input: block size against Tx, Rx and their loss.
  const std::string base = FixturePath("udp-client.txt"), next = FixturePath("udp-client-stopped.txt");
  EXPECT_TRUE(InOrder(Positions(
      page,
      {"id=\"verdict\"", "<table id=\"comparison\">",
       "<li>base: " + base +
           ": UDP client, 6 block sizes 1k to 32k, peak 13.96 Gbit/s (Tx, 32k), worst loss 64% (Rx, 4k)</li>\n",
       "<li>new: " + next + ": UDP client, 1 block size 8k, peak 4.995 Gbit/s (Tx, 8k), worst loss 9% (Tx, 8k)</li>\n",
       "<figure>", "<h2>base: " + base + ": UDP client</h2>", "<h2>new: " + next + ": UDP client</h2>"})))
      << page.substr(0, 4000);
  EXPECT_NE(page.find("<thead><tr><th>block</th><th>Tx (Gbit/s)</th><th>Rx (Gbit/s)</th><th>Tx loss</th><th>Rx "
                      "loss</th></tr></thead>\n<tbody>\n<tr><td class=\"n\">1k</td><td class=\"n\">1.337</td><td "
                      "class=\"n\">1.386</td><td class=\"n\">2%</td><td class=\"n\">1%</td></tr>\n"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td class=\"n\">8k</td><td class=\"n\">4.995</td><td class=\"n gap\">missing</td><td "
                      "class=\"n\">9%</td><td class=\"n\">-</td></tr>"),
            std::string::npos);
  EXPECT_EQ(Count(page, "<table class=\"results\""), 2);
  // Nothing fetched, nothing run: no script, no link, no address but the
  // SVG's name spaces.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  std::string without_namespaces =
      std::regex_replace(page, std::regex(R"(xmlns(:xlink)?="http://www\.w3\.org/[^"]*")"), "");
  EXPECT_EQ(without_namespaces.find("http"), std::string::npos);
  if (HaveProgram("gnuplot")) {
    EXPECT_EQ(Count(page, "<svg"), 1);
    EXPECT_EQ(page.find("<?xml"), std::string::npos);
  }
}

TEST(ReportPage, NamesAreTextAndTheUnitIsChosen) {
  Scratch scratch;
  const fs::path odd = scratch.path() / "<b>{plot}&\"'.txt";
  fs::copy_file(FixturePath("tcp-client.txt"), odd);
  const fs::path page = scratch.path() / "p.html";
  const RunResult r = RunCommand({kBinary, "--unit", "byte", "--html", page.string(), odd.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // --html alone writes no data
  const std::string text = ReadFile(page);
  EXPECT_EQ(text.find("<b>{plot}"), std::string::npos);
  EXPECT_NE(text.find("&lt;b&gt;{plot}&amp;&quot;&#39;.txt: TCP client, 6 block sizes 1k to 32k, peak 1.774 GByte/s "
                      "(Rx, 32k)</li>"),
            std::string::npos);
  // One unit in the table: the scale of its highest figure.
  EXPECT_NE(text.find("<th>Tx (GByte/s)</th><th>Rx (GByte/s)</th></tr>"), std::string::npos);
  EXPECT_NE(text.find("<td class=\"n\">1k</td><td class=\"n\">0.118</td><td class=\"n\">0.125</td>"),
            std::string::npos);  // 120.95 and 128.10 MByte/s
  EXPECT_EQ(Count(text, "<tbody>"), 1);
  EXPECT_EQ(Count(text, "<tr>"), 1 + 6);  // the head and a row per block size

  // The version text comes from the input too, and so do its reports, C1
  // controls among them.
  const fs::path versioned = scratch.path() / "v.txt";
  std::ofstream(versioned) << "\nTHRUVEX - Network Throughput Benchmark, Version 1.33<script>x</script>&\n"
                           << "connect(): <b>refused</b>\xc2\x9b\n";
  const RunResult v = RunCommand({kBinary, "--html", page.string(), versioned.string()});
  ASSERT_EQ(v.status, 0) << v.err;
  const std::string versions = ReadFile(page);
  EXPECT_EQ(versions.find("<script>"), std::string::npos);
  EXPECT_NE(versions.find("(thruvex 1.33&lt;script&gt;x&lt;/script&gt;&amp;)"), std::string::npos) << versions;
  EXPECT_NE(versions.find("run 1 failed: connect(): &lt;b&gt;refused&lt;/b&gt;\xEF\xBF\xBD"), std::string::npos)
      << versions;

  const fs::path nowhere = scratch.path() / "no" / "p.html";
  const RunResult bad = RunCommand({kBinary, "--json", "--html", nowhere.string(), odd.string()});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "thruvex-report: " + nowhere.string() + ": No such file or directory\n");
  EXPECT_EQ(bad.out, "");
}

// Without gnuplot the page is still written, says it has no plot, and the
// run tells why.
TEST(ReportPage, WithoutGnuplotThePageHasNoPlot) {
  Scratch scratch;
  const fs::path page = scratch.path() / "p.html";
  const RunResult r = RunCommand({"/usr/bin/env", "PATH=" + scratch.path().string(), kBinary, "--html", page.string(),
                                  FixturePath("tcp-client.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "thruvex-report: --html: no plot in the page: gnuplot, which draws the plot, was not found (install "
            "gnuplot-nox)\n");
  const std::string text = ReadFile(page);
  EXPECT_EQ(text.find("<svg"), std::string::npos);
  EXPECT_NE(text.find("<p>No plot: "), std::string::npos);
  EXPECT_EQ(Count(text, "<tr>"), 1 + 6);
}

// A figure that thruvex noted as limited by a window is marked in the results
// and, when compared, in the comparison: its row, a "*" and what held it back.
TEST(ReportPage, FiguresThatAreNotTheLinksAreMarked) {
  Scratch scratch;
  const fs::path page = scratch.path() / "p.html";
  const std::string window = FixturePath("notes-tcp-client-window.txt");
  RunResult r =
      RunCommand({"/usr/bin/env", "PATH=" + scratch.path().string(), kBinary, "--html", page.string(), window});
  EXPECT_EQ(r.status, 0);
  std::string text = ReadFile(page);
  // Three of the four figures: all but the 1k Rx, of which nothing was said.
  EXPECT_EQ(Count(text, "<td class=\"n limited\">"), 3);
  EXPECT_NE(text.find("<td class=\"n limited\">72.56 *</td>"), std::string::npos);
  EXPECT_NE(text.find("<td class=\"n\">95.38</td>"), std::string::npos);
  EXPECT_NE(text.find("<p class=\"limited\">*: limited by a window or an idle receiver"), std::string::npos);
  EXPECT_NE(text.find("<li>8k Tx: window: at most 77.50 Mbit/s, 20.3 ms round trip</li>"), std::string::npos);

  r = RunCommand({"/usr/bin/env", "PATH=" + scratch.path().string(), kBinary, "--compare", "--fail-below", "0.9",
                  "--html", page.string(), FixturePath("tcp-client.txt"), window});
  EXPECT_EQ(r.status, 1);
  text = ReadFile(page);
  EXPECT_NE(text.find("<td class=\"n\">0.014*</td>"), std::string::npos);  // 8k Tx: 8.65 against 636.94 MByte/s
  EXPECT_EQ(Count(text, "<td class=\"verdict\">FAIL limited * new window</td>"), 3);
}

// ---------------------------------------------------------------------------
// In a browser.

// Headless Chromium with a fresh profile and nothing of its own on the
// network; as root it cannot use its sandbox.
std::vector<std::string> Chromium(const fs::path& profile, std::vector<std::string> args) {
  std::vector<std::string> argv = {"timeout",
                                   "-k",
                                   "5",
                                   "90",
                                   "chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--enable-logging=stderr",
                                   "--v=0"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// What the page logged on its console (errors, uncaught exceptions).
std::vector<std::string> ConsoleLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(":CONSOLE") != std::string::npos || line.find("Uncaught") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The width and height in a PNG's header.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return {0, 0};
  const auto word = [&png](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  return {word(16), word(20)};
}

TEST(ReportPage, LoadsInHeadlessChromium) {
  if (!HaveProgram("chromium"))
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it); the page is not checked in a "
                    "browser";
  Scratch scratch;
  const fs::path page = ComparePage(scratch);
  const std::string url = "file://" + page.string();

  // The check finds console errors: a page with a failing script has them.
  const fs::path bad = scratch.path() / "bad.html";
  std::ofstream(bad) << "<!DOCTYPE html><html><body><script>undefinedFunction();</script></body></html>\n";
  RunResult r = RunCommand(Chromium(scratch.path() / "profile0", {"--dump-dom", "file://" + bad.string()}), 100s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(ConsoleLines(r.err).empty()) << "a console error went unseen:\n" << r.err;

  r = RunCommand(Chromium(scratch.path() / "profile1", {"--dump-dom", url}), 100s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ConsoleLines(r.err), std::vector<std::string>{}) << r.err;
  const std::string dom = r.out;
  EXPECT_NE(dom.find("id=\"verdict\""), std::string::npos);
  EXPECT_NE(dom.find("FAIL: 1 of 12 rows below 0.9,"), std::string::npos);
  EXPECT_EQ(Count(dom, "<tr class=\"fail\">"), 12) << dom.substr(0, 2000);
  EXPECT_EQ(Count(dom, "<tr"), 3 + 12 + 6 + 1) << "heads, comparison rows, a row per block size of each input";
  EXPECT_EQ(Count(dom, "<table class=\"results\""), 2);
  // The answer, then the picture, then the tables.
  EXPECT_TRUE(InOrder(
      Positions(dom, {"id=\"verdict\"", "id=\"summary\"", "<figure>", "<table class=\"results\" id=\"results1\">"})))
      << dom.substr(0, 4000);
  if (HaveProgram("gnuplot")) {
    EXPECT_EQ(Count(dom, "<svg"), 1);
    EXPECT_NE(dom.find("ratio new/base"), std::string::npos);
    EXPECT_NE(dom.find("fail below 0.9</text>"), std::string::npos);
  }

  // A 1280x800 screenshot, against one of an empty page: a blank picture
  // compresses to a few kilobytes, the report to far more.
  const fs::path shot = scratch.path() / "report.png", blank_shot = scratch.path() / "blank.png";
  const fs::path blank = scratch.path() / "blank.html";
  std::ofstream(blank) << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>blank</title></head><body></body>"
                          "</html>\n";
  for (const auto& [file, out] : {std::pair{page, shot}, std::pair{blank, blank_shot}}) {
    r = RunCommand(Chromium(scratch.path() / "profile2", {"--window-size=1280,800", "--hide-scrollbars",
                                                          "--screenshot=" + out.string(), "file://" + file.string()}),
                   100s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ConsoleLines(r.err), std::vector<std::string>{}) << r.err;
  }
  const std::string png = ReadFile(shot), blank_png = ReadFile(blank_shot);
  EXPECT_EQ(PngSize(png), (std::pair<uint32_t, uint32_t>{1280, 800}));
  EXPECT_EQ(PngSize(blank_png), (std::pair<uint32_t, uint32_t>{1280, 800}));
  EXPECT_GT(png.size(), 5 * blank_png.size()) << png.size() << " bytes against " << blank_png.size() << " blank";
}

// The page of a fleet's link matrices: the mesh summary first, with
// delta's reason once, then the heatmaps, then a table per matrix with the
// figures in their cells and the missing ones marked; the same in the
// browser. The by-client page keeps its Tx and Rx tables.
TEST(ReportPage, MatrixPage) {
  Scratch scratch;
  const fs::path page = scratch.path() / "mesh.html";
  RunResult r = RunCommand({kBinary, "--matrix", "--html", page.string(), FixturePath("mesh")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string text = ReadFile(page);
  EXPECT_EQ(Count(text, "<table class=\"matrix\""), 1);
  EXPECT_NE(text.find("<p class=\"verdict fail\" id=\"mesh\">mesh incomplete: 3 of 6 pairs missing</p>\n"
                      "<ul class=\"errors\" id=\"reasons\">\n"
                      "<li>delta: unreachable: ssh: connect to host 198.18.1.4 port 22: Connection refused</li>\n"
                      "</ul>\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Count(text, "Connection refused"), 1);
  EXPECT_NE(text.find("<h3>TCP 8k (Gbit/s)</h3>"), std::string::npos);
  EXPECT_NE(text.find("<tr><th>beta.lab</th><td class=\"n\" title=\"alpha&#39;s Rx\">7.287</td><td "
                      "class=\"none\">.</td><td class=\"n\" title=\"beta.lab&#39;s Tx\">6.162</td><td class=\"gap "
                      "missing\" title=\"delta&#39;s Rx\">missing</td></tr>"),
            std::string::npos)
      << text;
  EXPECT_EQ(Count(text, ">missing</td>"), 6);
  EXPECT_EQ(text.find("<script"), std::string::npos);
  if (HaveProgram("gnuplot")) {
    EXPECT_EQ(Count(text, "<svg"), 1);
    EXPECT_NE(text.find("TCP 8k: row sends to column"), std::string::npos);
    EXPECT_TRUE(InOrder(Positions(text, {"id=\"mesh\"", "id=\"reasons\"", "<figure>", "<table class=\"matrix\""})));
  }
  const fs::path by_client = scratch.path() / "by-client.html";
  r = RunCommand({kBinary, "--matrix", "--by-client", "--html", by_client.string(), FixturePath("mesh")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string old = ReadFile(by_client);
  EXPECT_EQ(Count(old, "<table class=\"matrix\""), 2);
  EXPECT_NE(old.find("<h2>TCP 8k Tx (Gbit/s)</h2>"), std::string::npos);
  EXPECT_NE(old.find("<tr><th>alpha</th><td class=\"none\">.</td><td class=\"n\">5.686</td><td "
                     "class=\"none\">.</td><td class=\"gap\">-</td></tr>"),
            std::string::npos);
  if (!HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed; the page is not checked in a browser";
  const RunResult dom =
      RunCommand(Chromium(scratch.path() / "profile", {"--dump-dom", "file://" + page.string()}), 100s);
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_EQ(ConsoleLines(dom.err), std::vector<std::string>{}) << dom.err;
  EXPECT_EQ(Count(dom.out, "<table class=\"matrix\""), 1);
  EXPECT_EQ(Count(dom.out, "<td class=\"n\""), 6);
  EXPECT_EQ(Count(dom.out, "<td class=\"gap missing\""), 6);
}

// A fleet of four hosts, one of them down, both protocols and six block
// sizes: the page names delta's reason once and stays short in the browser
// (it was about 11,700 px tall when every matrix repeated the reasons).
TEST(ReportPage, AFleetPageStaysShort) {
  if (!HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed; the page is not checked in a browser";
  Scratch scratch;
  const fs::path fleet = scratch.path() / "fleet";
  fs::create_directory(fleet);
  const std::string down = "unreachable: ssh: connect to host 198.18.1.4 port 22: Connection refused";
  std::string pairs;
  for (const char* protocol : {"tcp", "udp"}) {
    for (const auto& [client, server] : std::vector<std::pair<std::string, std::string>>{{"alpha", "beta"},
                                                                                         {"beta", "gamma"},
                                                                                         {"gamma", "alpha"},
                                                                                         {"alpha", "delta"},
                                                                                         {"delta", "beta"},
                                                                                         {"gamma", "delta"}}) {
      pairs += std::string(pairs.empty() ? "" : ", ") + "{\"protocol\": \"" + protocol + "\", \"client\": \"" + client +
               "\", \"server\": \"" + server + "\", ";
      if (client == "delta" || server == "delta") {
        pairs += "\"missing\": \"" + std::string(client == "delta" ? "client" : "server") + " delta: " + down + "\"}";
      } else {
        const std::string file = client + "_" + server + "_" + protocol + ".txt";
        fs::copy_file(FixturePath(std::string(protocol) + "-client.txt"), fleet / file);
        pairs += "\"file\": \"" + file + "\"}";
      }
    }
  }
  std::ofstream(fleet / "mesh.json") << "{\"hosts\": [{\"name\": \"alpha\"}, {\"name\": \"beta\"}, {\"name\": "
                                        "\"gamma\"}, {\"name\": \"delta\", \"problem\": \"" +
                                            down + "\"}], \"pairs\": [" + pairs + "]}";
  const fs::path page = scratch.path() / "fleet.html";
  RunResult r = RunCommand({kBinary, "--matrix", "--html", page.string(), fleet.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = ReadFile(page);
  EXPECT_EQ(Count(text, down), 1);
  EXPECT_EQ(Count(text, "<table class=\"matrix\""), 12);
  EXPECT_NE(text.find("mesh incomplete: 6 of 12 pairs missing"), std::string::npos);
  // The page's height, as a frame of a page with a script of its own reads it
  // (the report itself has none).
  const fs::path measure = scratch.path() / "measure.html";
  std::ofstream(measure) << "<!DOCTYPE html><html><body style=\"margin:0\"><iframe id=\"f\" src=\"fleet.html\" "
                            "style=\"width:1280px;height:800px;border:0\"></iframe><script>"
                            "document.getElementById('f').addEventListener('load', () => {"
                            "const d = document.getElementById('f').contentDocument;"
                            "document.body.setAttribute('data-height', d ? d.documentElement.scrollHeight : -1);"
                            "});</script></body></html>\n";
  r = RunCommand(Chromium(scratch.path() / "profile", {"--allow-file-access-from-files", "--virtual-time-budget=5000",
                                                       "--dump-dom", "file://" + measure.string()}),
                 100s);
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch height;
  ASSERT_TRUE(std::regex_search(r.out, height, std::regex("data-height=\"([0-9]+)\""))) << r.out;
  const int pixels = std::stoi(height[1]);
  EXPECT_GT(pixels, 800);
  EXPECT_LT(pixels, 4000) << "the fleet's page is " << pixels << " px tall";
}

}  // namespace
