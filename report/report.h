// thruvex-report: the results that thruvex printed, as data, and the routines
// that read them from its output, write them as JSON or CSV, plot them and
// compare two runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace thruvex::report {

// Tx: the client sends to the server; Rx: the server sends to the client. A
// server's "Receiving from client" phase is Tx, its "Sending to client" Rx.
enum class Direction { kTx, kRx };
enum class End { kClient, kServer };
enum class Protocol { kUnknown, kTcp, kUdp };
// kFailed: thruvex printed "(failed)"; kMissing: no figure was printed (a
// line cut short, or a server phase without a figure).
enum class Status { kMeasured, kFailed, kMissing };

struct Figure {
  std::string text;  // as printed, without the leading blank: "915.51 MByte/s"
  // The same figure in bytes per second; empty when printed as inf or nan.
  std::optional<double> bytes_per_second;
};

struct Measurement {
  std::string input;
  int line = 0;            // line of the input the result was read from
  std::optional<int> run;  // which connection of the input; empty when unknown
  Protocol protocol = Protocol::kUnknown;
  End measured_by = End::kClient;
  Direction direction = Direction::kTx;
  std::string label;              // the block size label, without blanks: "1k", "1500"
  int64_t block_size = 0;         // what the label reads as
  bool block_size_exact = false;  // false for "Nk", which one byte less also prints
  Status status = Status::kMissing;
  std::optional<Figure> figure;         // when measured
  std::optional<int64_t> loss_percent;  // UDP client lines only, when printed
};

// A report of a failed call ("send(): Broken pipe") from standard error.
struct ErrorReport {
  int line = 0;
  std::string text;
};

struct Input {
  std::string name;
  std::string version;  // from the banner; empty without one
  std::vector<Measurement> results;
  std::vector<ErrorReport> errors;
};

struct ReadError {
  int line = 0;  // 0 when the fault is the input as a whole
  std::string what;
};

struct ReadResult {
  Input input;
  std::optional<ReadError> error;
};

// read.cpp: thruvex's output, client or server, standard error mixed in.
ReadResult ReadOutput(std::string_view name, std::string_view text);
// One figure as printed, without the leading blank: "915.51 MByte/s".
std::optional<Figure> ParseFigure(std::string_view text);

struct LabelSize {
  int64_t size;
  bool exact;
};
// A block size label as printed between "size " and " bytes"/" ...", blanks
// included; empty when thruvex never prints it so.
std::optional<LabelSize> ParseLabel(std::string_view text);

std::string ProtocolName(Protocol p);    // "TCP", "UDP" or ""
std::string EndName(End e);              // "client", "server"
std::string DirectionName(Direction d);  // "Tx", "Rx"
std::string StatusName(Status s);        // "measured", "failed", "missing"

// write.cpp.
std::string ToJson(const std::vector<Input>& inputs);
std::string ToCsv(const std::vector<Input>& inputs);
// A number as JSON writes it: integers without a fraction, others shortest.
std::string NumberText(double value);

// plot.cpp.
enum class PlotFormat { kSvg, kPng };
// The format that the output file's name asks for; empty for any other name.
std::optional<PlotFormat> PlotFormatFor(std::string_view path);
// The gnuplot script that draws the inputs into `output`; empty when there is
// no figure to draw.
std::optional<std::string> PlotScript(const std::vector<Input>& inputs, const std::string& output, PlotFormat format);
// Runs `program` (looked up in PATH) with the script on its standard input;
// an empty result on success, else what went wrong.
std::string RunGnuplot(const std::string& script, const std::string& program = "gnuplot");

// compare.cpp.
struct Comparison {
  Protocol protocol = Protocol::kUnknown;
  End measured_by = End::kClient;
  Direction direction = Direction::kTx;
  std::string label;
  int64_t block_size = 0;
  const Measurement* base = nullptr;  // null when only the other input has the row
  const Measurement* next = nullptr;
  std::optional<double> ratio;  // next / base, when both have a figure and base's is not 0
};
std::vector<Comparison> Compare(const Input& base, const Input& next);
// A row fails a gate of `ratio` when its ratio is below it, or when the base
// has a figure above 0 and the new input has none.
bool BelowGate(const Comparison& row, double ratio);
std::string CompareTable(const std::vector<Comparison>& rows);
std::string CompareCsv(const std::vector<Comparison>& rows);
std::string CompareJson(const std::vector<Comparison>& rows, const std::string& base, const std::string& next);

// cmdline.cpp: the command line and the run.
int Main(int argc, char** argv);

}  // namespace thruvex::report
