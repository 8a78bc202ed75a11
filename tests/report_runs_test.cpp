// thruvex-report on a fleet's dated runs, made here in a scratch folder: the
// run that --matrix DIR reads (DIR/latest, else the newest stamp), a latest
// that leads out of DIR, the gate between meshes link by link (pass, a
// slower link, a lost figure, a loss rise, nothing compared) with its exit
// statuses and the medians of several runs a side, and each link's history
// as series, script and page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "report.h"
#include "report_tool.h"
#include "scratch.h"

namespace {

using tvtest::HaveProgram;
using tvtest::ReadFile;
using tvtest::Report;

namespace fs = std::filesystem;
using nlohmann::json;
using tvtest::RunCommand;
using tvtest::RunResult;

const std::string kBinary = REPORT_BINARY;

// Counts matches that do not overlap. The part must not be empty, because the search moves on by
// its length.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

using tvtest::Scratch;

// A client's output of one 8k phase each way, figures in MByte/s (100.00 to
// 999.99, as thruvex prints them), with UDP losses.
std::string ClientOutput(const std::string& protocol, const std::string& tx, const std::string& rx,
                         const std::string& tx_loss = "", const std::string& rx_loss = "") {
  // An empty loss prints nothing, as over TCP, while "0" prints " (0%)": the two read back
  // differently.
  const auto loss = [](const std::string& l) { return l.empty() ? std::string() : " (" + l + "%)"; };
  // The line is spelled out here rather than made by thruvex's routines, so its spacing must stay
  // in step with the printed form. Each output starts with its own banner and ends with its
  // closing line, which lets a test join two of them into one file.
  return "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\n"
         "Copyright (c) 2026 The thruvex developers. Free to use, no warranty.\n\n" +
         protocol + " connection established.\nPacket size  8k bytes:  " + tx + " MByte/s" + loss(tx_loss) + " Tx,  " +
         rx + " MByte/s" + loss(rx_loss) + " Rx.\nDone.\n";
}

struct PairSpec {
  // The protocol is in lower case as mesh.json holds it, whereas ClientOutput wants the upper case
  // that the connection line prints.
  std::string client, server, protocol;  // protocol "tcp" or "udp"
  std::string output;                    // empty: missing
};

// The three hosts a, b and c, each pair measured once: a's client against b,
// b's against c, c's against a; every TCP figure `rate` unless changed.
std::vector<PairSpec> Tcp(const std::string& rate = "500.00") {
  // Each pair measures both ways: the client's Tx is the link from client to server and its Rx the
  // link back. Three pairs in a ring therefore cover all six links between three hosts.
  return {{"a", "b", "tcp", ClientOutput("TCP", rate, rate)},
          {"b", "c", "tcp", ClientOutput("TCP", rate, rate)},
          {"c", "a", "tcp", ClientOutput("TCP", rate, rate)}};
}

// A run's folder DIR/STAMP with its mesh.json; `started` as the mesh records it, when given.
fs::path MakeRun(const fs::path& dir, const std::string& stamp, const std::vector<PairSpec>& pairs,
                 const std::string& started = "") {
  fs::path run = dir / stamp;
  // Parents are made too, and an existing folder is accepted, so several runs can be put under one
  // folder in any order.
  fs::create_directories(run);
  json doc{{"block", "8k"}, {"hosts", json::array()}, {"pairs", json::array()}};
  // Left out unless given; the reader then takes the run's time from its stamp, which the history
  // test checks.
  if (!started.empty()) doc["started"] = started;
  // All three hosts are listed whatever the pairs are, so a mesh with one pair still has hosts
  // without a figure.
  for (const char* host : {"a", "b", "c"}) doc["hosts"].push_back({{"name", host}});
  for (const PairSpec& p : pairs) {
    json pair{{"protocol", p.protocol}, {"client", p.client}, {"server", p.server}};
    // A missing pair stays in the list with a null file and a reason. That is how the reader can
    // count it as missing instead of not knowing of it.
    if (p.output.empty()) {
      pair["file"] = nullptr;
      pair["missing"] = "client " + p.client + ": unreachable";
    } else {
      // One file per client, server and protocol. A second pair with the same three would
      // overwrite the first one's output, so two runs of a link go into one PairSpec.
      const std::string file = p.client + "_" + p.server + "_" + p.protocol + ".txt";
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the tool is run on it.
      std::ofstream(run / file) << p.output;
      pair["file"] = file;
    }
    doc["pairs"].push_back(pair);
  }
  // This file is what makes the folder a run: a dated folder without it is passed over.
  std::ofstream(run / "mesh.json") << doc.dump(2);
  return run;
}

json ParsedJson(const RunResult& r) {
  // With false as the last argument a parse error gives a discarded value instead of an exception,
  // and the check can then show what the tool printed on both streams.
  json doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
  return doc;
}

// The gate's row of a link.
json LinkRow(const json& doc, const std::string& source, const std::string& destination) {
  for (const json& row : doc["rows"]) {
    if (row["source"] == source && row["destination"] == destination) return row;
  }
  // Reported as a failure of its own, so a link that is absent does not look like one with a wrong
  // value.
  ADD_FAILURE() << "no row " << source << " to " << destination;
  return json::object();
}

TEST(ReportRuns, StampsAndTimes) {
  using thruvex::report::IsRunStamp;
  using thruvex::report::NewestStamp;
  using thruvex::report::StampTime;
  using thruvex::report::UtcSeconds;
  // The last one is a leap day with a second of 60, which a stamp may hold as a leap second.
  for (const char* good : {"20261225T020304Z", "19700101T000000Z", "20240229T235960Z"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsRunStamp(good));
  }
  // Month 13, day 00, hour 24 and minute 60 have the right shape but are out of range. The one
  // with its T one place early and the one that starts with "../" have a stamp's full 16
  // characters, so length alone cannot decide.
  for (const char* bad :
       {"", "latest", "20261225T020304", "20261225t020304Z", "20261325T020304Z", "20261200T020304Z", "20261225T240304Z",
        "20261225T026004Z", "2026122T5020304Z", "20261225T020304Z/", "../20261225T0203"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsRunStamp(bad));
  }
  EXPECT_EQ(StampTime("20261225T020304Z"), "2026-12-25T02:03:04Z");
  // A name that is no stamp gives an empty time, not an error.
  EXPECT_EQ(StampTime("latest"), "");
  EXPECT_EQ(UtcSeconds("1970-01-01T00:00:00Z"), 0);
  // 20812 days of 86400 s make 1798156800, and 02:03:04 adds 7384.
  EXPECT_EQ(UtcSeconds("2026-12-25T02:03:04Z"), 1798164184);
  EXPECT_EQ(UtcSeconds("2024-03-01T00:00:00Z"), 1709251200);  // after a leap day
  // Only the UTC form with T and Z is taken: an offset of +00:00 means the same time and is still
  // refused, as is a trailing newline.
  for (const char* bad : {"2026-12-25 02:03:04Z", "2026-12-25T02:03:04", "2026-12-25T02:03:04+00:00",
                          "2026-13-25T02:03:04Z", "2026-12-25T02:03:04Z\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(UtcSeconds(bad), std::nullopt);
  }
  // Stamps have a fixed width, so their order as text is their order in time. The year 3000 entry
  // would sort last but lacks its Z, so it does not count.
  EXPECT_EQ(NewestStamp({"20261224T230000Z", "latest", "20261225T010000Z", "20261225T005959Z", "30000101T000000"}),
            "20261225T010000Z");
  // With no stamp among the names the answer is an empty string.
  EXPECT_EQ(NewestStamp({"latest", "notes"}), "");
}

TEST(ReportRuns, TheLatestRunIsRead) {
  Scratch scratch;
  const fs::path dir = scratch.path() / "runs";
  // Every run here gets a rate of its own, so the figure read shows which run it came from.
  MakeRun(dir, "20261224T020000Z", Tcp("100.00"));
  MakeRun(dir, "20261225T020000Z", Tcp("200.00"));
  // Newer in name, but no run: no mesh.json, or not a stamp, or a symlink.
  fs::create_directories(dir / "20261226T020000Z");
  // Holds a proper mesh.json, but its name is no stamp, so only the name keeps it from being
  // chosen.
  MakeRun(dir, "notes", Tcp("400.00"));
  MakeRun(scratch.path(), "20261227T020000Z", Tcp("500.00"));
  // A link with the newest stamp whose folder lies outside DIR. Following it would give 500.00, so
  // the search for the newest stamp has to skip links.
  fs::create_directory_symlink(scratch.path() / "20261227T020000Z", dir / "20261227T020000Z");

  struct Case {
    const char* what;
    const char* latest;  // what DIR/latest names; "" for none
    const char* run;
    const char* figure;  // a to b, the Tx of a's client
  };
  // With no latest the search falls back to the newest stamp. A latest that names the older run
  // wins over the newer one, and "./" in front and "/" behind do not change which folder is meant.
  const Case cases[] = {
      {"without latest: the newest stamp with a mesh.json", "", "20261225T020000Z", "200.00 MByte/s"},
      {"latest names an older run", "20261224T020000Z", "20261224T020000Z", "100.00 MByte/s"},
      {"latest by a path inside DIR", "./20261224T020000Z/", "20261224T020000Z", "100.00 MByte/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the link itself and not the run it points to; on the first pass there is none, which
    // is no error.
    fs::remove(dir / "latest");
    if (*c.latest != '\0') fs::create_symlink(c.latest, dir / "latest");
    RunResult r = Report({"--matrix", "--json", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = ParsedJson(r);
    EXPECT_EQ(doc["run"], c.run);
    // The source names the run's real folder, not the path through latest, so the output still
    // tells which run was read after latest has moved on.
    EXPECT_EQ(doc["source"], (dir / c.run).string());
    // Rows are senders and columns receivers, in the order of the hosts: row 0, column 1 is a to
    // b.
    EXPECT_EQ(doc["matrices"][0]["cells"][0][1]["figure"], c.figure);
    r = Report({"--matrix", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(std::string("run ") + c.run + ", read from " + (dir / c.run).string() + "\n"))
        << r.out;
  }
  // A run's folder given as it is, and a folder of results without runs, stay as they were.
  for (const fs::path& folder : {dir / "20261224T020000Z", dir / "notes"}) {
    SCOPED_TRACE(folder);
    const RunResult r = Report({"--matrix", "--json", folder.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // No run was picked from a folder of runs, so the field is null, and the text output has no
    // line about it.
    EXPECT_EQ(ParsedJson(r)["run"], nullptr);
    EXPECT_FALSE(Report({"--matrix", folder.string()}).out.starts_with("run "));
  }
}

TEST(ReportRuns, ALatestThatLeadsOutOfTheFolderIsRefused) {
  Scratch scratch;
  const fs::path dir = scratch.path() / "runs";
  MakeRun(dir, "20261225T020000Z", Tcp());
  MakeRun(scratch.path(), "20261226T020000Z", Tcp());  // a run beside DIR, not in it
  // A complete run one level too deep: inside DIR, but not directly in it.
  MakeRun(dir / "20261225T020000Z", "deeper", Tcp());
  const std::string latest = (dir / "latest").string();
  struct Case {
    std::string target;
    std::string error;
  };
  // What counts is where the link ends up: the run beside DIR by a relative or a full path, DIR
  // itself, the root, and anything deeper than one level are all refused alike. A target that does
  // not exist has no such place, so it gets the system's own error.
  const std::vector<Case> cases = {
      {"../20261226T020000Z", latest + ": leads out of " + dir.string() + ": a run must be a folder in it"},
      {(scratch.path() / "20261226T020000Z").string(),
       latest + ": leads out of " + dir.string() + ": a run must be a folder in it"},
      {".", latest + ": leads out of " + dir.string() + ": a run must be a folder in it"},
      {"/", latest + ": leads out of " + dir.string() + ": a run must be a folder in it"},
      {"20261225T020000Z/deeper", latest + ": leads out of " + dir.string() + ": a run must be a folder in it"},
      {"20261225T020000Z/mesh.json", latest + ": leads out of " + dir.string() + ": a run must be a folder in it"},
      {"20261224T020000Z", latest + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(dir / "latest");
    fs::create_symlink(c.target, dir / "latest");
    // The same refusal must come whether DIR is read for its matrix or given as one side of a
    // comparison.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--matrix", dir.string()},
          std::vector<std::string>{"--matrix", "--base", (dir / "20261225T020000Z").string(), "--new", dir.string()}}) {
      const RunResult r = Report(args);
      // Status 2, one line of error and nothing on standard output, so a script cannot take a
      // half-made table for a result.
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "thruvex-report: " + c.error + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // A latest that is a file of DIR, not a folder.
  fs::remove(dir / "latest");
  std::ofstream(dir / "plain") << "x";
  // The target is directly in DIR, so it passes the test of place and fails only for not being a
  // folder.
  fs::create_symlink("plain", dir / "latest");
  const RunResult r = Report({"--matrix", dir.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: " + latest + ": not a folder of a run\n");
}

TEST(ReportRuns, TheGateBetweenMeshes) {
  Scratch scratch;
  const fs::path& s = scratch.path();
  // Each run gets a parent folder of its own, which the loop over the cases needs: it passes the
  // parent as a folder of runs and expects the same run to be found.
  const fs::path base = MakeRun(s / "base", "20261224T020000Z", Tcp());
  std::vector<PairSpec> slower = Tcp();
  // Only a's Tx changes: a to b becomes 400 / 500 = 0.8, while b to a, the Rx of the same line,
  // stays at 1.
  slower[0].output = ClientOutput("TCP", "400.00", "500.00");  // a to b at 0.8
  std::vector<PairSpec> lost = Tcp();
  lost[0].output = "";  // a and b: no figure either way
  std::vector<PairSpec> failed = Tcp();
  failed[1].output = ClientOutput("TCP", "500.00", "500.00");
  // The 18 characters replaced are the space, "500.00", "MByte/s" and "Rx" with the spaces between
  // them. b is the client here, so its failed Rx is the link from c to b.
  failed[1].output.replace(failed[1].output.find(" 500.00 MByte/s Rx"), 18, " (failed) Rx");
  const std::vector<PairSpec> none = {{"a", "b", "tcp", ""}, {"b", "c", "tcp", ""}, {"c", "a", "tcp", ""}};
  // One pair measured both ways, so the UDP cases count 2 links and not 6.
  const fs::path udp_base =
      MakeRun(s / "udp", "20261224T020000Z", {{"a", "b", "udp", ClientOutput("UDP", "300.00", "300.00", "0", "0")}});
  const fs::path slower_run = MakeRun(s / "slower", "20261225T020000Z", slower);
  // Loss on a to b goes from 0 to 5 percent while the rate stays equal, so the ratio is 1.000 and
  // only the loss can fail the gate.
  const fs::path udp_loss = MakeRun(s / "udp-loss", "20261225T020000Z",
                                    {{"a", "b", "udp", ClientOutput("UDP", "300.00", "300.00", "5", "0")}});

  struct Case {
    const char* what;
    fs::path base, next;
    std::vector<std::string> options;
    // 0 when the gate passes or none was asked for, 1 when a link fails it, 2 when no comparison
    // could be made.
    int status;
    std::string verdict;  // the last line of the table
    // Names the link whose row must be marked; empty when no row is looked for.
    std::string failing;  // a line of the table that holds this, when failing
  };
  // Equal ratios go to the first link in the table's order, hence a to b at 1.000, or a to c when
  // a and b have no new figure. A rise of exactly the allowed 5 points still passes, and without
  // the option the allowance is 1 point. A lost figure fails the gate even though every ratio that
  // could be formed is 1.
  const std::vector<Case> cases = {
      {"the same figures pass",
       base,
       MakeRun(s / "same", "20261225T020000Z", Tcp()),
       {"--fail-below", "0.9"},
       0,
       "PASS: 6 of 6 links at or above 0.9; lowest 1.000, TCP 8k a to b",
       ""},
      {"a slower link",
       base,
       slower_run,
       {"--fail-below", "0.9"},
       1,
       "FAIL: 1 of 6 links below 0.9; lowest 0.800, TCP 8k a to b",
       "a to b"},
      {"slower, but above the limit",
       base,
       slower_run,
       {"--fail-below", "0.75"},
       0,
       "PASS: 6 of 6 links at or above 0.75; lowest 0.800, TCP 8k a to b",
       ""},
      {"a pair missing in new: two lost links",
       base,
       MakeRun(s / "lost", "20261225T020000Z", lost),
       {"--fail-below", "0.9"},
       1,
       "FAIL: 2 links without a new figure; lowest 1.000, TCP 8k a to c",
       "b to a"},
      {"a failed phase in new is a lost figure",
       base,
       MakeRun(s / "failed", "20261225T020000Z", failed),
       {"--fail-below", "0.9"},
       1,
       "FAIL: 1 link without a new figure; lowest 1.000, TCP 8k a to b",
       "c to b"},
      {"UDP loss rose",
       udp_base,
       udp_loss,
       {"--fail-below", "0.9"},
       1,
       "FAIL: 1 link with loss up more than 1 point; lowest 1.000, UDP 8k a to b",
       "a to b"},
      {"UDP loss rose within the allowance",
       udp_base,
       udp_loss,
       {"--fail-below", "0.9", "--max-loss-rise", "5"},
       0,
       "PASS: 2 of 2 links at or above 0.9; lowest 1.000, UDP 8k a to b",
       ""},
      {"nothing compared",
       MakeRun(s / "none", "20261224T020000Z", none),
       base,
       {"--fail-below", "0.9"},
       2,
       "TROUBLE: nothing compared: no link has figures on both sides",
       ""},
      {"sides of different protocols",
       base,
       udp_base,
       {"--fail-below", "0.9"},
       2,
       "TROUBLE: the sides differ in protocol: base has TCP, new has UDP",
       ""},
      {"without a gate: compared, never failed",
       base,
       slower_run,
       {},
       0,
       "COMPARED: 6 of 6 links; lowest 0.800, TCP 8k a to b",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A run's folder, and the folder of runs that holds it as its latest.
    for (const fs::path& next : {c.next, c.next.parent_path()}) {
      // The options come after both sides, so a case with none runs the bare comparison.
      std::vector<std::string> args{"--matrix", "--base", c.base.string(), "--new", next.string()};
      args.insert(args.end(), c.options.begin(), c.options.end());
      const RunResult r = Report(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      ASSERT_FALSE(r.out.empty());
      // The verdict has to be the last line, where someone reading a long table will find it.
      EXPECT_TRUE(r.out.ends_with("\n" + c.verdict + "\n")) << r.out;
      if (c.status == 1 || c.status == 2) {
        // Standard error repeats the verdict, with or without its leading word. Only the first ":
        // " is cut at, so "TROUBLE: nothing compared: no link ..." keeps its second colon.
        EXPECT_TRUE(r.err.ends_with("thruvex-report: " + c.verdict.substr(c.verdict.find(": ") + 2) + "\n") ||
                    r.err.ends_with("thruvex-report: " + c.verdict + "\n"))
            << r.err;
      }
      if (!c.failing.empty()) {
        bool found = false;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
          found = found || (line.find(c.failing) != std::string::npos && line.find("FAIL") != std::string::npos);
        EXPECT_TRUE(found) << r.out;
      }
    }
  }

  // JSON and CSV name each link.
  RunResult r =
      Report({"--matrix", "--json", "--base", base.string(), "--new", slower_run.string(), "--fail-below", "0.9"});
  EXPECT_EQ(r.status, 1);
  json doc = ParsedJson(r);
  EXPECT_EQ(doc["verdict"], "fail");
  // A list even for a single run, since each side can be given several times.
  EXPECT_EQ(doc["base"], json::array({base.string()}));
  ASSERT_EQ(doc["rows"].size(), 6u);
  std::vector<std::string> links;
  for (const json& row : doc["rows"])
    links.push_back(row["source"].get<std::string>() + ">" + row["destination"].get<std::string>());
  // Links are ordered by sender and then by receiver, whichever pair or direction measured them.
  EXPECT_EQ(links, (std::vector<std::string>{"a>b", "a>c", "b>a", "b>c", "c>a", "c>b"}));
  EXPECT_EQ(LinkRow(doc, "a", "b")["verdict"], "below");
  EXPECT_EQ(LinkRow(doc, "a", "b")["ratio"], 0.8);
  // The way back was measured by the same client line but is judged on its own: 500 / 500 passes.
  EXPECT_EQ(LinkRow(doc, "b", "a")["verdict"], "pass");
  r = Report({"--matrix", "--csv", "--base", base.string(), "--new", (s / "lost" / "20261225T020000Z").string(),
              "--fail-below", "0.9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("protocol,label,block_size,source,destination,base_n,")) << r.out;
  // One base run, and 500.00 MByte/s as 500 * 1048576 = 524288000 bytes, kept to the five digits
  // of the figure: 524290000.
  EXPECT_NE(r.out.find("\nTCP,8k,8192,a,b,1,524290000,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(",missing,"), std::string::npos) << r.out;

  // The page: the verdict and a ratio matrix, rows the sender.
  const fs::path page = s / "gate.html";
  r = Report({"--matrix", "--html", page.string(), "--base", base.string(), "--new", slower_run.string(),
              "--fail-below", "0.9"});
  EXPECT_EQ(r.status, 1);
  const std::string html = ReadFile(page);
  EXPECT_NE(html.find("FAIL: 1 of 6 links below 0.9; lowest 0.800, TCP 8k a to b"), std::string::npos);
  // One protocol and one block size give one matrix.
  EXPECT_EQ(Count(html, "<table class=\"matrix\""), 1);
  // The row of sender a: a dot where a host meets itself, then b and c. The page shows ratios to
  // two decimals, where the verdict line has three.
  EXPECT_NE(html.find("<tr><th>a</th><td class=\"none\">.</td><td class=\"n fail\" title=\"below\">0.80</td><td "
                      "class=\"n\" title=\"pass\">1.00</td></tr>"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The slower mesh has all of its pairs, so a link that fails the gate must not bring up the
  // warning for missing ones.
  EXPECT_EQ(html.find("mesh incomplete"), std::string::npos);
  // A side whose mesh missed pairs is said on the page.
  r = Report({"--matrix", "--html", page.string(), "--base", base.string(), "--new",
              (s / "lost" / "20261225T020000Z").string(), "--fail-below", "0.9"});
  EXPECT_EQ(r.status, 1);
  // Counted in pairs: the one missing pair is the same one that the gate counts as two links
  // without a figure.
  EXPECT_NE(ReadFile(page).find("<p class=\"warning\">new " + (s / "lost" / "20261225T020000Z").string() +
                                ": mesh incomplete: 1 of 3 pairs missing</p>"),
            std::string::npos)
      << ReadFile(page);

  // What the gate refuses.
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  // Mistakes in the arguments themselves. They end with the hint at --help, which the error about
  // an unsuitable input further down does not have.
  const std::vector<Refused> refused = {
      {{"--matrix", "--base", base.string()}, "--base and --new go together: give each at least once"},
      {{"--matrix", "--base", base.string(), "--new", base.string(), "--compare"},
       "--compare does not go with --matrix --base and --new"},
      {{"--matrix", "--base", base.string(), "--new", base.string(), "--plot", (s / "p.svg").string()},
       "--plot does not go with --matrix --base and --new"},
      {{"--matrix", "--base", base.string(), "--new", base.string(), base.string()},
       "with --base and --new every input is named by one of them: '" + base.string() + "' is neither"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.error);
    r = Report(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "thruvex-report: " + c.error + "\nTry 'thruvex-report --help' for more information.\n");
  }
  r = Report({"--matrix", "--base", base.string(), "--new", (base / "a_b_tcp.txt").string()});
  EXPECT_EQ(r.status, 2);
  // The path is a result file inside a run, so it exists but can be neither a run nor a folder of
  // runs.
  EXPECT_EQ(r.err, "thruvex-report: " + (base / "a_b_tcp.txt").string() + ": not a folder of a run, nor of runs\n");
  // One run on both sides compares with itself: said.
  r = Report({"--matrix", "--base", base.string(), "--new", base.parent_path().string(), "--fail-below", "0.9"});
  // The warning does not change the status: every ratio is 1, so the gate passes.
  EXPECT_EQ(r.status, 0);
  // The two sides were given by different paths, the run and its parent, so the clash shows only
  // once both are resolved to the real folder.
  EXPECT_NE(r.err.find("warning: " + fs::canonical(base).string() + " is a run of both sides"), std::string::npos)
      << r.err;
}

TEST(ReportRuns, SeveralRunsASideGiveMedians) {
  Scratch scratch;
  const fs::path& s = scratch.path();
  // Base: a to b at 100, 300 and 200 (median 200), the other links at 500.
  std::vector<std::string> args{"--matrix", "--json", "--fail-below", "0.9"};
  // Not in order on purpose: taking the middle one of the three without sorting would give 300
  // instead of 200.
  const char* rates[] = {"100.00", "300.00", "200.00"};
  for (int i = 0; i < 3; ++i) {
    std::vector<PairSpec> pairs = Tcp();
    pairs[0].output = ClientOutput("TCP", rates[i], "500.00");
    // Each round appends an option and its path. After the four leading arguments the paths land
    // at 5, 7 and 9, and the last call of this test takes them from there.
    args.insert(args.end(),
                {"--base", MakeRun(s / "week", "2026121" + std::to_string(i) + "T020000Z", pairs).string()});
  }
  // New: a to b at 190 and 250 (median 190, the lower of an even count):
  // 0.95 of the base.
  for (const char* rate : {"190.00", "250.00"}) {
    std::vector<PairSpec> pairs = Tcp();
    pairs[0].output = ClientOutput("TCP", rate, "500.00");
    // The second character of the rate becomes the hour, 09 for 190.00 and 05 for 250.00, which
    // keeps the two folders apart.
    args.insert(args.end(),
                {"--new", MakeRun(s / "today", std::string("20261225T0") + rate[1] + "0000Z", pairs).string()});
  }
  RunResult r = Report(args);
  ASSERT_EQ(r.status, 0) << r.err;
  json row = LinkRow(ParsedJson(r), "a", "b");
  EXPECT_EQ(row["base"]["n"], 3);
  // Rates to the figures' five digits.
  EXPECT_EQ(row["base"]["median_bytes_per_second"], 209720000);
  EXPECT_EQ(row["base"]["min_bytes_per_second"], 104860000);
  EXPECT_EQ(row["new"]["n"], 2);
  EXPECT_EQ(row["new"]["median_bytes_per_second"], 199230000);
  // The ratio is that of 190 to 200. Dividing the two rounded rates above would give 0.94998 and
  // fail this check.
  EXPECT_DOUBLE_EQ(row["ratio"].get<double>(), 0.95);
  EXPECT_EQ(row["verdict"], "pass");
  // Two runs are compared all the same; the small number brings only a warning, and the status
  // stays 0.
  EXPECT_NE(r.err.find("warning: new: 2 runs: fewer than 3 measurements"), std::string::npos) << r.err;
  // The median, not the mean, nor the one run: with a new median of 150, below.
  std::vector<PairSpec> pairs = Tcp();
  pairs[0].output = ClientOutput("TCP", "150.00", "500.00");
  // 150 against the base median of 200 is 0.750, below the limit of 0.9.
  r = Report({"--matrix", "--fail-below", "0.9", "--base", args[5], "--base", args[7], "--base", args[9], "--new",
              MakeRun(s / "slow", "20261225T020000Z", pairs).string()});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nFAIL: 1 of 6 links below 0.9; lowest 0.750, TCP 8k a to b\n")) << r.out;
}

TEST(ReportRuns, History) {
  Scratch scratch;
  const fs::path dir = scratch.path() / "runs";
  // Made out of order; the middle run lacks the pair of a and b; a UDP pair in the last.
  std::vector<PairSpec> last = Tcp("300.00");
  // Only this run has UDP, so both UDP links have one point each and are their own median.
  last.push_back({"a", "c", "udp", ClientOutput("UDP", "200.00", "210.00", "3", "0")});
  MakeRun(dir, "20261225T020000Z", last, "2026-12-25T02:00:05Z");  // the mesh's own start, not the stamp's
  MakeRun(dir, "20261223T020000Z", Tcp("100.00"));
  std::vector<PairSpec> middle = Tcp("200.00");
  // Takes away both a to b and b to a on the 24th, since one pair carries both directions.
  middle[0].output = "";
  MakeRun(dir, "20261224T020000Z", middle);
  // The link points at a run already in the folder, and that run must not be counted twice.
  fs::create_symlink("20261225T020000Z", dir / "latest");
  fs::create_directories(dir / "notes");

  RunResult r = Report({"--matrix", "--json", "--history", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json doc = ParsedJson(r);
  EXPECT_EQ(doc["source"], dir.string());
  ASSERT_EQ(doc["runs"].size(), 3u);
  // The runs come in the order of time although they were made out of order. With no start in its
  // mesh.json, this one has the time of its stamp.
  EXPECT_EQ(doc["runs"][0], json({{"run", "20261223T020000Z"}, {"time", "2026-12-23T02:00:00Z"}}));
  EXPECT_EQ(doc["runs"][2], json({{"run", "20261225T020000Z"}, {"time", "2026-12-25T02:00:05Z"}}));
  std::vector<std::string> series;
  for (const json& s : doc["series"]) {
    std::string points;
    // Characters 6 and 7 of a stamp are the day, which gives the short form "23=104860000" for a
    // point.
    for (const json& p : s["points"])
      points += " " + p["run"].get<std::string>().substr(6, 2) + "=" + p["bytes_per_second"].dump();
    series.push_back(s["protocol"].get<std::string>() + " " + s["source"].get<std::string>() + ">" +
                     s["destination"].get<std::string>() + points);
  }
  // A run without the link leaves no point at all, neither a zero nor a null, as in a to b without
  // the 24th. TCP comes before UDP, then sender and receiver in order.
  EXPECT_EQ(series, (std::vector<std::string>{
                        "TCP a>b 23=104860000 25=314570000",
                        "TCP a>c 23=104860000 24=209720000 25=314570000",
                        "TCP b>a 23=104860000 25=314570000",
                        "TCP b>c 23=104860000 24=209720000 25=314570000",
                        "TCP c>a 23=104860000 24=209720000 25=314570000",
                        "TCP c>b 23=104860000 24=209720000 25=314570000",
                        "UDP a>c 25=209720000",
                        "UDP c>a 25=220200000",
                    }));
  EXPECT_EQ(doc["series"][6]["points"][0]["loss_percent"], 3);

  // A row per link, worst first: the two UDP links at 1.00 of their one
  // run, then the TCP links of three runs at 1.5, last the two of two runs,
  // whose median is the lower figure; a column per run, "-" where the run
  // lacks the link.
  r = Report({"--matrix", "--unit", "byte", "--history", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The ratio is the last figure over the median: a to c has 100, 200 and 300, so 300 / 200 is
  // 1.50. Equal ratios keep the order of the links, except that UDP stands first here with its
  // 1.00.
  EXPECT_NE(r.out.find("every link at 0.8 of its median or above, no loss rose\n\n"
                       "Each link, worst first: its last figure (MByte/s), median over 3 runs, ratio:\n"
                       "link            last  median  ratio  loss     r1     r2     r3\n"
                       "UDP 8k a to c  200.0   200.0   1.00    3%      -      -  200.0\n"
                       "UDP 8k c to a  210.0   210.0   1.00    0%      -      -  210.0\n"
                       "TCP 8k a to c  300.0   200.0   1.50     -  100.0  200.0  300.0\n"
                       "TCP 8k b to c  300.0   200.0   1.50     -  100.0  200.0  300.0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nr1: 20261223T020000Z  2026-12-23T02:00:00Z\nr2: 20261224T020000Z  2026-12-24T02:00:00Z\n"
                       "r3: 20261225T020000Z  2026-12-25T02:00:05Z\n"),
            std::string::npos)
      << r.out;
  r = Report({"--matrix", "--csv", "--history", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The heading and one line for each of the six TCP and two UDP links.
  EXPECT_EQ(Count(r.out, "\n"), 1u + 8);  // a line per link
  EXPECT_TRUE(
      r.out.starts_with("protocol,label,block_size,source,destination,last_status,last_bytes_per_second,"
                        "median_bytes_per_second,ratio,last_loss_percent,median_loss_percent,20261223T020000Z,"
                        "20261224T020000Z,20261225T020000Z\n"
                        "UDP,8k,8192,a,c,measured,209720000,209720000,1.00,3,3,,,209720000\n"))
      << r.out;
  // The median of the two figures 100 and 300 is the lower one, so the ratio is 3.00. The empty
  // field before the last is the run that lacks the link, and the two empty loss fields are those
  // of TCP.
  EXPECT_NE(r.out.find("\nTCP,8k,8192,a,b,measured,314570000,104860000,3.00,,,104860000,,314570000\n"),
            std::string::npos)
      << r.out;

  // The page holds every link, in its tables and, with gnuplot, its charts.
  const fs::path page = scratch.path() / "history.html";
  r = Report({"--matrix", "--history", dir.string(), "--html", page.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --html the report goes to the file alone.
  EXPECT_EQ(r.out, "");
  const std::string html = ReadFile(page);
  for (const char* link : {"TCP 8k a to b", "TCP 8k a to c", "TCP 8k b to a", "TCP 8k b to c", "TCP 8k c to a",
                           "TCP 8k c to b", "UDP 8k a to c", "UDP 8k c to a"})
    EXPECT_EQ(Count(html, std::string("<tr><td>") + link + "</td>"), 1u) << link;
  // The verdict, then the charts, then the table.
  const size_t verdict =
      html.find("<p class=\"verdict pass\">every link at 0.8 of its median or above, no loss rose</p>");
  EXPECT_NE(verdict, std::string::npos) << html;
  EXPECT_LT(verdict, html.find("<table id=\"history\">"));
  // The charts need gnuplot, so where it is not installed only the tables are checked.
  if (HaveProgram("gnuplot")) {
    EXPECT_EQ(Count(html, "<svg"), 1);
    EXPECT_LT(verdict, html.find("<svg"));
    EXPECT_LT(html.find("<svg"), html.find("<table id=\"history\">"));
    // One drawing holds a chart for each protocol and sender. There are five and not six, because
    // b has no UDP link.
    for (const char* chart : {"TCP 8k from a", "TCP 8k from b", "TCP 8k from c", "UDP 8k from a", "UDP 8k from c"})
      EXPECT_NE(html.find(chart), std::string::npos) << chart;
    const fs::path png = scratch.path() / "history.png";
    r = Report({"--matrix", "--history", dir.string(), "--plot", png.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // A PNG file starts with one byte outside ASCII and then these three letters.
    EXPECT_EQ(ReadFile(png).substr(1, 3), "PNG");
  }

  // A folder without dated runs, and what --history refuses.
  r = Report({"--matrix", "--history", (dir / "notes").string()});
  EXPECT_EQ(r.status, 2);
  // The folder exists but holds nothing dated, so the message explains what would count as a run.
  EXPECT_EQ(r.err, "thruvex-report: " + (dir / "notes").string() +
                       ": no dated runs (folders named by their UTC time, YYYYMMDDTHHMMSSZ, with a mesh.json)\n");
  // These are mistakes of usage and carry the hint at --help. The gate's limit is refused because
  // a history has no two sides to compare.
  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--history", dir.string()}, "--history needs --matrix"},
           {{"--matrix", "--history", dir.string(), dir.string()},
            "--history reads one folder of runs: '" + dir.string() + "' is not for it"},
           {{"--matrix", "--history", dir.string(), "--fail-below", "0.9"},
            "--fail-below does not go with --matrix --history"},
       }) {
    SCOPED_TRACE(error);
    r = Report(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "thruvex-report: " + error + "\nTry 'thruvex-report --help' for more information.\n");
  }
}

// A mesh of 8 hosts over 10 runs: 56 rows, one per link, within 100
// columns (the runs shown shrink), the link that fell in the last run first,
// the verdict naming it.
TEST(ReportRuns, HistoryAtAGlance) {
  using namespace thruvex::report;
  std::vector<std::string> hosts;
  for (int i = 1; i <= 8; ++i) hosts.push_back("rack1-node" + std::to_string(i) + ".lab");
  // A list and not a vector: each pair keeps a pointer to its input, and a list does not move its
  // elements when it grows.
  std::list<Input> inputs;
  // Made at full size at once, since pointers to the runs are collected while the loop fills them.
  std::vector<MeshRun> runs(10);
  std::vector<const MeshRun*> order;
  for (size_t r = 0; r < runs.size(); ++r) {
    runs[r].name = "202612" + std::to_string(10 + r) + "T020000Z";
    runs[r].time = StampTime(runs[r].name);
    for (const std::string& host : hosts) runs[r].mesh.hosts.push_back({host, ""});
    for (size_t c = 0; c < hosts.size(); ++c) {
      // Starting at c + 1 measures each pair once: 8 * 7 / 2 = 28 pairs, and with both directions
      // 56 links.
      for (size_t s = c + 1; s < hosts.size(); ++s) {
        // node3 to node5 falls to 39 in the last run, node2 to node7 to 85;
        // the others vary a little from run to run.
        std::string tx = std::to_string(100 + (r * 7 + c + s) % 5) + ".00";
        // Indexes start at 0 and the host names at 1, so 2 and 4 are node3 and node5, and run 9 is
        // the last of the ten.
        if (r == 9 && c == 2 && s == 4) tx = "39.00";
        if (r == 9 && c == 1 && s == 6) tx = "85.00";
        // The way back is the same in every run, so those 28 links have a ratio of 1 and cannot
        // come before the two that fell.
        inputs.push_back(ReadOutput("x", ClientOutput("TCP", tx, "102.00")).input);
        MeshPair pair;
        pair.protocol = Protocol::kTcp;
        pair.client = hosts[c];
        pair.server = hosts[s];
        pair.file = "x";
        pair.input = &inputs.back();
        runs[r].mesh.pairs.push_back(pair);
      }
    }
    order.push_back(&runs[r]);
  }
  const History h = BuildHistory(order);
  ASSERT_EQ(h.series.size(), 56u);
  const std::vector<HistoryRow> rows = HistoryRows(h);
  ASSERT_EQ(rows.size(), 56u);
  // Its ten figures have 101 as the lower middle one, and 39 / 101 is 0.39, the smallest ratio of
  // all.
  EXPECT_EQ(HistoryLinkName(h.series[rows[0].series].key), "TCP 8k rack1-node3.lab to rack1-node5.lab");
  EXPECT_EQ(HistoryLinkName(h.series[rows[1].series].key), "TCP 8k rack1-node2.lab to rack1-node7.lab");
  const std::vector<VerdictPart> verdict = HistoryVerdict(h, rows);
  // Only one link is named: node2 to node7 comes second in the table, but 85 / 102 is 0.83 and
  // stays above the limit of 0.8.
  ASSERT_EQ(verdict.size(), 1u);
  EXPECT_EQ(verdict[0].heading, "1 link below 0.8 of its median");
  EXPECT_EQ(verdict[0].links, std::vector<std::string>{"TCP 8k rack1-node3.lab to rack1-node5.lab fell to 0.39"});
  const std::string text = HistoryText(h, RateUnit::kByte);
  size_t widest = 0, lines = 0;
  for (size_t at = 0; at < text.size();) {
    // Counts on every line, the last one included, ending in a newline; without one the search
    // would wrap round to the start of the text.
    const size_t end = text.find('\n', at);
    widest = std::max(widest, end - at);
    ++lines;
    at = end + 1;
  }
  EXPECT_LE(widest, 100u) << text;
  // The median is taken over all ten runs, but only r6 to r10 get a column, which keeps the long
  // host names within the width. Figures are cut to four digits, so 39.00 and 101.0 stand side by
  // side.
  EXPECT_TRUE(text.starts_with(
      "1 link below 0.8 of its median:\n"
      "  TCP 8k rack1-node3.lab to rack1-node5.lab fell to 0.39\n\n"
      "Each link, worst first: its last figure (MByte/s), median over 10 runs, ratio; the last 5 runs:\n"
      "link                                        last  median  ratio     r6     r7     r8     r9    r10\n"
      "TCP 8k rack1-node3.lab to rack1-node5.lab  39.00   101.0   0.39  101.0  103.0  100.0  102.0  39.00\n"
      "TCP 8k rack1-node2.lab to rack1-node7.lab  85.00   102.0   0.83  102.0  104.0  101.0  103.0  85.00\n"))
      << text;
  EXPECT_EQ(lines, 2u + 1 + 1 + 1 + 56 + 1 + 5 + 1);  // verdict, table, runs shown, legend
  // The page opens with the same verdict, and its table with the same link.
  const std::string html = HistoryHtml(h, RateUnit::kByte, "");
  EXPECT_NE(html.find("<p class=\"verdict fail\">1 link below 0.8 of its median:</p>\n<ul class=\"summary\">\n"
                      "<li>TCP 8k rack1-node3.lab to rack1-node5.lab fell to 0.39</li>\n</ul>\n"),
            std::string::npos)
      << html;
  // The row is marked as failing, which ties the table to the verdict above it.
  EXPECT_NE(html.find("<tbody>\n<tr class=\"fail\"><td>TCP 8k rack1-node3.lab to rack1-node5.lab</td><td "
                      "class=\"n\">39.00</td><td class=\"n\">101.0</td><td class=\"n\">0.39</td>"),
            std::string::npos)
      << html;
}

// The script draws a chart per protocol, block size and sender with a line
// per receiver, and each line holds the link's figures in the runs' order, a
// failed phase breaking it.
TEST(ReportRuns, HistoryPlotScript) {
  using namespace thruvex::report;
  std::vector<Input> inputs;
  std::vector<MeshRun> runs(3);
  const char* stamps[] = {"20261224T020000Z", "20261225T020000Z", "20261226T020000Z"};
  const char* rates[] = {"100.00", "200.00", "300.00"};
  // Three runs of two protocols make six inputs. The pairs point into this vector, so it must not
  // reallocate while it is filled; a further run or protocol needs a larger reserve.
  inputs.reserve(6);
  for (size_t i = 0; i < 3; ++i) {
    runs[i].name = stamps[i];
    runs[i].time = StampTime(stamps[i]);
    // The quote in the name tests the script's quoting: in gnuplot's single-quoted text a quote is
    // written twice, so the title ends in three of them.
    runs[i].mesh.hosts = {{"a'", ""}, {"b", ""}};
    for (const char* protocol : {"TCP", "UDP"}) {
      std::string output =
          ClientOutput(protocol, rates[i], "400.00", *protocol == 'U' ? "0" : "", *protocol == 'U' ? "0" : "");
      // The last TCP run loses its Tx figure and keeps its Rx, so only the link from a' to b gets
      // a gap.
      if (i == 2 && *protocol == 'T') output.replace(output.find("300.00 MByte/s Tx"), 17, "(failed) Tx");
      inputs.push_back(ReadOutput("x", output).input);
      MeshPair pair;
      pair.protocol = *protocol == 'T' ? Protocol::kTcp : Protocol::kUdp;
      pair.client = "a'";
      pair.server = "b";
      pair.file = "x";
      pair.input = &inputs.back();
      runs[i].mesh.pairs.push_back(pair);
    }
  }
  History h = BuildHistory({&runs[0], &runs[1], &runs[2]});
  // Two directions over two protocols.
  ASSERT_EQ(h.series.size(), 4u);
  PlotRequest request;
  request.unit = RateUnit::kByte;
  const std::optional<std::string> script = HistoryPlotScript(h, request);
  ASSERT_TRUE(script);
  // The figures are in MByte/s against seconds since 1970. In $link1 the failed third run leaves
  // an empty line, at which gnuplot breaks the line it draws; $link2, from the same outputs, has
  // all three points.
  for (const char* part : {"set multiplot layout 2,2", "set title 'TCP 8k from a'''\n", "set title 'TCP 8k from b'\n",
                           "set title 'UDP 8k from a'''\n", "set title 'UDP 8k from b'\n", "title 'to b'",
                           "title 'to a'''", "$link1 << EOD\n1798077600 100.000000\n1798164000 200.000000\n\nEOD\n",
                           "$link2 << EOD\n1798077600 400.000000\n1798164000 400.000000\n1798250400 400.000000\nEOD\n",
                           "$link3 << EOD\n1798077600 100.000000\n1798164000 200.000000\n1798250400 300.000000\nEOD\n"})
    EXPECT_NE(script->find(part), std::string::npos) << part << "\n" << *script;
  // UDP's loss on the right axis: a block per UDP link, TCP's charts without the axis.
  EXPECT_NE(script->find("$loss3 << EOD\n1798077600 0\n1798164000 0\n1798250400 0\nEOD\n"), std::string::npos)
      << *script;
  EXPECT_NE(script->find("$loss3 using 1:2 axes x1y2 with linespoints dashtype 2"), std::string::npos) << *script;
  // Two of the four charts are UDP and get the axis for the loss; the two TCP charts switch it
  // off, as settings carry over from one chart to the next.
  EXPECT_EQ(Count(*script, "set y2label 'loss (%)'\n"), 2u);
  EXPECT_EQ(Count(*script, "unset y2tics\n"), 2u);
  // Four blocks of rates and two of losses, the latter for UDP alone.
  EXPECT_EQ(Count(*script, " << EOD\n"), 6u);
  EXPECT_EQ(Count(*script, "\nplot "), 4u);
}

}  // namespace

namespace {

// One pair file holding two client runs of a to b, at 100 and at 200 MByte/s:
// the matrix, the metrics, the history and the gate all give the median of
// an even count as the lower figure, 100 MByte/s.
TEST(ReportRuns, TwoRunsOfALinkGiveOneFigureEverywhere) {
  Scratch scratch;
  const fs::path dir = scratch.path() / "runs";
  std::vector<PairSpec> pairs = Tcp();
  // Both Rx figures are 500.00, so only a to b has two values to choose from. A mean would give
  // 150, and the last run 200.
  pairs[0].output = ClientOutput("TCP", "100.00", "500.00") + ClientOutput("TCP", "200.00", "500.00");
  const fs::path base = MakeRun(dir, "20261224T020000Z", pairs);
  const fs::path next = MakeRun(dir, "20261225T020000Z", pairs);
  const json kFigure = 104860000;  // 100.00 MByte/s to the figure's five digits

  RunResult r = Report({"--matrix", "--json", next.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  json doc = ParsedJson(r);
  // The same expected value is held against each kind of output in turn, so a routine that picks
  // its median differently shows up here.
  EXPECT_EQ(doc["matrices"][0]["cells"][0][1]["bytes_per_second"], kFigure) << doc["matrices"][0].dump();

  const fs::path metrics = scratch.path() / "thruvex.prom";
  r = Report({"--matrix", "--openmetrics", metrics.string(), next.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The labels differ from the tables: the protocol is in lower case and the block size in bytes.
  EXPECT_NE(ReadFile(metrics).find("thruvex_link_throughput_bytes_per_second{source=\"a\",destination=\"b\",protocol="
                                   "\"tcp\",block_size=\"8192\"} 104860000\n"),
            std::string::npos)
      << ReadFile(metrics);

  r = Report({"--matrix", "--json", "--history", dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  doc = ParsedJson(r);
  bool found = false;
  for (const json& s : doc["series"]) {
    if (s["protocol"] != "TCP" || s["source"] != "a" || s["destination"] != "b") continue;
    found = true;
    // One point per dated run: the two client runs in a file are merged into one figure and do not
    // become points of their own.
    ASSERT_EQ(s["points"].size(), 2u);
    EXPECT_EQ(s["points"][0]["bytes_per_second"], kFigure);
    EXPECT_EQ(s["points"][1]["bytes_per_second"], kFigure);
  }
  // Without this the test would pass if the series were missing, since the loop would check
  // nothing.
  EXPECT_TRUE(found) << doc.dump();

  // Both sides hold the same outputs, so the ratio is 1 and the gate passes; what matters is the
  // median reported for each side.
  r = Report({"--matrix", "--json", "--fail-below", "0.9", "--base", base.string(), "--new", next.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json row = LinkRow(ParsedJson(r), "a", "b");
  EXPECT_EQ(row["base"]["median_bytes_per_second"], kFigure);
  EXPECT_EQ(row["new"]["median_bytes_per_second"], kFigure);
}

}  // namespace

namespace {

// Every JSON document says what it is, and the version of its own kind.
TEST(ReportRuns, EveryDocumentSaysItsKind) {
  Scratch scratch;
  const fs::path dir = scratch.path() / "runs";
  const fs::path base = MakeRun(dir, "20261224T020000Z", Tcp());
  const fs::path next = MakeRun(dir, "20261225T020000Z", Tcp());
  const std::string log = scratch.Write("log.txt", ClientOutput("TCP", "100.00", "200.00")).string();
  const struct {
    std::vector<std::string> args;
    const char* kind;
    // Each kind counts its versions by itself, so a change to one document's form moves only its
    // own number here.
    int version;
  } cases[] = {
      {{"--json", log}, "results", 2},
      {{"--json", "--compare", log, log}, "comparison", 2},
      {{"--matrix", "--json", next.string()}, "link_matrices", 4},
      {{"--matrix", "--by-client", "--json", next.string()}, "client_matrices", 3},
      {{"--matrix", "--json", "--history", dir.string()}, "history", 2},
      {{"--matrix", "--json", "--base", base.string(), "--new", next.string()}, "mesh_comparison", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const RunResult r = Report(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The parsed object keeps its keys sorted and not as written, so the check that the kind comes
    // first has to look at the raw output.
    const json doc = ParsedJson(r);
    ASSERT_TRUE(doc.is_object());
    // It opens with its kind.
    EXPECT_EQ(r.out.substr(r.out.find('"'), 7), "\"kind\":") << r.out.substr(0, 80);
    EXPECT_EQ(doc["kind"], c.kind);
    EXPECT_EQ(doc["schema_version"], c.version);
    EXPECT_EQ(doc["tool"], "thruvex-report");
  }
}

}  // namespace
