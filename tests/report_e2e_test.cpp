// thruvex-report on live output: a real client run on loopback piped into it,
// and the real server's output, read back to the figures they printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"

namespace tvtest {
namespace {

using tvtest::ReadFile;

namespace fs = std::filesystem;
const std::string kReport = REPORT_BINARY;

// The figures and losses printed in `text`, in order, by a plain scan.
std::vector<std::string> Printed(const std::string& text, const std::regex& pattern) {
  // The iterators point into `text` and `pattern`, so both must live through the loop; a temporary
  // regex in the call does, until the call returns. A pattern needs one capture group, since only
  // group 1 is kept.
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1].str());
  return found;
}

// The units count in powers of 1024 and the leading space is part of the match, so a plain "512
// Byte/s" falls through to 1.
double UnitBytes(const std::string& figure) {
  if (figure.ends_with(" KByte/s")) return 1024;
  if (figure.ends_with(" MByte/s")) return 1048576;
  if (figure.ends_with(" GByte/s")) return 1073741824;
  return 1;
}

// Checks the CSV and the JSON of one input against what its text printed.
void ExpectAgreement(const std::string& text, const std::string& csv, const std::string& json, const char* protocol,
                     const char* end, bool with_loss) {
  const std::vector<std::string> figures = Printed(text, std::regex(R"(  ?([0-9.]+ [KMG]?Byte/s))"));
  // A failed ASSERT leaves only this helper; the test that called it runs on.
  ASSERT_EQ(figures.size(), 2u) << text;
  const nlohmann::json doc = nlohmann::json::parse(json);
  ASSERT_EQ(doc["results"].size(), 2u) << json;
  std::istringstream rows(csv);
  std::string header, row;
  std::getline(rows, header);
  EXPECT_EQ(header,
            "input,line,run,run_key,protocol,measured_by,direction,label,block_size,block_size_exact,status,figure,"
            "bytes_per_second,bits_per_second,loss_percent,error,limited_by,bound_bits_per_second,round_trip_ms,"
            "idle_seconds,host_drops,network_drops,peer,note");
  const std::vector<std::string> losses = Printed(text, std::regex(R"(\((-?[0-9]+)%\))"));
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(figures[i]);
    const nlohmann::json& r = doc["results"][i];
    EXPECT_EQ(r["protocol"], protocol);
    EXPECT_EQ(r["measured_by"], end);
    EXPECT_EQ(r["direction"], i == 0 ? "Tx" : "Rx");
    EXPECT_EQ(r["label"], "2k");
    EXPECT_EQ(r["block_size"], 2048);
    EXPECT_EQ(r["status"], "measured");
    EXPECT_EQ(r["figure"], figures[i]);
    // Rounded to the digits the figure holds: three at least for these rates.
    const double exact = std::stod(figures[i]) * UnitBytes(figures[i]);
    EXPECT_NEAR(r["bytes_per_second"].get<double>(), exact, exact * 5e-3);
    EXPECT_NEAR(r["bits_per_second"].get<double>(), exact * 8, exact * 8 * 5e-3);
    if (with_loss) {
      ASSERT_EQ(losses.size(), 2u);
      EXPECT_EQ(r["loss_percent"], std::stoll(losses[i]));
    } else {
      EXPECT_TRUE(r["loss_percent"].is_null());
    }
    ASSERT_TRUE(std::getline(rows, row));
    // The commas at both ends pin whole fields, so "2k" cannot match inside a longer label. The
    // columns before the protocol are not compared.
    EXPECT_NE(row.find(std::string(",") + protocol + "," + end + "," + (i == 0 ? "Tx" : "Rx") +
                       ",2k,2048,false,measured," + figures[i] + ","),
              std::string::npos)
        << row;
  }
}

class ReportLive : public ::testing::TestWithParam<bool> {};

// One block size gives one result line, so two figures, Tx then Rx. The client's text is checked
// first, then the server's, each as CSV and as JSON against the same captured output.
TEST_P(ReportLive, ClientPipedIntoTheReportAndTheServersOutput) {
  const bool udp = GetParam();
  const int32_t port = PickPorts();
  ASSERT_GT(port, 0);
  auto server = StartServer({"-s", udp ? "-u" : "-t", "-h", "127.0.0.1", "-p", std::to_string(port)}, port, !udp, udp);
  ASSERT_TRUE(server);

  // mkdtemp writes the folder's final name over the X's, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/thruvex-report-e2e-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const fs::path printed = dir / "client.txt";
  // After sh -c the further arguments become $0, $1 and $2: the client, the report tool and the
  // file in which tee keeps the client's exact text. The quotes keep paths with spaces whole.
  const std::string client = std::string("\"$0\" ") + (udp ? "-u -h 127.0.0.2" : "-t") + " -b 2k -p " +
                             std::to_string(port) + " 127.0.0.1 | tee \"$2\" | \"$1\"";
  // A pipeline's status is its last command's, here the report's. A client that failed shows up
  // later, as a wrong number of figures in ExpectAgreement.
  const RunResult csv = RunCommand({"/bin/sh", "-c", client + " --csv", BinaryPath(), kReport, printed.string()}, 60s);
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::string text = ReadFile(printed);
  const RunResult json = RunCommand({kReport, printed.string()});
  ASSERT_EQ(json.status, 0) << json.err;
  {
    SCOPED_TRACE("client");
    ExpectAgreement(text, csv.out, json.out, udp ? "UDP" : "TCP", "client", udp);
  }

  ASSERT_TRUE(server->WaitForOutput(udp ? "UDP server listening.\n" : "TCP server listening.\n", 10s, 2));
  EXPECT_EQ(server->Interrupt(), 0);
  const fs::path served = dir / "server.txt";
  // The temporary stream closes at the end of this statement, so the report reads a complete file.
  std::ofstream(served, std::ios::binary) << server->Out();
  const RunResult server_csv = RunCommand({kReport, "--csv", served.string()});
  const RunResult server_json = RunCommand({kReport, served.string()});
  ASSERT_EQ(server_csv.status, 0) << server_csv.err;
  {
    SCOPED_TRACE("server");
    // The loss is expected to be null here for UDP too: a loss is checked only on the client's
    // side.
    ExpectAgreement(server->Out(), server_csv.out, server_json.out, udp ? "UDP" : "TCP", "server", false);
  }
  // With an error_code a failed clean-up does not throw out of the test.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ReportLive, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udp" : "Tcp"; });

}  // namespace
}  // namespace tvtest
