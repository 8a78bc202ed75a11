// thruvex-report --matrix: pair names and mesh.json as read, the matrices of
// the committed fleet (three pairs measured, the three of an unreachable host
// missing) cell by cell, the orientation of Tx and Rx, a full mesh of four
// hosts, the text, CSV and JSON shapes, inputs that are refused, and the
// heatmaps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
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
using nlohmann::json;
using thruvex::report::PairName;
using thruvex::report::ParseMesh;
using thruvex::report::ParsePairName;
using thruvex::report::Protocol;
using tvtest::RunCommand;
using tvtest::RunResult;

// Used directly only where a test has to set the process's surroundings through sh or env (PATH,
// umask, file size limit); the other runs go through Report.
const std::string kBinary = REPORT_BINARY;
const std::string kMesh = FixturePath("mesh");

using tvtest::Scratch;

// A copy of a fixture in the scratch folder under the name of a pair.
std::string Copy(const Scratch& scratch, const std::string& fixture, const std::string& name) {
  // copy_file throws when the target exists, so a test must give each copy in one scratch folder
  // its own name.
  fs::copy_file(FixturePath(fixture), scratch.path() / name);
  // The full path comes back as a string, so a call to Copy can stand directly in an argument list
  // for the tool.
  return (scratch.path() / name).string();
}

// Runs the tool with --matrix --json ahead of `args` and parses what it printed. The checks are
// EXPECT because ASSERT cannot return from a function with a value, so a failed run still goes on
// to the parse below.
json MatrixJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"--matrix", "--json"});
  const RunResult r = Report(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // With exceptions turned off, bad JSON gives a discarded value instead of a throw. Callers that
  // index into the result check is_discarded() first.
  return json::parse(r.out, nullptr, false);
}

// Counts the measured cells over all matrices from the cells themselves, which makes it a
// cross-check on the "filled" number that the tool writes. Each comparison adds 0 or 1.
int Filled(const json& doc) {
  int filled = 0;
  for (const json& m : doc["matrices"]) {
    for (const json& row : m["cells"]) {
      for (const json& cell : row) filled += cell["status"] == "measured";
    }
  }
  return filled;
}

// Calls ParsePairName directly, without files. A good name is split at its two '_' after any
// folder part is dropped, so dots and hyphens may stand in a host's name; refusals are compared
// word for word.
TEST(ReportMatrix, PairNames) {
  struct Case {
    std::string name;
    std::string client, server;
    Protocol protocol;
    std::string error;  // empty: read
  };
  // 'gamma_1_alpha_tcp.txt' is refused because it could be gamma_1 and alpha or gamma and 1_alpha.
  // The protocol is matched in lower case only, so TCP gets its own message rather than the one
  // about the shape of the name.
  const std::vector<Case> cases = {
      {"alpha_beta_tcp.txt", "alpha", "beta", Protocol::kTcp, ""},
      {"results/rack-1.a.example_10.0.0.2_udp.txt", "rack-1.a.example", "10.0.0.2", Protocol::kUdp, ""},
      {"gamma_1_alpha_tcp.txt", "", "", Protocol::kUnknown,
       "'gamma_1_alpha_tcp.txt' holds more than two '_': without mesh.json the client's and the server's names cannot "
       "be told apart (give the folder with its mesh.json)"},
      {"alpha_beta.txt", "", "", Protocol::kUnknown,
       "'alpha_beta.txt' is not named SRC_DST_PROTO.txt (the client's host, the server's and tcp or udp)"},
      {"alpha_beta_tcp.log", "", "", Protocol::kUnknown,
       "'alpha_beta_tcp.log' is not named SRC_DST_PROTO.txt (the client's host, the server's and tcp or udp)"},
      {"_beta_tcp.txt", "", "", Protocol::kUnknown,
       "'_beta_tcp.txt' is not named SRC_DST_PROTO.txt (the client's host, the server's and tcp or udp)"},
      {"alpha_beta_TCP.txt", "", "", Protocol::kUnknown,
       "'alpha_beta_TCP.txt': the protocol 'TCP' is neither tcp nor udp"},
      {"alpha_alpha_udp.txt", "", "", Protocol::kUnknown, "'alpha_alpha_udp.txt': client and server are one host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const PairName name = ParsePairName(c.name, error);
    EXPECT_EQ(error, c.error);
    // For a refused name only the message counts. The empty hosts and kUnknown in those rows of
    // the table are fillers and are never compared.
    if (!c.error.empty()) continue;
    EXPECT_EQ(name.client, c.client);
    EXPECT_EQ(name.server, c.server);
    EXPECT_EQ(name.protocol, c.protocol);
  }
}

// Feeds ParseMesh strings, so nothing here touches a disk: a file name that leads out of the
// folder must be refused by its text alone. Each case breaks one rule and expects the exact
// message.
TEST(ReportMatrix, MeshRecordsThatAreRefused) {
  const std::string host = R"({"name": "a"}, {"name": "b"})";
  // Wraps pair records in an otherwise valid mesh of hosts a and b, so that a refusal can only
  // come from the pairs.
  const auto mesh = [&](const std::string& pairs) {
    return R"({"hosts": [)" + host + R"(], "pairs": [)" + pairs + "]}";
  };
  // Left open after the comma on purpose: each case appends its last members and the closing
  // brace. A case that needs another protocol or other hosts writes out its whole record.
  const std::string pair = R"({"protocol": "tcp", "client": "a", "server": "b", )";
  // In these raw strings \n is JSON's own escape, so the host's name holds a real newline only
  // after parsing. 1798164184 is the very second that the message shows as text, yet it is refused
  // because times must be strings; 2026-02-30 has the right form but is no day of the calendar.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, 2", "not JSON"},
      {"[]", "not a JSON object"},
      {R"({"pairs": []})", "no list of \"hosts\""},
      {R"({"hosts": [{"name": ""}], "pairs": []})", "a host without a name"},
      {R"({"hosts": [{"name": "a\nb"}], "pairs": []})", "a host name holds a control character"},
      {R"({"hosts": [{"name": "a"}, {"name": "a"}], "pairs": []})", "host a is listed twice"},
      {mesh(pair + R"("file": "../a_b_tcp.txt"})"),
       "pair a to b (tcp): the file is not a plain file name in the folder"},
      {mesh(pair + R"("file": "/etc/passwd"})"), "pair a to b (tcp): the file is not a plain file name in the folder"},
      {mesh(pair + R"("file": 3})"), "pair a to b (tcp): \"file\" or \"missing\" is not a string"},
      {mesh(R"({"protocol": "sctp", "client": "a", "server": "b"})"),
       "pair a to b (sctp): the protocol is neither tcp nor udp"},
      {mesh(R"({"protocol": "tcp", "client": "a", "server": "a"})"),
       "pair a to a (tcp): client and server are one host"},
      {mesh(R"({"protocol": "tcp", "client": "a"})"), "a pair without its protocol, client and server"},
      {mesh(pair + R"("file": null}, )" + pair + R"("file": null})"), "pair a to b (tcp) is listed twice"},
      {R"({"hosts": [], "pairs": [], "started": "2026-12-25 02:03:04"})",
       "\"started\" is not a UTC time like 2026-12-25T02:03:04Z"},
      {R"({"hosts": [], "pairs": [], "ended": 1798164184})", "\"ended\" is not a UTC time like 2026-12-25T02:03:04Z"},
      {mesh(pair + R"("file": null, "started": "2026-02-30T00:00:00Z"})"),
       "pair a to b (tcp): \"started\" is not a UTC time like 2026-12-25T02:03:04Z"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseMesh(text).error, error);
  }
  // The pair the other way round is another cell; errors may be a list.
  const auto read = ParseMesh(mesh(pair + R"("file": "a_b_tcp.txt", "errors": ["x", "y"]}, )" +
                                   R"({"protocol": "tcp", "client": "b", "server": "a", "missing": "gone"})"));
  ASSERT_EQ(read.error, "");
  ASSERT_EQ(read.mesh.pairs.size(), 2u);
  // A list of errors is joined with "; " into one string, so the list x, y is held just as the
  // single string "x; y" would be.
  EXPECT_EQ(read.mesh.pairs[0].errors, "x; y");
  EXPECT_EQ(read.mesh.pairs[1].missing, "gone");
}

// The committed fleet by client, cell by cell: rows the client, columns the
// server.
TEST(ReportMatrix, TheFleetByClientCellByCell) {
  const json doc = MatrixJson({"--by-client", kMesh});
  ASSERT_FALSE(doc.is_discarded());
  // The matrices by client carry schema version 3 and the link matrix version 4
  // (TheFleetLinkByLink), so a change to one shape must not move the other's number.
  EXPECT_EQ(doc["schema_version"], 3);
  EXPECT_EQ(doc["source"], kMesh);
  // mesh.json's hosts in its order; delta, whose every pair failed, included.
  ASSERT_EQ(doc["hosts"].size(), 4u);
  EXPECT_EQ(doc["hosts"][3],
            (json{{"name", "delta"},
                  {"problem", "unreachable: ssh: connect to host 198.18.1.4 port 22: Connection refused"}}));
  ASSERT_EQ(doc["matrices"].size(), 2u);
  // References into `doc`, which has to stay alive and unchanged while they and the pointers in
  // the table below are used.
  const json& tx = doc["matrices"][0];
  const json& rx = doc["matrices"][1];
  EXPECT_EQ(tx["protocol"], "TCP");
  EXPECT_EQ(tx["label"], "8k");
  EXPECT_EQ(tx["block_size"], 8192);
  EXPECT_EQ(tx["direction"], "Tx");
  EXPECT_EQ(rx["direction"], "Rx");
  // Three measured pairs fill one cell each in the Tx matrix and one each in the Rx matrix. The
  // link matrix holds the same six figures in one table.
  EXPECT_EQ(tx["filled"], 3);
  EXPECT_EQ(rx["filled"], 3);

  const std::string unreachable = "unreachable: ssh: connect to host 198.18.1.4 port 22: Connection refused";
  struct Case {
    const json* matrix;
    size_t row, column;  // alpha, beta.lab, gamma_1, delta
    std::string status, figure, reason;
  };
  // "missing" and "not measured" differ by what mesh.json lists. alpha to delta is a listed pair
  // that gave no result, so its cell is missing and has a reason; delta to alpha is no pair of the
  // mesh, so that cell is not measured and has none.
  const std::vector<Case> cases = {
      // alpha_beta.lab_tcp.txt: "677.79 MByte/s Tx, 868.62 MByte/s Rx". Tx
      // is what alpha sent to beta.lab, Rx what beta.lab sent to alpha; both
      // in the client's row.
      {&tx, 0, 1, "measured", "677.79 MByte/s", ""},
      {&rx, 0, 1, "measured", "868.62 MByte/s", ""},
      {&tx, 1, 0, "not measured", "", ""},
      {&rx, 1, 0, "not measured", "", ""},
      {&tx, 1, 2, "measured", "734.53 MByte/s", ""},
      {&rx, 1, 2, "measured", "735.89 MByte/s", ""},
      {&tx, 2, 0, "measured", "686.42 MByte/s", ""},
      {&rx, 2, 0, "measured", "758.46 MByte/s", ""},
      {&tx, 0, 0, "self", "", ""},
      {&rx, 3, 3, "self", "", ""},
      // delta's pairs, with mesh.json's reasons.
      {&tx, 0, 3, "missing", "", "server delta: " + unreachable},
      {&rx, 0, 3, "missing", "", "server delta: " + unreachable},
      {&tx, 3, 1, "missing", "", "client delta: " + unreachable},
      {&tx, 2, 3, "missing", "", "server delta: " + unreachable},
      {&tx, 3, 0, "not measured", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((*c.matrix)["direction"].get<std::string>() + " " + std::to_string(c.row) + "," +
                 std::to_string(c.column));
    const json& cell = (*c.matrix)["cells"][c.row][c.column];
    EXPECT_EQ(cell["client"], doc["hosts"][c.row]["name"]);
    EXPECT_EQ(cell["server"], doc["hosts"][c.column]["name"]);
    EXPECT_EQ(cell["status"], c.status);
    // An empty string in the table stands for JSON null: a cell without a figure or reason must
    // hold null, not "".
    EXPECT_EQ(cell["figure"], c.figure.empty() ? json(nullptr) : json(c.figure));
    EXPECT_EQ(cell["reason"], c.reason.empty() ? json(nullptr) : json(c.reason));
  }
  // The whole object is compared, so a field added, dropped or renamed fails here. Bits are not
  // eight times the rounded bytes: 677.79 * 2^20 * 8 is about 5685714616, to five digits
  // 5685700000, while 8 * 710710000 would be 5685680000.
  EXPECT_EQ(tx["cells"][0][1], (json{{"client", "alpha"},
                                     {"server", "beta.lab"},
                                     {"status", "measured"},
                                     {"figure", "677.79 MByte/s"},
                                     {"bytes_per_second", 710710000},  // 677.79 * 2^20 to five digits
                                     {"bits_per_second", 5685700000},
                                     {"loss_percent", nullptr},
                                     {"file", "alpha_beta.lab_tcp.txt"},
                                     {"reason", nullptr},
                                     {"limited_by", nullptr},
                                     {"bound_bits_per_second", nullptr},
                                     {"round_trip_ms", nullptr},
                                     {"idle_seconds", nullptr},
                                     {"host_drops", nullptr},
                                     {"network_drops", nullptr},
                                     {"note", nullptr},
                                     {"errors", nullptr}}));
}

TEST(ReportMatrix, TheFleetByClientAsText) {
  const RunResult r = Report({"--matrix", "--by-client", kMesh});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string unreachable = "unreachable: ssh: connect to host 198.18.1.4 port 22: Connection refused";
  // The figures turn from MByte/s in powers of 1024 into decimal Gbit/s: 677.79 * 1048576 * 8 /
  // 10^9 is 5.686. The failed pairs are explained under both matrices, and the host behind them
  // once more at the end.
  const std::string expected =
      "TCP 8k Tx (Gbit/s): data sent from the row's host to the column's, as the row's client measured it\n"
      "client \\ server  alpha  beta.lab  gamma_1  delta\n"
      "alpha                .     5.686        .      -\n"
      "beta.lab             .         .    6.162      .\n"
      "gamma_1          5.758         .        .      -\n"
      "delta                .         -        .      .\n"
      "Notes (client to server):\n"
      "  alpha to delta: missing: server delta: " +
      unreachable +
      "\n"
      "  gamma_1 to delta: missing: server delta: " +
      unreachable +
      "\n"
      "  delta to beta.lab: missing: client delta: " +
      unreachable +
      "\n"
      "\n"
      "TCP 8k Rx (Gbit/s): data sent from the column's host to the row's, as the row's client measured it\n"
      "client \\ server  alpha  beta.lab  gamma_1  delta\n"
      "alpha                .     7.287        .      -\n"
      "beta.lab             .         .    6.173      .\n"
      "gamma_1          6.362         .        .      -\n"
      "delta                .         -        .      .\n"
      "Notes (client to server):\n"
      "  alpha to delta: missing: server delta: " +
      unreachable +
      "\n"
      "  gamma_1 to delta: missing: server delta: " +
      unreachable +
      "\n"
      "  delta to beta.lab: missing: client delta: " +
      unreachable +
      "\n"
      "\n"
      "Hosts that could not take part:\n"
      "  delta: " +
      unreachable +
      "\n"
      "\n"
      "-: missing, failed: no figure that counts, .: not measured (the host itself, or no client on the row's host "
      "ran against the column's)\n";
  EXPECT_EQ(r.out, expected);
  // In bytes: 677.79 MByte/s as printed, to four figures.
  const RunResult bytes = Report({"--matrix", "--by-client", "--unit", "byte", kMesh});
  EXPECT_NE(bytes.out.find("TCP 8k Tx (MByte/s)"), std::string::npos) << bytes.out;
  EXPECT_NE(bytes.out.find("alpha                .     677.8        .      -\n"), std::string::npos) << bytes.out;
}

// Rows run matrix by matrix, and inside a matrix client by client. A field without a value stays
// as an empty one between commas, so every row compared here has the header's 21 columns.
TEST(ReportMatrix, TheFleetByClientAsCsv) {
  const RunResult r = Report({"--matrix", "--by-client", "--csv", kMesh});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u + 2 * 12);  // the head, every cell off the diagonal of both matrices
  EXPECT_EQ(lines[0],
            "protocol,label,block_size,direction,client,server,status,figure,bytes_per_second,bits_per_second,"
            "loss_percent,file,reason,errors,limited_by,bound_bits_per_second,round_trip_ms,idle_seconds,host_drops,"
            "network_drops,note");
  EXPECT_EQ(
      lines[1],
      "TCP,8k,8192,Tx,alpha,beta.lab,measured,677.79 MByte/s,710710000,5685700000,,alpha_beta.lab_tcp.txt,,,,,,,,,");
  EXPECT_EQ(lines[2], "TCP,8k,8192,Tx,alpha,gamma_1,not measured,,,,,,,,,,,,,,");
  EXPECT_EQ(lines[3],
            "TCP,8k,8192,Tx,alpha,delta,missing,,,,,,server delta: unreachable: ssh: connect to host 198.18.1.4 port "
            "22: Connection refused,,,,,,,,");
  EXPECT_EQ(
      lines[13],
      "TCP,8k,8192,Rx,alpha,beta.lab,measured,868.62 MByte/s,910810000,7286500000,,alpha_beta.lab_tcp.txt,,,,,,,,,");
}

// The committed fleet as one link matrix: rows the sending host, columns the
// receiving one. alpha ran the client against beta.lab: alpha to beta.lab is
// alpha's Tx, beta.lab to alpha alpha's Rx. delta's three pairs are missing:
// six links.
TEST(ReportMatrix, TheFleetLinkByLink) {
  // Without --by-client a cell is a direction of traffic instead of a client and its server. One
  // pair fills two cells across the diagonal: the client's Tx at (client, server) and its Rx at
  // (server, client).
  const json doc = MatrixJson({kMesh});
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["schema_version"], 4);
  EXPECT_EQ(doc["started"], nullptr);  // mesh.json records no time
  EXPECT_EQ(doc["ended"], nullptr);
  const std::string unreachable = "unreachable: ssh: connect to host 198.18.1.4 port 22: Connection refused";
  // Four hosts make 4 * 3 / 2 = 6 pairs, each run once in one direction. Three of them involve
  // delta, yet the reasons name that host a single time and not once per pair.
  EXPECT_EQ(doc["summary"], (json{{"line", "mesh incomplete: 3 of 6 pairs missing"},
                                  {"pairs", 6},
                                  {"missing", 3},
                                  {"reasons", {"delta: " + unreachable}}}));
  ASSERT_EQ(doc["matrices"].size(), 1u);
  const json& m = doc["matrices"][0];
  EXPECT_EQ(m["protocol"], "TCP");
  EXPECT_EQ(m["label"], "8k");
  EXPECT_EQ(m["block_size"], 8192);
  EXPECT_EQ(m["sent"], "row to column");
  // Three measured pairs with two phases each; the other three pairs leave the remaining six links
  // missing.
  EXPECT_EQ(m["filled"], 6);
  struct Case {
    size_t row, column;  // alpha, beta.lab, gamma_1, delta
    std::string status, figure, client, server, phase, reason;
  };
  // For a Tx link the row is the client, for an Rx link the row is the server. A missing link
  // still names the client, server and phase that would have measured it, so delta to alpha reads
  // as alpha's Rx.
  const std::vector<Case> cases = {
      // alpha_beta.lab_tcp.txt: "677.79 MByte/s Tx, 868.62 MByte/s Rx".
      {0, 1, "measured", "677.79 MByte/s", "alpha", "beta.lab", "Tx", ""},
      {1, 0, "measured", "868.62 MByte/s", "alpha", "beta.lab", "Rx", ""},
      // beta.lab_gamma_1_tcp.txt: "734.53 MByte/s Tx, 735.89 MByte/s Rx".
      {1, 2, "measured", "734.53 MByte/s", "beta.lab", "gamma_1", "Tx", ""},
      {2, 1, "measured", "735.89 MByte/s", "beta.lab", "gamma_1", "Rx", ""},
      // gamma_1_alpha_tcp.txt: "686.42 MByte/s Tx, 758.46 MByte/s Rx".
      {2, 0, "measured", "686.42 MByte/s", "gamma_1", "alpha", "Tx", ""},
      {0, 2, "measured", "758.46 MByte/s", "gamma_1", "alpha", "Rx", ""},
      {0, 0, "self", "", "", "", "", ""},
      // A missing pair makes two links missing, each with its reason.
      {0, 3, "missing", "", "alpha", "delta", "Tx", "server delta: " + unreachable},
      {3, 0, "missing", "", "alpha", "delta", "Rx", "server delta: " + unreachable},
      {3, 1, "missing", "", "delta", "beta.lab", "Tx", "client delta: " + unreachable},
      {1, 3, "missing", "", "delta", "beta.lab", "Rx", "client delta: " + unreachable},
      {2, 3, "missing", "", "gamma_1", "delta", "Tx", "server delta: " + unreachable},
      {3, 2, "missing", "", "gamma_1", "delta", "Rx", "server delta: " + unreachable},
  };
  // Turns an empty table entry into JSON null, which is how the tool writes a field that has no
  // value.
  const auto text = [](const std::string& t) { return t.empty() ? json(nullptr) : json(t); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + " to " + std::to_string(c.column));
    const json& cell = m["cells"][c.row][c.column];
    EXPECT_EQ(cell["source"], doc["hosts"][c.row]["name"]);
    EXPECT_EQ(cell["destination"], doc["hosts"][c.column]["name"]);
    EXPECT_EQ(cell["status"], c.status);
    EXPECT_EQ(cell["figure"], text(c.figure));
    EXPECT_EQ(cell["client"], text(c.client));
    EXPECT_EQ(cell["server"], text(c.server));
    EXPECT_EQ(cell["phase"], text(c.phase));
    EXPECT_EQ(cell["reason"], text(c.reason));
    EXPECT_EQ(cell["measured_at"], nullptr);
  }
  // An Rx cell in full, field by field: its source is the server beta.lab while "client" stays
  // alpha, which ran the test. This is the place to extend when the link cell gains a field.
  EXPECT_EQ(m["cells"][1][0], (json{{"source", "beta.lab"},
                                    {"destination", "alpha"},
                                    {"status", "measured"},
                                    {"figure", "868.62 MByte/s"},
                                    {"bytes_per_second", 910810000},
                                    {"bits_per_second", 7286500000},
                                    {"loss_percent", nullptr},
                                    {"client", "alpha"},
                                    {"server", "beta.lab"},
                                    {"phase", "Rx"},
                                    {"measured_at", nullptr},
                                    {"file", "alpha_beta.lab_tcp.txt"},
                                    {"reason", nullptr},
                                    {"errors", nullptr},
                                    {"limited_by", nullptr},
                                    {"bound_bits_per_second", nullptr},
                                    {"round_trip_ms", nullptr},
                                    {"idle_seconds", nullptr},
                                    {"host_drops", nullptr},
                                    {"network_drops", nullptr},
                                    {"note", nullptr},
                                    {"comment", nullptr}}));
}

// The text: the summary first, with delta's reason once, then the matrix.
TEST(ReportMatrix, TheFleetAsText) {
  // The same four hosts as one table. beta.lab to alpha shows 7.287, the 868.62 MByte/s of alpha's
  // Rx, so a swap of rows and columns would show at once.
  const RunResult r = Report({"--matrix", kMesh});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "mesh incomplete: 3 of 6 pairs missing\n"
            "  delta: unreachable: ssh: connect to host 198.18.1.4 port 22: Connection refused\n"
            "\n"
            "TCP 8k (Gbit/s): data sent from the row's host to the column's\n"
            "sender \\ receiver  alpha  beta.lab  gamma_1  delta\n"
            "alpha                  .     5.686    6.362      -\n"
            "beta.lab           7.287         .    6.162      -\n"
            "gamma_1            5.758     6.173        .      -\n"
            "delta                  -         -        -      .\n"
            "\n"
            "Each link is measured by one pair: the sender's Tx when it ran the client, else the receiver's Rx\n"
            "(--csv and --json name which).\n"
            "-: missing, failed: no figure that counts, .: not measured (the host itself, or no pair of the two "
            "hosts ran)\n");
  // The row read back holds an Rx and a Tx figure, 868.62 as 868.6 and 734.53 as 734.5: both
  // phases pass through the same rounding to four figures.
  const RunResult bytes = Report({"--matrix", "--unit", "byte", kMesh});
  EXPECT_NE(bytes.out.find("TCP 8k (MByte/s)"), std::string::npos) << bytes.out;
  EXPECT_NE(bytes.out.find("beta.lab           868.6         .    734.5      -\n"), std::string::npos) << bytes.out;
}

TEST(ReportMatrix, TheFleetAsCsv) {
  const RunResult r = Report({"--matrix", "--csv", kMesh});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One matrix of 4 * 3 links, so half the rows of the --by-client CSV: Tx and Rx no longer have a
  // matrix each.
  ASSERT_EQ(lines.size(), 1u + 12);  // the head, every link
  EXPECT_EQ(lines[0],
            "protocol,label,block_size,source,destination,status,figure,bytes_per_second,bits_per_second,"
            "loss_percent,client,server,phase,measured_at,file,reason,errors,limited_by,bound_bits_per_second,"
            "round_trip_ms,idle_seconds,host_drops,network_drops,note,comment");
  EXPECT_EQ(lines[1],
            "TCP,8k,8192,alpha,beta.lab,measured,677.79 MByte/s,710710000,5685700000,,alpha,beta.lab,Tx,,"
            "alpha_beta.lab_tcp.txt,,,,,,,,,,");
  // The source is alpha but the client is gamma_1: alpha never ran a client against gamma_1, so
  // the figure is the Rx of gamma_1's run, found in gamma_1's file.
  EXPECT_EQ(lines[2],
            "TCP,8k,8192,alpha,gamma_1,measured,758.46 MByte/s,795300000,6362400000,,gamma_1,alpha,Rx,,"
            "gamma_1_alpha_tcp.txt,,,,,,,,,,");
  // Even without a figure the row names the pair and phase that should have filled it. Only the
  // figure, the rates and the file are left empty beside the reason.
  EXPECT_EQ(lines[3],
            "TCP,8k,8192,alpha,delta,missing,,,,,alpha,delta,Tx,,,server delta: unreachable: ssh: connect to host "
            "198.18.1.4 port 22: Connection refused,,,,,,,,,");
}

// Both pairs of two hosts ran (files given by hand): a link takes the
// sending client's Tx and says what the other pair measured; where the
// sender's Tx has no figure, the receiver's Rx fills the cell.
TEST(ReportMatrix, BothPairsOfTwoHosts) {
  Scratch scratch;
  // Writes one client run in the form the tool reads, for one block size. Two runs joined in a
  // file, 1k and 2k, make two matrices from the same pair.
  const auto run = [](const std::string& size, const std::string& tx, const std::string& rx) {
    return "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\nTCP connection established.\n"
           "Packet size  " +
           size + " bytes:  " + tx + " Tx,  " + rx + " Rx.\nDone.\n";
  };
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // MatrixJson starts the tool. At 2k the Tx of a has failed, which is the only gap in the two
  // files.
  std::ofstream(scratch.path() / "a_b_tcp.txt")
      << run("1k", "300.00 MByte/s", "100.00 MByte/s") + run("2k", "(failed)", "110.00 MByte/s");
  std::ofstream(scratch.path() / "b_a_tcp.txt")
      << run("1k", "200.00 MByte/s", "400.00 MByte/s") + run("2k", "210.00 MByte/s", "410.00 MByte/s");
  const json doc = MatrixJson({scratch.path().string()});
  ASSERT_FALSE(doc.is_discarded());
  ASSERT_EQ(doc["matrices"].size(), 2u);
  struct Case {
    size_t matrix, row, column;
    std::string figure, client, phase, comment;
  };
  // At 1k both ends measured a to b, 300 and 400; the sender's 300 is taken although it is the
  // lower one, and the comment quotes the other. At 2k a's Tx failed, so b's Rx of 410 fills the
  // cell, and without a second figure there is no comment.
  const std::vector<Case> cases = {
      {0, 0, 1, "300.00 MByte/s", "a", "Tx",
       "from a's Tx (a_b), the sending client's; b's Rx (b_a) measured 400.00 MByte/s"},
      {0, 1, 0, "200.00 MByte/s", "b", "Tx",
       "from b's Tx (b_a), the sending client's; a's Rx (a_b) measured 100.00 MByte/s"},
      {1, 0, 1, "410.00 MByte/s", "b", "Rx", ""},  // a's 2k Tx failed
      {1, 1, 0, "210.00 MByte/s", "b", "Tx",
       "from b's Tx (b_a), the sending client's; a's Rx (a_b) measured 110.00 MByte/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.matrix) + ": " + std::to_string(c.row) + " to " + std::to_string(c.column));
    const json& cell = doc["matrices"][c.matrix]["cells"][c.row][c.column];
    EXPECT_EQ(cell["status"], "measured");
    EXPECT_EQ(cell["figure"], c.figure);
    EXPECT_EQ(cell["client"], c.client);
    EXPECT_EQ(cell["phase"], c.phase);
    EXPECT_EQ(cell["comment"], c.comment.empty() ? json(nullptr) : json(c.comment));
  }
  // The text puts the same remark among its notes, headed by sender and receiver instead of client
  // and server.
  const RunResult text = Report({"--matrix", scratch.path().string()});
  EXPECT_NE(text.out.find("Notes (sender to receiver):\n  a to b: from a's Tx (a_b), the sending client's; b's Rx "
                          "(b_a) measured 400.00 MByte/s\n"),
            std::string::npos)
      << text.out;
}

// The times that mesh.json records reach the JSON, and only those: the
// mesh's start and end, each link's measured_at from its pair's start.
TEST(ReportMatrix, TimesWhereRecorded) {
  // Three hosts, three pairs and one case each: a pair with its start, a pair whose start is null,
  // and a missing pair that still has a start. The mesh's own start and end must not stand in for
  // a pair's.
  Scratch scratch;
  Copy(scratch, "mesh/alpha_beta.lab_tcp.txt", "a_b_tcp.txt");
  Copy(scratch, "mesh/gamma_1_alpha_tcp.txt", "c_a_tcp.txt");
  std::ofstream(scratch.path() / "mesh.json")
      << R"({"hosts": [{"name": "a"}, {"name": "b"}, {"name": "c"}], "block": "8k",
             "started": "2026-12-25T02:03:04Z", "ended": "2026-12-25T03:00:00Z",
             "pairs": [{"protocol": "tcp", "client": "a", "server": "b", "file": "a_b_tcp.txt",
                        "started": "2026-12-25T02:03:05Z"},
                       {"protocol": "tcp", "client": "c", "server": "a", "file": "c_a_tcp.txt", "started": null},
                       {"protocol": "tcp", "client": "b", "server": "c", "missing": "gone",
                        "started": "2026-12-25T02:10:00Z"}]})";
  const json doc = MatrixJson({scratch.path().string()});
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["started"], "2026-12-25T02:03:04Z");
  EXPECT_EQ(doc["ended"], "2026-12-25T03:00:00Z");
  // Indices follow the host list a, b, c. One pair's start goes to both of its links, since a
  // client's Tx and Rx belong to one run.
  const json& cells = doc["matrices"][0]["cells"];
  EXPECT_EQ(cells[0][1]["measured_at"], "2026-12-25T02:03:05Z");  // a to b: a_b's Tx
  EXPECT_EQ(cells[1][0]["measured_at"], "2026-12-25T02:03:05Z");  // b to a: a_b's Rx
  EXPECT_EQ(cells[2][0]["measured_at"], nullptr);                 // c_a: no time recorded
  EXPECT_EQ(cells[0][2]["measured_at"], nullptr);
  // A pair without a figure keeps its time, so the JSON can tell when the attempt was made.
  EXPECT_EQ(cells[1][2]["measured_at"], "2026-12-25T02:10:00Z");  // the missing pair's start
  EXPECT_EQ(cells[1][1]["measured_at"], nullptr);
  // A missing pair of hosts that took part is named once, with its reason.
  EXPECT_EQ(doc["summary"]["line"], "mesh incomplete: 1 of 3 pairs missing");
  // No host has a "problem" here, so the reason is tied to the pair and its protocol, unlike the
  // committed fleet, where it is tied to the host delta.
  EXPECT_EQ(doc["summary"]["reasons"], json::array({"b to c (TCP): gone"}));
  const RunResult text = Report({"--matrix", scratch.path().string()});
  EXPECT_TRUE(text.out.starts_with("mesh incomplete: 1 of 3 pairs missing\n  b to c (TCP): gone\n\n")) << text.out;
  // The summary has already given the reason for b to c, so the link text does not repeat it in a
  // Notes section.
  EXPECT_EQ(text.out.find("Notes"), std::string::npos) << text.out;
}

// Without mesh.json the files are all there is: the summary names the hosts
// they name and the pairs of those hosts that no file covers, and never
// calls the mesh complete.
TEST(ReportMatrix, FilesWithoutMeshJsonGiveNoVerdict) {
  // Each case is a set of copied fixtures and the exact line expected for them. With no mesh.json
  // the number of pairs comes from the host names alone: a, b and c give 3 per protocol, so 6 once
  // a TCP and a UDP file are both present, of which two files leave 4 open.
  const struct {
    std::vector<std::pair<std::string, std::string>> files;  // fixture, name
    std::string line;
  } cases[] = {
      {{{"mesh/alpha_beta.lab_tcp.txt", "a_b_tcp.txt"}, {"mesh/gamma_1_alpha_tcp.txt", "b_c_tcp.txt"}},
       "no mesh.json: 1 of 3 pairs of hosts a, b, c has no file: a and c"},
      // Either direction covers a pair of hosts.
      {{{"mesh/alpha_beta.lab_tcp.txt", "b_a_tcp.txt"}}, "no mesh.json: the 1 pair of hosts a, b has a file"},
      {{{"mesh/alpha_beta.lab_tcp.txt", "a_b_tcp.txt"},
        {"mesh/gamma_1_alpha_tcp.txt", "c_b_tcp.txt"},
        {"mesh/beta.lab_gamma_1_tcp.txt", "a_c_tcp.txt"}},
       "no mesh.json: each of the 3 pairs of hosts a, b, c has a file"},
      // Both protocols: each pair of hosts once per protocol.
      {{{"mesh/alpha_beta.lab_tcp.txt", "a_b_tcp.txt"}, {"udp-client.txt", "c_a_udp.txt"}},
       "no mesh.json: 4 of 6 pairs of hosts a, b, c have no file: a and c (TCP), b and c (TCP), a and b (UDP), b "
       "and c (UDP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Scratch scratch;
    std::vector<std::string> files;
    // Copy returns the full paths, which become the command line. The order in `files` is the
    // order of the table.
    for (const auto& [fixture, name] : c.files) files.push_back(Copy(scratch, fixture, name));
    const json doc = MatrixJson(files);
    ASSERT_FALSE(doc.is_discarded());
    EXPECT_EQ(doc["summary"]["line"], c.line);
    std::vector<std::string> args{"--matrix"};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult text = Report(args);
    EXPECT_TRUE(text.out.starts_with(c.line + "\n")) << text.out;
    // A folder of the same files without mesh.json reads alike.
    EXPECT_EQ(MatrixJson({scratch.path().string()})["summary"]["line"], c.line);
  }
}

TEST(ReportMatrix, UtcTimes) {
  // A fraction is accepted and dropped, so .250 gives the same second as none, but a bare dot is
  // refused. 2000 is a leap year and 2001 is not. Hour 24, an offset instead of Z, text after the
  // Z and times before 1970 all give no value rather than a corrected one.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-25T02:03:04Z", 1798164184},
      {"2000-02-29T23:59:59Z", 951868799},
      {"2026-12-25T02:03:04.250Z", 1798164184},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-25T24:00:00Z", std::nullopt},
      {"2026-12-25 02:03:04Z", std::nullopt},
      {"2026-12-25T02:03:04", std::nullopt},
      {"2026-12-25T02:03:04+01:00", std::nullopt},
      {"2026-12-25T02:03:04.Z", std::nullopt},
      {"2026-12-25T02:03:04Zx", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(thruvex::report::UtcSeconds(text), seconds);
  }
}

// Four hosts, every one of the 6 pairs measured once, one protocol and one
// block size: each pair fills two links, its client's Tx and its Rx.
TEST(ReportMatrix, AFullMeshOfFourHostsFillsTwelveCells) {
  Scratch scratch;
  // Each unordered pair of the four hosts appears once, in mixed directions, so Tx cells fall on
  // both sides of the diagonal. The list is not sorted, while the hosts in the result must be.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"host1", "host4"}, {"host2", "host3"},
                                                                  {"host3", "host1"}, {"host4", "host2"},
                                                                  {"host1", "host2"}, {"host3", "host4"}};
  // Three fixtures serve six pairs in turn through i % 3. All of them hold TCP at 8k, so
  // everything lands in a single matrix.
  const std::vector<std::string> fixtures = {"alpha_beta.lab_tcp.txt", "beta.lab_gamma_1_tcp.txt",
                                             "gamma_1_alpha_tcp.txt"};
  for (size_t i = 0; i < pairs.size(); ++i)
    Copy(scratch, "mesh/" + fixtures[i % 3], pairs[i].first + "_" + pairs[i].second + "_tcp.txt");
  const json doc = MatrixJson({scratch.path().string()});
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["hosts"], json::parse(R"([{"name": "host1", "problem": null}, {"name": "host2", "problem": null},
                                          {"name": "host3", "problem": null}, {"name": "host4", "problem": null}])"));
  ASSERT_EQ(doc["matrices"].size(), 1u);
  // 6 pairs with two links each fill the 4 * 3 = 12 cells off the diagonal. The count from the
  // cells and the tool's own "filled" are checked separately.
  EXPECT_EQ(Filled(doc), 12);
  EXPECT_EQ(doc["matrices"][0]["filled"], 12);
  // No mesh.json: what the files cover, no verdict on the mesh.
  EXPECT_EQ(doc["summary"]["line"], "no mesh.json: each of the 6 pairs of hosts host1, host2, host3, host4 has a file");
  const json& m = doc["matrices"][0];
  for (const auto& [client, server] : pairs) {
    // The last digit of a name is its place in the sorted host list: "host4" gives '4' - '1' = 3.
    // This holds only for names that end in a single digit from 1 up without gaps.
    const size_t r = client.back() - '1', c = server.back() - '1';
    SCOPED_TRACE(client + " " + server);
    EXPECT_EQ(m["cells"][r][c]["status"], "measured");
    EXPECT_EQ(m["cells"][r][c]["client"], client);
    EXPECT_EQ(m["cells"][r][c]["phase"], "Tx");
    EXPECT_EQ(m["cells"][c][r]["status"], "measured");
    EXPECT_EQ(m["cells"][c][r]["client"], client);
    EXPECT_EQ(m["cells"][c][r]["phase"], "Rx");
  }
  // The same files given one by one.
  std::vector<std::string> files;
  // directory_iterator gives the files in no fixed order, so this also shows that the result does
  // not hang on the order of the arguments.
  for (const auto& entry : fs::directory_iterator(scratch.path())) files.push_back(entry.path().string());
  EXPECT_EQ(Filled(MatrixJson(files)), 12);
}

// Files named on the command line: both protocols, every block size, UDP
// loss, a phase that failed, and Tx of a->b against Rx of b->a.
TEST(ReportMatrix, FilesOfBothProtocolsAndBothWays) {
  Scratch scratch;
  // The four copies form three pairs: a and b ran TCP both ways and UDP one way, b and c ran TCP
  // with a failed phase. The sizes of a protocol are the union over its files, which is why one
  // odd size in b_a's output adds a matrix for everyone.
  const json doc = MatrixJson(
      {Copy(scratch, "tcp-client.txt", "a_b_tcp.txt"), Copy(scratch, "udp-client.txt", "a_b_udp.txt"),
       Copy(scratch, "tcp-client-failed.txt", "b_c_tcp.txt"), Copy(scratch, "tcp-client-K-1500.txt", "b_a_tcp.txt")});
  ASSERT_FALSE(doc.is_discarded());
  // Files given one by one have no common folder, so there is no source to name.
  EXPECT_EQ(doc["source"], nullptr);
  EXPECT_EQ(doc["hosts"].size(), 3u);
  // TCP: 1k (the failed run's too), 1500, 2k ... 32k; UDP: six sizes.
  ASSERT_EQ(doc["matrices"].size(), 7u + 6);
  // Returns a copy of the matrix, or null when none matches; the fields read from null then differ
  // from the table and fail the case.
  const auto find = [&](const std::string& protocol, const std::string& label) {
    for (const json& m : doc["matrices"]) {
      if (m["protocol"] == protocol && m["label"] == label) return m;
    }
    return json();
  };
  struct Case {
    std::string protocol, label;
    size_t row, column;  // a, b, c
    std::string status, figure, client, phase, reason;
    json loss;
  };
  // A matrix exists for each size that some file holds, so b to c at 1500 is missing although
  // b_c's run itself went through. Phases stand alone: b's Rx failed at 1k, making c to b failed,
  // while b's Tx in the same line still fills b to c.
  const std::vector<Case> cases = {
      // a's Tx to b and b's Rx from a are the same link, a to b.
      {"TCP", "1k", 0, 1, "measured", "120.95 MByte/s", "a", "Tx", "", nullptr},
      {"TCP", "1500", 0, 1, "measured", "206485.60 KByte/s", "b", "Rx", "", nullptr},
      {"TCP", "1500", 1, 0, "measured", "231217.04 KByte/s", "b", "Tx", "", nullptr},
      {"TCP", "1500", 1, 2, "missing", "", "b", "Tx", "the output holds no 1500 line", nullptr},
      {"TCP", "1k", 1, 2, "measured", "111.98 MByte/s", "b", "Tx", "", nullptr},
      {"TCP", "1k", 2, 1, "failed", "", "b", "Rx", "the client printed (failed)", nullptr},
      {"TCP", "1k", 0, 2, "not measured", "", "", "", "", nullptr},
      // UDP: the loss of the link's own phase beside its rate.
      {"UDP", "4k", 0, 1, "measured", "269.74 MByte/s", "a", "Tx", "", 55},
      {"UDP", "4k", 1, 0, "measured", "266.40 MByte/s", "a", "Rx", "", 64},
  };
  const auto text = [](const std::string& t) { return t.empty() ? json(nullptr) : json(t); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.label + " " + std::to_string(c.row) + " to " + std::to_string(c.column));
    // Taken by value because find returns a temporary: a reference into it would dangle after this
    // line.
    const json cell = find(c.protocol, c.label)["cells"][c.row][c.column];
    EXPECT_EQ(cell["status"], c.status);
    EXPECT_EQ(cell["figure"], text(c.figure));
    EXPECT_EQ(cell["client"], text(c.client));
    EXPECT_EQ(cell["phase"], text(c.phase));
    EXPECT_EQ(cell["reason"], text(c.reason));
    // `loss` is a json value, so one comparison covers both the number for UDP and null for TCP.
    // The loss belongs to the link's own phase: 55 for a's Tx, 64 for its Rx.
    EXPECT_EQ(cell["loss_percent"], c.loss);
  }
  // The text: the loss beside each UDP rate, in the matrix's scale.
  const RunResult r = Report({"--matrix", (scratch.path() / "a_b_udp.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // 269.74 MByte/s is 2.263 Gbit/s. The loss widens the columns, and the dots of the diagonal move
  // to the right edge with them.
  EXPECT_NE(r.out.find("UDP 4k (Gbit/s, loss): data sent from the row's host to the column's\n"
                       "sender \\ receiver            a            b\n"
                       "a                            .  2.263 (55%)\n"
                       "b                  2.235 (64%)            .\n"),
            std::string::npos)
      << r.out;
  const RunResult csv = Report({"--matrix", "--csv", (scratch.path() / "a_b_udp.txt").string()});
  // The row of b to a still names a as the client and Rx as the phase, and the loss is a bare 64
  // without the percent sign.
  EXPECT_NE(csv.out.find("\nUDP,4k,4096,b,a,measured,266.40 MByte/s,279340000,2234700000,64,a,b,Rx,"),
            std::string::npos)
      << csv.out;
}

// mesh.json's errors of a pair that measured: beside the figure, in every
// shape; its own pairs only, whatever else lies in the folder.
TEST(ReportMatrix, ErrorsBesideAFigure) {
  Scratch scratch;
  // 'a_1_b_tcp.txt' could not be split by its name alone. It is read because mesh.json gives the
  // client and server for the file, so host names with '_' need that record.
  Copy(scratch, "mesh/alpha_beta.lab_tcp.txt", "a_1_b_tcp.txt");
  Copy(scratch, "tcp-server.txt", "stale_c_tcp.txt");  // not in mesh.json: not read
  std::ofstream(scratch.path() / "mesh.json") << R"({"hosts": [{"name": "a_1"}, {"name": "b"}], "block": "8k",
      "pairs": [{"protocol": "tcp", "client": "a_1", "server": "b", "file": "a_1_b_tcp.txt",
                 "errors": "recv(): Connection reset by peer"}]})";
  const json doc = MatrixJson({scratch.path().string()});
  ASSERT_FALSE(doc.is_discarded());
  // Two hosts and not four: the stale file would have added its own two if the folder were
  // searched in spite of mesh.json.
  EXPECT_EQ(doc["hosts"].size(), 2u);
  const json& cell = doc["matrices"][0]["cells"][0][1];
  EXPECT_EQ(cell["status"], "measured");
  EXPECT_EQ(cell["figure"], "677.79 MByte/s");
  // Errors do not undo a measurement: the cell stays measured and keeps its figure, with the
  // errors in a field of their own, apart from "reason".
  EXPECT_EQ(cell["errors"], "recv(): Connection reset by peer");
  const RunResult text = Report({"--matrix", scratch.path().string()});
  EXPECT_NE(text.out.find("Notes (sender to receiver):\n  a_1 to b: errors: recv(): Connection reset by peer\n"),
            std::string::npos)
      << text.out;
}

TEST(ReportMatrix, InputsThatAreRefused) {
  Scratch scratch;
  // Each folder set up here has one thing wrong with it, so that each message has one possible
  // cause. This one holds a good output under a name that cannot be split without mesh.json.
  const fs::path folder = scratch.path() / "fleet";
  fs::create_directory(folder);
  const std::string tcp = FixturePath("tcp-client.txt");
  fs::copy_file(FixturePath("mesh/gamma_1_alpha_tcp.txt"), folder / "gamma_1_alpha_tcp.txt");
  const fs::path empty = scratch.path() / "empty";
  fs::create_directory(empty);
  const fs::path bad_mesh = scratch.path() / "bad";
  fs::create_directory(bad_mesh);
  // Valid JSON that names a file which is not in the folder.
  std::ofstream(bad_mesh / "mesh.json") << R"({"hosts": [], "pairs": [{"protocol": "tcp", "client": "a", "server": "b",
                                               "file": "a_b_tcp.txt"}]})";
  // A folder's files are only read when they are regular files inside it,
  // and opening them never blocks.
  const fs::path fifo = scratch.path() / "fifo";
  fs::create_directory(fifo);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A tool that
  // opened it without looking first would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((fifo / "a_b_tcp.txt").c_str(), 0600), 0);
  const fs::path outward = scratch.path() / "outward";
  fs::create_directory(outward);
  // The link's target is a good client output, so the refusal can only be due to where the link
  // leads.
  fs::create_symlink(FixturePath("tcp-client.txt"), outward / "a_b_tcp.txt");
  const fs::path outward_mesh = scratch.path() / "outward-mesh";
  fs::create_directory(outward_mesh);
  // The record itself is held to the same rule as the outputs: the target is the committed
  // mesh.json, valid in its own place.
  fs::create_symlink(kMesh + "/mesh.json", outward_mesh / "mesh.json");
  const fs::path huge = scratch.path() / "huge";
  fs::create_directory(huge);
  std::ofstream(huge / "mesh.json") << "{}";
  // 64 << 20 is 67108864 bytes, so this is one byte over the limit. The size has to be judged
  // before the content, since "{}" followed by zero bytes would give a JSON error instead.
  fs::resize_file(huge / "mesh.json", (64 << 20) + 1);  // sparse: nothing written
  const fs::path fifo_pair = scratch.path() / "fifo-pair";
  fs::create_directory(fifo_pair);
  // The same FIFO check, but reached through a name in mesh.json rather than through a search of
  // the folder.
  ASSERT_EQ(mkfifo((fifo_pair / "a_b_tcp.txt").c_str(), 0600), 0);
  std::ofstream(fifo_pair / "mesh.json")
      << R"({"hosts": [], "pairs": [{"protocol": "tcp", "client": "a", "server": "b", "file": "a_b_tcp.txt"}]})";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Only mistakes in the command line end with this hint. Complaints about a file or its content
  // stop after the message, as the table shows.
  const std::string usage = "\nTry 'thruvex-report --help' for more information.\n";
  // Building the table also creates files: the Copy calls put a_b, c_d and e_f into the scratch
  // folder before the first case runs. e_f_tcp.txt is used again after the loop.
  const std::vector<Case> cases = {
      {{"--matrix"}, "thruvex-report: --matrix needs a folder of results or files named SRC_DST_PROTO.txt" + usage},
      {{"--matrix", "--compare", "a", "b"},
       "thruvex-report: --matrix does not compare: leave out --compare, --base, --new and --fail-below" + usage},
      {{"--matrix", "-"}, "thruvex-report: --matrix reads files named SRC_DST_PROTO.txt, not standard input" + usage},
      {{"--matrix", tcp},
       "thruvex-report: 'tcp-client.txt' is not named SRC_DST_PROTO.txt (the client's host, the server's and tcp or "
       "udp)\n"},
      // Without mesh.json a name with '_' in a host's name cannot be split.
      {{"--matrix", folder.string()},
       "thruvex-report: 'gamma_1_alpha_tcp.txt' holds more than two '_': without mesh.json the client's and the "
       "server's names cannot be told apart (give the folder with its mesh.json)\n"},
      {{"--matrix", empty.string()},
       "thruvex-report: " + empty.string() + ": neither mesh.json nor a file named SRC_DST_PROTO.txt\n"},
      {{"--matrix", bad_mesh.string()},
       "thruvex-report: " + bad_mesh.string() + "/a_b_tcp.txt: No such file or directory\n"},
      {{"--matrix", fifo.string()},
       "thruvex-report: " + fifo.string() + "/a_b_tcp.txt: not a regular file: not read\n"},
      {{"--matrix", fifo_pair.string()},
       "thruvex-report: " + fifo_pair.string() + "/a_b_tcp.txt: not a regular file: not read\n"},
      {{"--matrix", outward.string()},
       "thruvex-report: " + outward.string() + "/a_b_tcp.txt: a symlink that leads out of the folder: not read\n"},
      {{"--matrix", outward_mesh.string()},
       "thruvex-report: " + outward_mesh.string() + "/mesh.json: a symlink that leads out of the folder: not read\n"},
      {{"--matrix", huge.string()}, "thruvex-report: " + huge.string() + "/mesh.json: larger than 64 MiB: not read\n"},
      {{"--matrix", Copy(scratch, "udp-client.txt", "a_b_tcp.txt")},
       "thruvex-report: " + (scratch.path() / "a_b_tcp.txt").string() + ": the output is UDP, the pair TCP\n"},
      {{"--matrix", Copy(scratch, "tcp-server.txt", "c_d_tcp.txt")},
       "thruvex-report: " + (scratch.path() / "c_d_tcp.txt").string() +
           ": a server's output; a pair's cells are what its client printed\n"},
      {{"--matrix", tcp, folder.string()},
       "thruvex-report: 'tcp-client.txt' is not named SRC_DST_PROTO.txt (the client's host, the server's and tcp or "
       "udp)\n"},
      {{"--matrix", Copy(scratch, "tcp-client.txt", "e_f_tcp.txt"), folder.string()},
       "thruvex-report: --matrix takes one folder, or files: '" + folder.string() + "' is a folder" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = Report(c.args);
    // A refusal is all or nothing: status 2, one message on standard error and nothing on standard
    // output, so a script never receives half a matrix.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Two outputs of one pair, from two folders.
  const fs::path other = scratch.path() / "other";
  fs::create_directory(other);
  fs::copy_file(FixturePath("tcp-client.txt"), other / "e_f_tcp.txt");
  // The first path is the copy made in the table above. Both files have the same name, and the
  // message blames the one given second.
  const RunResult twice =
      Report({"--matrix", (scratch.path() / "e_f_tcp.txt").string(), (other / "e_f_tcp.txt").string()});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err,
            "thruvex-report: " + (other / "e_f_tcp.txt").string() + ": a second output of client e against server f\n");
}

// Several runs of one pair in its file: the cell is the median run's, the
// lower of an even count, whatever the order of the runs.
TEST(ReportMatrix, SeveralRunsOfAPairGiveTheMedianCell) {
  Scratch scratch;
  // Only the Tx figure varies; the fixed Rx keeps every run readable, the one with a failed Tx
  // included.
  const auto run = [](const std::string& tx) {
    return "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\nTCP connection established.\n"
           "Packet size  1k bytes:  " +
           tx + " Tx,  100.00 MByte/s Rx.\nDone.\n";
  };
  // The failed run does not count, which leaves three figures here: 100, 200, 300 with 200 in the
  // middle. The second file has four, where the lower of the two middle ones is taken: 200, not
  // 300 and not their mean of 250.
  std::ofstream(scratch.path() / "a_b_tcp.txt")
      << run("300.00 MByte/s") + run("100.00 MByte/s") + run("(failed)") + run("200.00 MByte/s");
  std::ofstream(scratch.path() / "c_d_tcp.txt")
      << run("400.00 MByte/s") + run("100.00 MByte/s") + run("300.00 MByte/s") + run("200.00 MByte/s");
  const json doc = MatrixJson({scratch.path().string()});
  ASSERT_FALSE(doc.is_discarded());
  const json& tx = doc["matrices"][0];
  EXPECT_EQ(tx["cells"][0][1]["figure"], "200.00 MByte/s");  // a to b: of 100, 200, 300
  // Sorted hosts a, b, c, d put c to d at row 2, column 3. The link a to d has no pair and plays
  // no part.
  EXPECT_EQ(tx["cells"][2][3]["figure"], "200.00 MByte/s");  // c to d: of 100, 200, 300, 400
}

// mesh.json as jq -c writes it: one line, however long.
TEST(ReportMatrix, AMeshJsonOfOneLongLine) {
  Scratch scratch;
  Copy(scratch, "mesh/alpha_beta.lab_tcp.txt", "alpha_beta_tcp.txt");
  std::string hosts = R"({"name": "alpha"}, {"name": "beta"})";
  // The 200 extra hosts serve only to lengthen the line, each by a problem text of 1000 letters.
  // No pair names them, so alpha and beta stay the only hosts with a figure.
  for (int i = 0; i < 200; ++i)
    hosts += R"(, {"name": "host)" + std::to_string(i) + R"(", "problem": ")" + std::string(1000, 'x') + "\"}";
  const std::string mesh = R"({"block": "8k", "hosts": [)" + hosts +
                           R"(], "pairs": [{"protocol": "tcp", "client": "alpha", "server": "beta", )"
                           R"("file": "alpha_beta_tcp.txt"}]})";
  // Makes sure that the line is as long as the test means it to be, should the text above ever be
  // shortened.
  ASSERT_GT(mesh.size(), 200000u);
  std::ofstream(scratch.path() / "mesh.json") << mesh;
  const RunResult r = Report({"--matrix", "--csv", scratch.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nTCP,8k,8192,alpha,beta,measured,677.79 MByte/s,"), std::string::npos);
  // 202 hosts give 202 * 201 = 40602 ordered pairs, each a row whether measured or not, and the
  // head is one more line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 202 * 201);
}

// Text from the fleet (mesh.json's problem, missing and errors, a client's
// reports) reaches text and CSV with its control characters as visible
// escapes; JSON escapes them its own way. A symlink inside the folder is read.
TEST(ReportMatrix, ControlCharactersFromTheFleet) {
  Scratch scratch;
  // The literal is split before "2J" because a hex escape takes every hex digit that follows:
  // "\x9b2" would be read as one number too large for a char. The bytes c2 9b are U+009B in UTF-8.
  std::ofstream(scratch.path() / "a_b_tcp.dat") << "connect(): Connection \x1b[31mrefused\xc2\x9b"
                                                   "2J\n\nTHRUVEX - Network Throughput Benchmark, Version 1.33\n";
  // The target is relative and lies in the same folder, so the link is followed. Its .dat name is
  // not that of a pair; only the link's name is listed in mesh.json.
  fs::create_symlink("a_b_tcp.dat", scratch.path() / "a_b_tcp.txt");
  Copy(scratch, "mesh/alpha_beta.lab_tcp.txt", "a_c_tcp.txt");
  std::ofstream(scratch.path() / "mesh.json")
      << R"({"block": "8k", "hosts": [{"name": "a"}, {"name": "b"}, {"name": "c"},)"
         R"( {"name": "d\u009b", "problem": "down\u001b]0;owned\u0007\u0085"}], "pairs": [)"
         R"({"protocol": "tcp", "client": "a", "server": "b", "file": "a_b_tcp.txt"},)"
         R"({"protocol": "tcp", "client": "a", "server": "c", "file": "a_c_tcp.txt", "errors": "recv(): \u001b[2J"},)"
         R"({"protocol": "tcp", "client": "b", "server": "c", "missing": "gone\u001b[1m"}]})";
  // The second round passes --matrix twice, which changes nothing and so gives the default text.
  // Both shapes are checked by the same code below.
  for (const char* shape : {"--csv", "--matrix"}) {
    SCOPED_TRACE(shape);
    const RunResult r = Report({"--matrix", shape, scratch.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < r.out.size(); ++i) {
      // char may be signed; without the cast each byte from 0x80 up would be negative and fail the
      // test for 0x20.
      const auto c = static_cast<unsigned char>(r.out[i]);
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "byte " << i << " of\n" << r.out;
      // The control characters U+0080 to U+009F are c2 80 to c2 9f in UTF-8. A c2 byte followed by
      // something above 9f, such as the c2 b5 of a micro sign, is ordinary text and may pass.
      if (c == 0xC2 && i + 1 < r.out.size()) {
        EXPECT_GT(static_cast<unsigned char>(r.out[i + 1]), 0x9F) << r.out;
      }
    }
    for (const char* shown : {"the client's run failed: connect(): Connection \\x1b[31mrefused\\u009b2J",
                              "recv(): \\x1b[2J", "gone\\x1b[1m", "d\\u009b"})
      EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    // The hosts that could not take part are listed in the text.
    if (std::string(shape) == "--matrix") {
      EXPECT_NE(r.out.find("d\\u009b: down\\x1b]0;owned\\x07\\u0085"), std::string::npos) << r.out;
    }
  }
  // The cell of the refused client is a failed one, with the client's report.
  const json doc = MatrixJson({scratch.path().string()});
  EXPECT_EQ(doc["matrices"][0]["cells"][0][1]["status"], "failed");
  // After parsing, the JSON string holds the original bytes again: escaping belongs to the output
  // shape, and the data itself is not changed.
  EXPECT_EQ(doc["matrices"][0]["cells"][0][1]["reason"],
            "the client's run failed: connect(): Connection \x1b[31mrefused\xc2\x9b"
            "2J");
  // A refusal that quotes a host's name escapes it too.
  std::ofstream(scratch.path() / "mesh.json")
      << R"({"hosts": [{"name": "d\u009b"}, {"name": "d\u009b"}], "pairs": []})";
  // mesh.json has been rewritten so that one name with U+009B stands twice. The message goes to
  // standard error, which needs the same escapes as the tables.
  const RunResult twice = Report({"--matrix", scratch.path().string()});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err,
            "thruvex-report: " + (scratch.path() / "mesh.json").string() + ": host d\\u009b is listed twice\n");
}

TEST(ReportMatrix, Heatmaps) {
  // The plots are drawn by running gnuplot, so even the checks for refused plots are left out when
  // it is not installed.
  if (!HaveProgram("gnuplot")) GTEST_SKIP() << "gnuplot is not installed";
  Scratch scratch;
  const fs::path svg = scratch.path() / "mesh.svg";
  RunResult r = Report({"--matrix", "--plot", svg.string(), kMesh});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // --plot alone writes no data
  // Kept for later: the two failing runs further down name the same file, and the first of them is
  // followed by a comparison with these bytes.
  const std::string picture = ReadFile(svg);
  EXPECT_NE(picture.find("<title>thruvex matrix: mesh</title>"), std::string::npos);
  for (const char* text :
       {"TCP 8k: row sends to column", ">5.686<", ">7.287<", ">6.362<", ">gamma_1<", ">delta<", ">Gbit/s<"})
    EXPECT_NE(picture.find(text), std::string::npos) << text;
  // A PNG, and the plot's checks: a folder that is not there, no gnuplot.
  const fs::path png = scratch.path() / "mesh.png";
  r = Report({"--matrix", "--json", "--plot", png.string(), kMesh});
  ASSERT_EQ(r.status, 0) << r.err;
  // A PNG file starts with the byte 0x89 and then the letters PNG, hence the substring from index
  // 1.
  EXPECT_EQ(ReadFile(png).substr(1, 3), "PNG");
  // Together with --json the data still goes to standard output, while the plot goes to its own
  // file.
  EXPECT_TRUE(r.out.starts_with("{")) << r.out;
  const fs::path nowhere = scratch.path() / "no" / "m.svg";
  r = Report({"--matrix", "--plot", nowhere.string(), kMesh});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: " + nowhere.string() + ": No such file or directory\n");
  // PATH is cut down to the scratch folder, where there is no gnuplot. env is named by its full
  // path, and kBinary has to be a path too, since env would look up a bare name in the new PATH.
  r = RunCommand(
      {"/usr/bin/env", "PATH=" + scratch.path().string(), kBinary, "--matrix", "--plot", svg.string(), kMesh});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: " + svg.string() +
                       ": gnuplot, which draws the plot, was not found (install gnuplot-nox)\n");
  EXPECT_EQ(ReadFile(svg), picture);  // the earlier picture is left as it was
  // A mesh without a figure has nothing to draw.
  const fs::path none = scratch.path() / "none";
  fs::create_directory(none);
  // Two hosts and one missing pair. "block" is the only source of a block size here, since no
  // output was read; it lets the JSON still show an 8k matrix while the plot is refused.
  std::ofstream(none / "mesh.json") << R"({"hosts": [{"name": "a"}, {"name": "b"}], "block": "8k",
      "pairs": [{"protocol": "tcp", "client": "a", "server": "b", "missing": "client a: unreachable"}]})";
  r = Report({"--matrix", "--plot", svg.string(), none.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: " + svg.string() + ": the inputs hold no figure to draw\n");
  const json doc = MatrixJson({none.string()});
  ASSERT_EQ(doc["matrices"].size(), 1u);  // the fleet's block size, every cell missing
  EXPECT_EQ(doc["matrices"][0]["label"], "8k");
  EXPECT_EQ(doc["matrices"][0]["cells"][0][1]["reason"], "client a: unreachable");
}

namespace more {

using thruvex::report::BuildMatrices;
using thruvex::report::Input;
using thruvex::report::Mesh;
using thruvex::report::MeshPair;
using thruvex::report::PlotRequest;

// A mesh of pairs read from fixtures, as the command line builds it.
struct FixtureMesh {
  // Owns the parsed outputs that the pairs in `mesh` point to. A copy of this struct would still
  // point into the first one's vector, so a test keeps a single object and passes on only its
  // mesh.
  std::vector<Input> inputs;
  Mesh mesh;
  FixtureMesh(const std::vector<std::tuple<Protocol, std::string, std::string, std::string>>& pairs) {
    // Needed, not just faster: each pair stores the address of an element, and a vector that grew
    // past its capacity would move the elements and leave the earlier pointers dangling.
    inputs.reserve(pairs.size());
    for (const auto& [protocol, client, server, fixture] : pairs) {
      inputs.push_back(thruvex::report::ReadOutput(fixture, ReadFile(FixturePath(fixture))).input);
      MeshPair pair;
      pair.protocol = protocol;
      pair.client = client;
      pair.server = server;
      pair.file = fixture;
      pair.input = &inputs.back();
      // `pair` is copied, but its pointer still leads to the element in `inputs`. Pairs added
      // later with a null input, as for a missing run, leave that vector alone.
      mesh.pairs.push_back(pair);
    }
  }
};

// "#rrggbb" as relative luminance (WCAG).
double Luminance(const std::string& colour) {
  // The result runs from 0 for "#000000" to 1 for "#ffffff". The loop reads two hex digits at
  // offsets 1, 3 and 5, so the string must have all seven characters, the '#' included.
  double sum = 0;
  const double weights[] = {0.2126, 0.7152, 0.0722};
  for (int i = 0; i < 3; ++i) {
    const double c = std::stoi(colour.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
    // Undoes the sRGB curve before weighting: a straight line for very dark values, a power above
    // them. Without it the middle greys would count as far brighter than they look.
    sum += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  }
  return sum;
}

// The ratio is the same whichever colour comes first: 1 for two equal ones and 1.05 / 0.05 = 21
// for white against black.
double Contrast(const std::string& a, const std::string& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The slow links are the darkest, far from the white of an empty cell and
// from the grey of a missing one; the colours brighten towards the fast ones.
TEST(ReportMatrix, ThePalettePointsAtTheSlowLinks) {
  const auto& palette = thruvex::report::MatrixPalette();
  ASSERT_GE(palette.size(), 2u);
  EXPECT_EQ(palette.front().at, 0);
  EXPECT_EQ(palette.back().at, 1);
  // Both positions and luminance must rise strictly from stop to stop. Two equally bright stops
  // would make different rates look alike in a grey print.
  for (size_t i = 1; i < palette.size(); ++i) {
    SCOPED_TRACE(palette[i].colour);
    EXPECT_GT(palette[i].at, palette[i - 1].at);
    EXPECT_GT(Luminance(palette[i].colour), Luminance(palette[i - 1].colour));
  }
  const std::string slowest = palette.front().colour, fastest = palette.back().colour;
  EXPECT_GT(Contrast(slowest, thruvex::report::kEmptyCellColour), 10);  // white on black is 21
  EXPECT_GT(Contrast(slowest, thruvex::report::kMissingCellColour), 5);
  // The fast end is pale by design, so it only needs to stand apart from the white of an empty
  // cell; the limit is far below the one for the slow end.
  EXPECT_GT(Contrast(fastest, thruvex::report::kEmptyCellColour), 1.15);
  // Slow is warm: more red than blue at the slow end's midway stop.
  const std::string warm = palette[palette.size() / 2].colour;
  // In "#rrggbb" the red digits start at 1 and the blue ones at 5. The stop looked at is the one
  // in the middle of the list.
  EXPECT_GT(std::stoi(warm.substr(1, 2), nullptr, 16), std::stoi(warm.substr(5, 2), nullptr, 16));
}

// One colour scale for every panel of a protocol, whatever each one's own
// highest figure; the picture's title carries the mesh summary.
TEST(ReportMatrix, OneScaleAcrossAProtocolsPanels) {
  FixtureMesh fixture({{Protocol::kTcp, "a", "b", "tcp-client.txt"},
                       {Protocol::kUdp, "a", "b", "udp-client.txt"},
                       {Protocol::kTcp, "b", "c", "tcp-client-failed.txt"}});
  // A fourth pair without an input counts as missing, which gives the "1 of 4" in the title. It is
  // added straight to the mesh because there is no fixture to read for it.
  fixture.mesh.pairs.push_back({Protocol::kTcp, "c", "a", "", "unreachable", "", "", nullptr});
  const auto set = BuildMatrices(fixture.mesh);
  PlotRequest request;
  // Only the script's text is built and searched, so this test runs without gnuplot.
  const std::optional<std::string> script = thruvex::report::MatrixPlotScript(set, request);
  ASSERT_TRUE(script);
  std::vector<std::string> ranges;
  // Collects each "set cbrange" line up to its end, in the order of the panels, so that the scales
  // can be compared by index.
  for (size_t at = script->find("set cbrange "); at != std::string::npos; at = script->find("set cbrange ", at + 1))
    ranges.push_back(script->substr(at, script->find('\n', at) - at));
  // TCP: 6 sizes; UDP: 6.
  ASSERT_EQ(ranges.size(), 12u);
  for (size_t i = 0; i < 6; ++i) {
    // The upper end is the protocol's highest rate over all its sizes, not the panel's, so one
    // colour means one rate on every panel of that protocol. The scale starts at 0 and not at the
    // slowest link.
    EXPECT_EQ(ranges[i], "set cbrange [0:15.2385]") << i;      // TCP 32k Rx: 15.24 Gbit/s
    EXPECT_EQ(ranges[6 + i], "set cbrange [0:13.9586]") << i;  // UDP 32k Tx: 13.96 Gbit/s
  }
  EXPECT_NE(script->find("'mesh incomplete: 1 of 4 pairs missing (hatched grey); UDP loss of 1% or more outlined in "
                         "black'"),
            std::string::npos)
      << *script;
  // UDP 1k lost 2% and 1%: both cells outlined; at 2k a's Tx lost 0%, only
  // b to a (5%) is.
  EXPECT_NE(script->find("$lossy7 << EOD\n1 0\n0 1\nEOD\n"), std::string::npos) << *script;
  // The number in $lossy8 counts panels from 1, so after six TCP panels 7 is UDP 1k and 8 is UDP
  // 2k. A data line is column then row: "0 1" is receiver a, sender b.
  EXPECT_NE(script->find("$lossy8 << EOD\n0 1\nEOD\n"), std::string::npos) << *script;
  EXPECT_NE(
      script->find("$lossy8 using 1:2:(0.45):(0.45) with boxxyerror fillstyle empty border linewidth 4 linecolor rgb "
                   "'#000000'"),
      std::string::npos)
      << *script;
  EXPECT_EQ(script->find("$lossy1 "), std::string::npos);  // TCP has no loss
  EXPECT_NE(script->find("fillstyle pattern"), std::string::npos);
  // Each protocol starts a row of its own: three panels a row, two rows each.
  EXPECT_NE(script->find("set multiplot layout 4,3 "), std::string::npos);
}

TEST(ReportMatrix, OpenMetrics) {
  Scratch scratch;
  // p1.txt follows no naming rule. The hosts and the protocol come from mesh.json, which can
  // therefore hold names that would be awkward in a file name.
  Copy(scratch, "mesh/alpha_beta.lab_tcp.txt", "p1.txt");
  std::ofstream(scratch.path() / "p2.txt") << "\nTHRUVEX - Network Throughput Benchmark, Version 1.33\n"
                                              "UDP connection established.\n"
                                              "Packet size  1k bytes:  159.42 MByte/s (2%) Tx,  165.26 MByte/s (1%) "
                                              "Rx.\nDone.\n";
  // Names that the format quotes: a double quote, a backslash.
  std::ofstream(scratch.path() / "mesh.json")
      << R"({"hosts": [{"name": "a"}, {"name": "b\"q"}, {"name": "c\\d"}], "ended": "2026-12-25T03:00:00Z",
             "pairs": [{"protocol": "tcp", "client": "a", "server": "b\"q", "file": "p1.txt",
                        "started": "2026-12-25T02:00:00Z"},
                       {"protocol": "udp", "client": "a", "server": "c\\d", "file": "p2.txt"},
                       {"protocol": "tcp", "client": "b\"q", "server": "c\\d", "missing": "gone"}]})";
  // The metrics get a folder of their own, so that a listing of it shows any temporary file left
  // beside them.
  const fs::path metrics = scratch.path() / "out" / "thruvex.prom";
  fs::create_directory(metrics.parent_path());
  // Written whole under any umask, readable by the collector.
  RunResult r = RunCommand({"/bin/sh", "-c", "umask 077; exec \"$0\" \"$@\"", kBinary, "--matrix", "--openmetrics",
                            metrics.string(), scratch.path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");  // alone it writes no other output
  // The whole file is compared, order included. Rates are bytes per second to five digits (159.42
  // MByte/s is 167160000) and a loss of 2% becomes 0.02. The missing TCP link has no throughput
  // sample, only a 0 in thruvex_link_up, which covers 3 * 2 ordered pairs for each of the two
  // protocols.
  const std::string expected =
      "# HELP thruvex_link_throughput_bytes_per_second Throughput from source to destination at one block size, as "
      "the last mesh measured it.\n"
      "# TYPE thruvex_link_throughput_bytes_per_second gauge\n"
      "thruvex_link_throughput_bytes_per_second{source=\"a\",destination=\"b\\\"q\",protocol=\"tcp\",block_size="
      "\"8192\"} 710710000\n"
      "thruvex_link_throughput_bytes_per_second{source=\"b\\\"q\",destination=\"a\",protocol=\"tcp\",block_size="
      "\"8192\"} 910810000\n"
      "thruvex_link_throughput_bytes_per_second{source=\"a\",destination=\"c\\\\d\",protocol=\"udp\",block_size="
      "\"1024\"} 167160000\n"
      "thruvex_link_throughput_bytes_per_second{source=\"c\\\\d\",destination=\"a\",protocol=\"udp\",block_size="
      "\"1024\"} 173290000\n"
      "# HELP thruvex_link_loss_ratio UDP datagrams lost from source to destination, as a ratio, as the last mesh "
      "measured it.\n"
      "# TYPE thruvex_link_loss_ratio gauge\n"
      "thruvex_link_loss_ratio{source=\"a\",destination=\"c\\\\d\",protocol=\"udp\",block_size=\"1024\"} 0.02\n"
      "thruvex_link_loss_ratio{source=\"c\\\\d\",destination=\"a\",protocol=\"udp\",block_size=\"1024\"} 0.01\n"
      // Every ordered pair of hosts, for each protocol and block size.
      "# HELP thruvex_link_up 1 when the last mesh measured the link from source to destination, 0 when it was "
      "missing or failed.\n"
      "# TYPE thruvex_link_up gauge\n"
      "thruvex_link_up{source=\"a\",destination=\"b\\\"q\",protocol=\"tcp\",block_size=\"8192\"} 1\n"
      "thruvex_link_up{source=\"a\",destination=\"c\\\\d\",protocol=\"tcp\",block_size=\"8192\"} 0\n"
      "thruvex_link_up{source=\"b\\\"q\",destination=\"a\",protocol=\"tcp\",block_size=\"8192\"} 1\n"
      "thruvex_link_up{source=\"b\\\"q\",destination=\"c\\\\d\",protocol=\"tcp\",block_size=\"8192\"} 0\n"
      "thruvex_link_up{source=\"c\\\\d\",destination=\"a\",protocol=\"tcp\",block_size=\"8192\"} 0\n"
      "thruvex_link_up{source=\"c\\\\d\",destination=\"b\\\"q\",protocol=\"tcp\",block_size=\"8192\"} 0\n"
      "thruvex_link_up{source=\"a\",destination=\"b\\\"q\",protocol=\"udp\",block_size=\"1024\"} 0\n"
      "thruvex_link_up{source=\"a\",destination=\"c\\\\d\",protocol=\"udp\",block_size=\"1024\"} 1\n"
      "thruvex_link_up{source=\"b\\\"q\",destination=\"a\",protocol=\"udp\",block_size=\"1024\"} 0\n"
      "thruvex_link_up{source=\"b\\\"q\",destination=\"c\\\\d\",protocol=\"udp\",block_size=\"1024\"} 0\n"
      "thruvex_link_up{source=\"c\\\\d\",destination=\"a\",protocol=\"udp\",block_size=\"1024\"} 1\n"
      "thruvex_link_up{source=\"c\\\\d\",destination=\"b\\\"q\",protocol=\"udp\",block_size=\"1024\"} 0\n"
      // Only the pair that recorded its start has a time.
      "# HELP thruvex_link_measured_timestamp_seconds When the last mesh measured the link, in seconds since 1970.\n"
      "# TYPE thruvex_link_measured_timestamp_seconds gauge\n"
      "thruvex_link_measured_timestamp_seconds{source=\"a\",destination=\"b\\\"q\",protocol=\"tcp\",block_size="
      "\"8192\"} 1798164000\n"
      "thruvex_link_measured_timestamp_seconds{source=\"b\\\"q\",destination=\"a\",protocol=\"tcp\",block_size="
      "\"8192\"} 1798164000\n"
      "# HELP thruvex_mesh_pairs Pairs of the last mesh, measured and missing.\n"
      "# TYPE thruvex_mesh_pairs gauge\n"
      "thruvex_mesh_pairs{state=\"measured\"} 2\n"
      "thruvex_mesh_pairs{state=\"missing\"} 1\n"
      "# HELP thruvex_mesh_end_timestamp_seconds When the last mesh ended, in seconds since 1970.\n"
      "# TYPE thruvex_mesh_end_timestamp_seconds gauge\n"
      "thruvex_mesh_end_timestamp_seconds 1798167600\n";
  EXPECT_EQ(ReadFile(metrics), expected);
  struct stat st {};
  ASSERT_EQ(stat(metrics.c_str(), &st), 0);
  // Under umask 077 a newly created file would end up as 0600 at most, so 0644 shows that the tool
  // sets the mode itself.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Lists the folder of the metrics file anew at each call, so the same lambda serves after the
  // good write and after the failed one.
  const auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(metrics.parent_path())) names.push_back(entry.path().filename());
    return names;
  };
  EXPECT_EQ(leftovers(), std::vector<std::string>{"thruvex.prom"});

  // A write that fails (the file size limit) leaves the earlier file whole
  // and no temporary file behind.
  r = RunCommand({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", kBinary, "--matrix",
                  "--openmetrics", metrics.string(), scratch.path().string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "thruvex-report: " + metrics.string() + ": File too large\n");
  // Unchanged to the byte: a collector that reads the file now still gets the last complete set
  // and not a truncated one.
  EXPECT_EQ(ReadFile(metrics), expected);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"thruvex.prom"});

  // Without a recorded end, no end sample; with --json the data too; a
  // mesh's missing links have no figure, and are down: each of the down
  // host's six links, and nothing else.
  r = Report({"--matrix", "--json", "--openmetrics", metrics.string(), kMesh});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{")) << r.out;
  const std::string fleet = ReadFile(metrics);
  // The committed mesh.json records no times and its runs are TCP, so these three metrics
  // disappear altogether, with their HELP and TYPE lines.
  EXPECT_EQ(fleet.find("thruvex_mesh_end_timestamp_seconds"), std::string::npos) << fleet;
  EXPECT_EQ(fleet.find("thruvex_link_loss_ratio"), std::string::npos) << fleet;
  EXPECT_EQ(fleet.find("thruvex_link_measured_timestamp_seconds"), std::string::npos) << fleet;
  std::vector<std::string> down;
  for (size_t at = fleet.find("thruvex_link_up{"); at != std::string::npos;
       at = fleet.find("thruvex_link_up{", at + 1)) {
    // Cuts out one sample line. From those that end in 0 the text between the first quote and the
    // protocol is kept, so an entry reads alpha",destination="delta; the 9 is the length of the
    // prefix {source=".
    const std::string line = fleet.substr(at, fleet.find('\n', at) - at);
    if (line.ends_with(" 0"))
      down.push_back(line.substr(line.find("{source=\"") + 9, line.find("\",protocol") - 9 - line.find("{source=\"")));
  }
  EXPECT_EQ(down, (std::vector<std::string>{"alpha\",destination=\"delta", "beta.lab\",destination=\"delta",
                                            "gamma_1\",destination=\"delta", "delta\",destination=\"alpha",
                                            "delta\",destination=\"beta.lab", "delta\",destination=\"gamma_1"}));
  // Throughput has 2 head lines and 6 samples, link_up 2 and 12, and mesh_pairs 2 and 2: 26 lines
  // in all. A metric that crept in unnoticed would change the sum.
  EXPECT_EQ(std::count(fleet.begin(), fleet.end(), '\n'), 2 + 6 + 2 + 12 + 4);
  // --by-client changes the matrices shown, not the metrics.
  r = Report({"--matrix", "--by-client", "--openmetrics", metrics.string(), kMesh});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared with the file of the plain run, which stays in `fleet`; each run here overwrites the
  // same path.
  EXPECT_EQ(ReadFile(metrics), fleet);
  // --prometheus, the option's name, writes the same.
  r = Report({"--matrix", "--prometheus", metrics.string(), kMesh});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(metrics), fleet);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = "\nTry 'thruvex-report --help' for more information.\n";
  // The first three are wrong uses of the options and carry the hint to --help; the last two fail
  // on the output path and do not. In each of them nothing may reach standard output.
  for (const Case& c : std::vector<Case>{
           // --openmetrics is the earlier name of --prometheus.
           {{"--openmetrics", metrics.string(), kMesh}, "thruvex-report: --prometheus needs --matrix" + usage},
           {{"--prometheus", metrics.string(), kMesh}, "thruvex-report: --prometheus needs --matrix" + usage},
           {{"--by-client", kMesh}, "thruvex-report: --by-client needs --matrix" + usage},
           {{"--matrix", "--openmetrics", scratch.path().string(), kMesh},
            "thruvex-report: " + scratch.path().string() + ": Is a directory\n"},
           {{"--matrix", "--openmetrics", (scratch.path() / "none" / "x.prom").string(), kMesh},
            "thruvex-report: " + (scratch.path() / "none" / "x.prom").string() + ": No such file or directory\n"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = Report(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // A host's name from a file name that is no UTF-8: the collector would
  // refuse the whole file, so the byte is shown as U+FFFD.
  const std::string odd = Copy(scratch, "tcp-client.txt", "x\xff_y_tcp.txt");
  r = Report({"--matrix", "--openmetrics", metrics.string(), odd});
  ASSERT_EQ(r.status, 0) << r.err;
  // The one bad byte ff becomes the three bytes ef bf bd. The rate is the fixture's 1k line,
  // 120.95 MByte/s, to five digits.
  EXPECT_NE(
      ReadFile(metrics).find("\nthruvex_link_throughput_bytes_per_second{source=\"x\xEF\xBF\xBD\",destination=\"y\","
                             "protocol=\"tcp\",block_size=\"1024\"} 126830000\n"),
      std::string::npos)
      << ReadFile(metrics);

  // Placed last so that everything above has run even where promtool is missing; the skip only
  // drops the outside check of the format.
  if (!HaveProgram("promtool")) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh installs it)";
  // Three kinds of names go through the checker: quotes and backslashes from the scratch mesh,
  // plain ones from the fleet, and the replaced byte. In the scratch folder mesh.json decides what
  // is read, so the odd file beside it does not disturb the first round.
  for (const std::string& folder : {scratch.path().string(), kMesh, odd}) {
    SCOPED_TRACE(folder);
    r = Report({"--matrix", "--openmetrics", metrics.string(), folder});
    ASSERT_EQ(r.status, 0) << r.err;
    // The path arrives as $0 and is opened by the shell, because promtool takes the metrics from
    // standard input.
    r = RunCommand({"/bin/sh", "-c", "exec promtool check metrics < \"$0\"", metrics.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

}  // namespace more

}  // namespace
