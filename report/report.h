// thruvex-report's one header: the results that thruvex printed, as data,
// and the routines of every room of the tool: reading thruvex's output and
// its notes (read.cpp, notes.cpp, over format/printed.h), the JSON documents
// and CSV (write.cpp), text tables (table.cpp), plots and heatmaps
// (plot.cpp), pages (html.cpp), comparisons and the gate (compare.cpp), a
// fleet's matrices and metrics (matrix.cpp), its dated runs, history and the
// gate between meshes (runs.cpp), and the command line (cmdline.cpp).
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#ifndef THRUVEX_VERSION
#define THRUVEX_VERSION "unknown"
#endif

namespace thruvex::report {

// The report tool's one median, for every table, matrix, metric, history
// and gate: the middle figure of an odd count, the lower of the two middle
// ones of an even count, so that a median is always a figure that a run
// measured (and a matrix cell can show that run's record). Empty for none.
std::optional<double> Median(std::vector<double> values);
// Where the median stands among `count` sorted figures (count > 0).
constexpr size_t MedianIndex(size_t count) { return (count - 1) / 2; }

// Tx: the client sends to the server; Rx: the server sends to the client. A
// server's "Receiving from client" phase is Tx, its "Sending to client" Rx.
enum class Direction { kTx, kRx };
enum class End { kClient, kServer };
enum class Protocol { kUnknown, kTcp, kUdp };
// kFailed: thruvex printed "(failed)"; kMissing: no figure was printed (a
// line cut short, or a server phase without a figure); kInterrupted: a figure
// was printed, but a failed call was reported inside the phase's line, so the
// figure may stand for part of the phase only.
enum class Status { kMeasured, kFailed, kMissing, kInterrupted };
// What held a phase back, as thruvex's phase note says: a window (TCP), a
// receiver that took no data for much of the phase (TCP; also the server's
// note that a queued client's data had all arrived before its phase began),
// or, for UDP, the receiving host's own socket queue, which dropped some of
// the datagrams lost. A phase without a note has none: nothing was said.
enum class Limit { kNetwork, kWindow, kReceiverIdle, kReceiveQueue };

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
  std::vector<std::string> errors;      // the reports inside the phase's line
  // Shared by a client's records and a server's of the same run, when the
  // inputs allow the join (see JoinRuns); else unique to the input's run.
  std::string run_key;
  // From the phase's notes (notes.cpp); empty when thruvex wrote none.
  std::optional<Limit> limited_by;
  std::optional<double> bound_bits_per_second;  // the rate the window allows
  std::optional<double> round_trip_ms;          // the round trip the window was held over
  std::optional<double> idle_seconds;           // of the phase, the receiver took no data
  std::optional<int64_t> host_drops;            // UDP: dropped by the receiving host's own queue
  std::optional<int64_t> network_drops;         // UDP client Rx: of the lost datagrams, the network's
  std::vector<std::string> notes;               // the notes as written, without "\n"
  std::string peer;                             // a server's notes: the client's address
  // -r: the rate at which the end that printed the record paced its sending
  // (its "thruvex: -r RATE: ..." line); empty without -r.
  std::optional<double> paced_bits_per_second;
};
// The rate that a "thruvex: -r RATE: ..." line (without "\n") names, bits
// per second; empty when `line` is no such line.
std::optional<double> PacingLineRate(std::string_view line);

// A figure that measures a window or a receiver's pauses, not the link:
// limited by a window or an idle receiver.
bool NotTheLinks(const Measurement& m);
std::string LimitName(Limit l);  // "network", "window", "receiver_idle", "receive_queue"
enum class RateUnit;
// What held a result's phase back, as its notes say, for tables: "window: at
// most 77.00 Mbit/s, 20.3 ms round trip", "receiver_idle: 5.8 s idle",
// "receive_queue: 1234 dropped by this host, 266 lost by the network"; empty
// when nothing was said.
std::string LimitText(const Measurement& m, RateUnit unit);

// notes.cpp. One phase note, as read from its line.
struct PhaseNote {
  End end = End::kClient;
  Direction direction = Direction::kTx;    // a server's "Receiving" is Tx, "Sending" Rx
  std::string label;                       // as the note names it: "8k"
  std::string address;                     // a server's note: the client's dotted IPv4 address
  Protocol protocol = Protocol::kUnknown;  // what the kind of note implies
  std::optional<Limit> limited_by;
  bool queued = false;  // the server's note on a queued client
  std::optional<int64_t> window_kib;
  std::optional<double> round_trip_ms;
  std::optional<double> bound_bits_per_second;
  std::optional<double> idle_seconds, phase_seconds;
  std::optional<int64_t> host_drops, lost, network_drops;
  std::string remedy;  // the -w argument it names
  std::string text;    // the whole line
};
// A line (without its "\n") read as a phase note; empty when it is none.
std::optional<PhaseNote> ParseNote(std::string_view line);
// Length of the note that begins at text[at], up to and with the end of its
// line, or 0 when none begins there.
size_t NoteAt(std::string_view text, size_t at);
// Length of a message of thruvex's own that begins at text[at] and names no
// phase ("thruvex: TCP port 0 is outside 1..65535", "thruvex: -w 4m: the
// system grants only ..."), up to and with the end of its line, or 0. Such a
// line is read as a report of the run, like a failed call.
size_t MessageAt(std::string_view text, size_t at);
// Whether `m` is a phase that `note` can speak of: same end, direction,
// label, and a protocol that the note's kind allows.
bool NoteFits(const PhaseNote& note, const Measurement& m);
void ApplyNote(const PhaseNote& note, Measurement& m);

// The figure in bytes per second when it counts as a measurement: printed,
// finite and not interrupted.
std::optional<double> MeasuredRate(const Measurement& m);

// A report of a failed call ("send(): Broken pipe") from standard error.
struct ErrorReport {
  int line = 0;
  std::string text;
};

// A phase note found in the input, and whether a phase took it.
struct NoteReport {
  int line = 0;
  PhaseNote note;
  bool attached = false;
};

// A start of thruvex that reported failures and made no connection, such
// as a client whose connect() was refused: a run without figures.
struct FailedRun {
  int run = 0;   // numbered with the input's other runs
  int line = 0;  // of its first report
  std::vector<std::string> errors;
};

struct Input {
  std::string name;
  std::string version;  // from the banner; empty without one
  std::vector<Measurement> results;
  std::vector<ErrorReport> errors;
  std::vector<NoteReport> notes;
  std::vector<FailedRun> failed_runs;
};

// thruvex never prints a line this long; a longer one is refused, and read
// no further, so an endless line never fills memory.
inline constexpr size_t kLongestLine = 65536;
// Nor does it print this much without a line of its output (reports of
// failed calls and blank lines are none): such an input is refused there.
inline constexpr size_t kLongestQuiet = size_t{1} << 20;
// thruvex reports each failed call once per phase and writes a note or two
// per phase: an input with more reports and notes than this is refused, so
// that memory stays bounded by what a real run can hold.
inline constexpr size_t kMostReports = 100000;
// The largest mesh.json read: a fleet of thousands of hosts is far smaller.
inline constexpr size_t kLargestMesh = size_t{64} << 20;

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
// The same, read as it comes: memory grows with the results, not the input.
class Reader;
class StreamReader {
 public:
  explicit StreamReader(std::string_view name);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  // The next piece, of any size; false once the input is refused: read no more.
  bool Feed(std::string_view piece);
  ReadResult Finish();

 private:
  std::unique_ptr<Reader> reader_;
};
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
std::string StatusName(Status s);        // "measured", "failed", "missing", "interrupted"
// Gives every run a run_key, and a client's run and a server's the same one
// where the inputs hold one client and one server output whose runs match.
void JoinRuns(std::vector<Input>& inputs);

// Rates as people read them: bit/s with decimal prefixes (kbit/s = 1000
// bit/s), as networks are quoted, or bytes with thruvex's binary ones
// (KByte/s = 1024 byte/s).
enum class RateUnit { kBit, kByte };
struct Scale {
  std::string name;  // "Mbit/s", "MByte/s"
  double per_unit;   // bytes per second in one of it
};
// The prefix that shows `bytes_per_second` (the largest of a set, for one
// axis) with at least 1 before the point, up to giga.
Scale ScaleFor(double bytes_per_second, RateUnit unit);
// "1.337 Gbit/s", "83.58 Mbit/s": four figures or more, in its own scale.
std::string RateText(double bytes_per_second, RateUnit unit);
// The number of RateText in a given scale: "83.58".
std::string ScaledText(double bytes_per_second, const Scale& scale);
// `value` to the number of significant digits, as a JSON or CSV number.
double RoundToDigits(double value, int digits);
// The significant digits of a printed figure's number ("159.42": 5); at least 1.
int SignificantDigits(const Figure& figure);

// write.cpp. The kinds of JSON document the tool writes, each with the
// version of its own layout: raised when a field of that kind is removed or
// renamed, or its type or meaning changes; new fields leave it as it is.
enum class DocumentKind { kResults, kComparison, kMeshComparison, kLinkMatrices, kClientMatrices, kHistory };
struct DocumentKindInfo {
  const char* name;  // the document's "kind"
  int schema_version;
};
DocumentKindInfo KindInfo(DocumentKind kind);
// The head that every document opens with: kind, schema_version, tool and
// tool_version, in that order.
nlohmann::ordered_json DocumentHead(DocumentKind kind);
std::string ToJson(const std::vector<Input>& inputs);
std::string ToCsv(const std::vector<Input>& inputs);
// Text from the inputs as a terminal may show it: control characters, C1
// ones included, as visible escapes ("\x1b", "\u009b"), bytes that are no
// UTF-8 as U+FFFD.
std::string SafeText(std::string_view text);
// The small text helpers of every room: a text as JSON, null when empty;
// texts joined by "; "; whether a text holds a C0 control or DEL; whether
// it is digits only, one at least.
nlohmann::ordered_json OrNull(const std::string& text);
// What thruvex's notes said of a phase (limited_by, bound_bits_per_second,
// round_trip_ms, idle_seconds, host_drops, network_drops), the fields that a
// result record and a matrix cell share: null where nothing was said, and
// all null without a measurement.
void AddNoteFields(nlohmann::ordered_json& record, const Measurement* m);
// A CSV header line: `leading` and then the keys of `record`, in order.
std::string CsvHeader(const nlohmann::ordered_json& record, std::string_view leading = "");
std::string Joined(const std::vector<std::string>& texts);
bool HasControl(std::string_view text);
bool IsDigits(std::string_view text);
// The length of the UTF-8 sequence that begins at text[at]: 1 to 4, or 0
// when it is none (a stray or cut byte, an overlong form, a surrogate, a code
// point above U+10FFFF).
size_t Utf8Length(std::string_view text, size_t at);
// A CSV field as RFC 4180 quotes it, of SafeText.
std::string CsvField(std::string_view text);
// A number as JSON writes it: integers without a fraction, others shortest.
std::string NumberText(double value);

// table.cpp: the results as a table per input, protocol and measuring end,
// block size against direction; the page and --table show them.
// A direction as people read it: "Tx" and "Rx" for a client, and for a
// server what it did ("received", "sent"), which JSON and CSV keep as the
// direction of the data, Tx and Rx.
std::string DirectionLabel(End e, Direction d);
// The same with the server named: "Tx", "server received", "server sent".
std::string ColumnLabel(End e, Direction d);
// Whether a figure of this protocol, end and direction is one that no
// receiver counted: a UDP server's sending figure is what it handed to the
// system, and the client's Rx says how much of it arrived. TCP delivers what
// its sender counts, and a UDP client's Tx is what the server counted.
bool SentUncounted(Protocol p, End e, Direction d);
// What such a column is called where it is named alone, in summaries and
// legends: "server sent, not counted at the receiver".
std::string UncountedLabel(End e, Direction d);
// The line below a grid that has such figures.
inline constexpr const char* kUncountedNote =
    "server sent: what the server handed to the system, not counted at the receiver (the client's Rx is what "
    "arrived)";
struct ResultCell {
  std::optional<double> rate;  // the median of the figures that count
  std::optional<double> loss;  // percent, the median, UDP clients only
  int results = 0;             // results of the row and direction
  int counted = 0;             // those whose figure counts
  std::string gap;             // without a figure that counts: why ("failed")
  // A counting result whose figure is not the link's, as thruvex noted (a
  // window, an idle receiver): the cell is marked "*" and names it.
  const Measurement* limited = nullptr;
  // The counting results whose loss thruvex split with a queue note (this
  // host's drops and the network's), in input order.
  std::vector<const Measurement*> split;
};
struct ResultRow {
  std::string label;
  int64_t block_size = 0;
  std::array<ResultCell, 2> cells;  // Tx, Rx
};
struct ResultGrid {
  std::string input;
  Protocol protocol = Protocol::kUnknown;
  End measured_by = End::kClient;
  int runs = 0;
  bool with_loss = false;       // some cell has a loss
  double highest = 0;           // bytes per second: the scale of the whole grid
  std::vector<ResultRow> rows;  // by block size
};
std::vector<ResultGrid> ResultGrids(const Input& input);
std::vector<ResultGrid> ResultGrids(const std::vector<Input>& inputs);
// "tcp.log: TCP client, 6 block sizes 1k to 32k, peak 14.19 Gbit/s (Rx, 32k)",
// and for UDP clients the worst loss.
std::string GridSummary(const ResultGrid& grid, RateUnit unit);
std::vector<std::string> GridColumns(const ResultGrid& grid, const Scale& scale);
std::string GridCellText(const ResultCell& cell, const Scale& scale);
// Whether the grid shows a figure that no receiver counted (kUncountedNote).
bool GridHasUncounted(const ResultGrid& grid);
// What held back the grid's marked cells, a line each ("8k Tx: window: at
// most 77.50 Mbit/s, 20.3 ms round trip"); empty when none is marked.
std::vector<std::string> GridLimits(const ResultGrid& grid, RateUnit unit);  // "1.337", "failed", "-"
std::string GridLossText(const ResultCell& cell);                            // "9%", "-"
// The loss splits of the grid's cells, a line each ("1k Rx: receive_queue:
// 1411 dropped by this host, 0 lost by the network"); empty when none.
std::vector<std::string> GridSplits(const ResultGrid& grid, RateUnit unit);
inline constexpr const char* kSplitsHeading = "UDP loss as thruvex split it (this host's socket queue, the network):";
// --table: every grid with its summary line.
std::string ResultsText(const std::vector<Input>& inputs, RateUnit unit);

// plot.cpp.
enum class PlotFormat { kSvg, kPng };
// The format that the output file's name asks for; empty for any other name.
std::optional<PlotFormat> PlotFormatFor(std::string_view path);
struct Comparison;
struct PlotRequest {
  std::string output;
  PlotFormat format = PlotFormat::kSvg;
  RateUnit unit = RateUnit::kBit;
  // The gate's limit, drawn on the ratio axis when comparing.
  std::optional<double> fail_below;
  std::string fail_below_text;
  // With a comparison: its rows, for the ratios; the inputs are the base's
  // (the first base_inputs) and then the new side's.
  const std::vector<Comparison>* compared = nullptr;
  size_t base_inputs = 0;
};
// The gnuplot script that draws the inputs; empty when there is no figure to
// draw.
std::optional<std::string> PlotScript(const std::vector<Input>& inputs, const PlotRequest& request);
// The picture's title: the inputs' file names, base and new when comparing.
std::string PlotTitle(const std::vector<Input>& inputs, const PlotRequest& request);
// gnuplot's SVG with its <title> ("Gnuplot") replaced by `title`.
std::string RetitleSvg(const std::string& svg, const std::string& title);
// Runs `program` (looked up in PATH) with the script on its standard input
// and its standard output on `output_fd` (never this program's); an empty
// result on success, else what went wrong.
std::string RunGnuplot(const std::string& script, int output_fd, const std::string& program = "gnuplot");
// Checks that the plot's file can be written, before gnuplot runs: empty when
// it can, else the reason ("No such file or directory").
std::string CheckWritable(const std::string& path);

// compare.cpp. Each side of a row: every result of the row in that side's
// inputs, summarised.
struct Side {
  std::vector<const Measurement*> results;
  int measured = 0;              // results whose figure counts
  std::optional<double> median;  // bytes per second, of those that count
  std::optional<double> min, max;
  std::optional<double> median_loss;  // percent, UDP client rows
  int digits = 0;                     // the fewest significant digits of a figure that counts
  // Of the figures that count, those limited by a window or an idle
  // receiver (NotTheLinks), and their kinds, each once.
  int limited = 0;
  std::vector<Limit> limits;
};

enum class Verdict {
  kPass,
  kBelow,        // the ratio of medians is below the gate
  kMissing,      // base has a figure above 0; new lacks one in some run
  kLossRise,     // UDP loss rose by more than the limit
  kNotCompared,  // base has no figure above 0: nothing to hold new against
  // A figure of either side is limited by a window or an idle receiver: its
  // ratio is no measure of the link, so the row passes nothing.
  kLimited,
};

struct Comparison {
  Protocol protocol = Protocol::kUnknown;
  End measured_by = End::kClient;
  Direction direction = Direction::kTx;
  std::string label;
  int64_t block_size = 0;
  Side base, next;
  std::optional<double> ratio;      // of medians, when both have one and base's is above 0
  std::optional<double> loss_rise;  // percentage points, new - base
  Verdict verdict = Verdict::kPass;
  // A side holds a figure that is not the link's: the ratio is shown, flagged.
  bool flagged = false;
  // A link of a mesh, rows compared link by link: the host that sent and the
  // one that received. Empty for the rows of runs.
  std::string source, destination;
};
std::string LinkName(const Comparison& row);  // "alpha to beta"
// The flag of a row, as the table shows it: "base window, new receiver_idle
// 1 of 3"; empty when the row is not flagged.
std::string FlagText(const Comparison& row);

struct Gate {
  std::optional<double> fail_below;  // none: no gate
  std::string fail_below_text;       // as given, for messages; empty: the shortest form
  double max_loss_rise = 1;          // percentage points
};

struct CompareResult {
  std::vector<std::string> base_names, new_names;
  std::vector<Comparison> rows;
  Gate gate;
  int failing = 0;
  // Not empty when the comparison means nothing: no row with figures on
  // both sides, or sides of different protocols.
  std::string trouble;
  std::string summary;  // the one-line verdict
  // A side with fewer than 3 runs of a row: its medians are noise.
  std::vector<std::string> warnings;
  bool links = false;  // the rows are a mesh's links (source and destination)
};

CompareResult Compare(const std::vector<Input>& base, const std::vector<Input>& next, const Gate& gate);
// The gate's work on rows whose sides hold their results: each side
// summarised, each row's ratio, loss rise and verdict, and the result's
// failing count, trouble (sides of different protocols, nothing compared),
// verdict line and warnings. `r.gate` is the gate.
void Judge(CompareResult& r, const std::set<Protocol>& base_protocols, const std::set<Protocol>& new_protocols);
std::string VerdictName(Verdict v);  // "pass", "below", "missing", "loss rise", "not compared", "limited"
// The limit as given: "1.175", never rounded.
std::string GateLimitText(const Gate& gate);
// A ratio to `decimals` places, or more where fewer would put it on the other
// side of the limit.
std::string RatioText(double ratio, const Gate& gate, int decimals);
std::string CompareTable(const CompareResult& result, RateUnit unit);
std::string CompareCsv(const CompareResult& result);
std::string CompareJson(const CompareResult& result);

// html.cpp: one self-contained page; `svg` is the plot, or empty.
std::string ToHtml(const std::vector<Input>& inputs, const CompareResult* compared, RateUnit unit,
                   const std::string& svg);

// matrix.cpp: every pair of a fleet, as matrices. A pair is one client's
// run against one server, named SRC_DST_PROTO.txt (SRC the client, DST the
// server) or listed in the fleet's mesh.json.
struct MeshHost {
  std::string name;
  std::string problem;  // why the host could not take part; empty when none
};
// One pair of a fleet: its client's output, or why there is none.
struct MeshPair {
  Protocol protocol = Protocol::kUnknown;
  std::string client, server;
  std::string file;              // as mesh.json names it, or the file given; empty when missing
  std::string missing;           // why there is no file, when mesh.json says
  std::string errors;            // what the client reported although it measured
  std::string started;           // when the pair's run began, as mesh.json records it; empty when not
  const Input* input = nullptr;  // the file as read; null when missing
};
struct Mesh {
  std::vector<MeshHost> hosts;
  std::vector<MeshPair> pairs;
  std::string block;           // the one block size every client ran, or empty
  std::string started, ended;  // the mesh's run, as mesh.json records it; empty when not
  // No mesh.json: the pairs are those that the files' names give, and
  // nothing says which others the fleet meant to run.
  bool named_only = false;
};
// A UTC time as mesh.json records it, "2026-12-25T02:03:04Z" (a fraction of
// a second allowed), in seconds since 1970; empty when it is no such time.
std::optional<int64_t> UtcSeconds(std::string_view text);
// mesh.json, or the reason it cannot be used.
struct MeshRead {
  Mesh mesh;
  std::string error;
};
MeshRead ParseMesh(std::string_view text);
struct PairName {
  std::string client, server;
  Protocol protocol = Protocol::kUnknown;
};
// SRC_DST_PROTO.txt (the name without its folder) as client, server and
// protocol; with `error` set to the reason when it does not split so.
PairName ParsePairName(std::string_view name, std::string& error);

enum class CellState {
  kMeasured,     // the client's figure
  kFailed,       // the pair's output holds the phase, without a figure that counts
  kMissing,      // the pair has no output, or its output lacks this block size
  kNotMeasured,  // no client on the row's host ran against the column's
  kSelf,         // the diagonal
};
std::string CellStateName(CellState s);  // "measured", "failed", "missing", "not measured", "self"
struct MatrixCell {
  CellState state = CellState::kNotMeasured;
  const Measurement* result = nullptr;  // measured or failed: the client's record
  std::string file;                     // the pair's output, when it has one
  std::string reason;                   // missing or failed: why
  std::string errors;                   // what the client reported although it measured
  // The pair that measured the cell, and the phase of its client's run: Tx
  // when the pair's client sent, Rx when its server did. Empty client when
  // no pair ran between the two hosts.
  std::string client, server;
  Direction phase = Direction::kTx;
  std::string measured_at;  // the pair's start, as mesh.json records it; empty when not
  // Link matrices, when both pairs of the two hosts ran: which one's figure
  // the cell holds, and the other's.
  std::string comment;
  // The cell's pair has no figure at all: its reason is the mesh summary's,
  // given there once.
  bool pair_missing = false;
};
// A link matrix: rows the sending host, columns the receiving one; each
// cell from the pair that measured the link, the row's client's Tx or the
// column's client's Rx (`direction` is Tx). With by_client: rows the client,
// columns the server; Tx: data sent from the row's host to the column's, Rx:
// from the column's host to the row's, both as the client measured them.
struct Matrix {
  Protocol protocol = Protocol::kUnknown;
  std::string label;  // empty when no output of the protocol names a block size
  int64_t block_size = 0;
  Direction direction = Direction::kTx;
  std::vector<MatrixCell> cells;  // row by row, hosts.size() squared
  int filled = 0;                 // cells measured
};
// The pairs of a mesh: how many, how many have no figure at all, and why,
// a line per host that could not take part ("delta: unreachable: ...") and
// one per other pair without a figure ("alpha to beta (TCP): no output").
struct MeshSummary {
  int pairs = 0;
  int missing = 0;
  std::vector<std::string> reasons;
  // Without mesh.json: the hosts that the files name, and the pairs of them
  // (per protocol the files hold) without a file, "a and c", with " (UDP)"
  // after it when the files hold both protocols.
  bool named_only = false;
  std::vector<std::string> named_hosts;
  int host_pairs = 0;
  std::vector<std::string> without_file;
};
// "mesh incomplete: 3 of 6 pairs missing", "mesh complete: 6 pairs measured";
// without mesh.json "no mesh.json: 1 of 3 pairs of hosts a, b, c has no file:
// a and c", never a verdict on the whole mesh.
std::string SummaryLine(const MeshSummary& summary);
struct MatrixSet {
  std::string source;          // the folder, or empty for files
  std::string run;             // the run read when the folder holds dated runs, else empty
  bool by_client = false;      // Tx and Rx matrices by client, not link matrices
  std::string started, ended;  // the mesh's run, when recorded
  std::vector<MeshHost> hosts;
  std::vector<Matrix> matrices;
  MeshSummary summary;
  const MatrixCell& At(const Matrix& m, size_t row, size_t column) const {
    return m.cells[row * hosts.size() + column];
  }
};
// The matrices of the pairs: hosts are mesh.json's (in its order), then
// those that only the pairs name (sorted). Link matrices, one per protocol
// and block size, or with `by_client` a Tx and an Rx matrix each.
MatrixSet BuildMatrices(const Mesh& mesh, bool by_client = false);
// The figure of a measured cell, in bytes per second; empty for others.
std::optional<double> CellRate(const MatrixCell& cell);
// The UDP loss of a measured cell's phase, in percent; empty when none was printed.
std::optional<int64_t> CellLoss(const MatrixCell& cell);
std::string MatrixTitle(const Matrix& m, bool by_client = false);  // "TCP 8k", by client "TCP 8k Tx"
std::string MatrixText(const MatrixSet& set, RateUnit unit);
std::string MatrixCsv(const MatrixSet& set);
std::string MatrixJson(const MatrixSet& set);
// The link matrices in the Prometheus text exposition format.
std::string MatrixOpenMetrics(const MatrixSet& set);
// plot.cpp: each matrix as a heatmap, the figures written in the cells, in
// one colour scale per protocol: from the slowest (0) to the fastest (1).
struct PaletteStop {
  double at;
  const char* colour;  // "#rrggbb"
};
const std::vector<PaletteStop>& MatrixPalette();
// The colours of a cell without a figure: empty (the host itself, no pair),
// and missing or failed (drawn hatched too).
inline constexpr const char* kEmptyCellColour = "#ffffff";
inline constexpr const char* kMissingCellColour = "#bdbdbd";
// A UDP cell that lost this share or more (percent) is outlined in this colour.
inline constexpr int64_t kLossyPercent = 1;
inline constexpr const char* kLossyCellBorder = "#000000";
std::optional<std::string> MatrixPlotScript(const MatrixSet& set, const PlotRequest& request);
std::string MatrixPlotTitle(const MatrixSet& set);
// html.cpp: the page of the matrices; `svg` is their heatmaps, or empty.
std::string MatrixHtml(const MatrixSet& set, RateUnit unit, const std::string& svg);

// runs.cpp: a fleet's dated runs, DIR/<stamp>/ with the stamp the run's UTC
// time, "20261225T020304Z", and DIR/latest naming the newest.
bool IsRunStamp(std::string_view name);
// "20261225T020304Z" as "2026-12-25T02:03:04Z"; empty when it is no stamp.
std::string StampTime(std::string_view name);
// The newest of the names that are stamps; empty when none is.
std::string NewestStamp(const std::vector<std::string>& names);
// One run of a mesh as read.
struct MeshRun {
  std::string name;    // the run folder's own name: its stamp, or "" for a folder given as it is
  std::string folder;  // the folder read
  std::string time;    // UTC ISO 8601: when the mesh started, else the stamp's time; empty when neither
  Mesh mesh;
};
// A link: data sent from one host (source) to another (destination).
struct LinkKey {
  Protocol protocol = Protocol::kUnknown;
  int64_t block_size = 0;
  std::string label;
  std::string source, destination;
};
struct LinkFigures {
  LinkKey key;
  std::vector<const Measurement*> results;  // the client records of the pair that measured it
};
// Each link of a mesh and the records that measured it: A to B is A's Tx as
// the client against server B, else B's Rx as the client against server A.
std::vector<LinkFigures> LinksOf(const Mesh& mesh);
// Meshes compared link by link: a row per link (protocol, block size,
// source, destination), each side the records of all its runs.
struct MeshComparison {
  CompareResult result;
  std::vector<std::string> hosts;  // of all runs, for the ratio matrices
  // A line per run whose mesh missed pairs: "new 20261225T020000Z: mesh
  // incomplete: 3 of 6 pairs missing".
  std::vector<std::string> incomplete;
};
MeshComparison CompareMeshes(const std::vector<const MeshRun*>& base, const std::vector<const MeshRun*>& next,
                             const Gate& gate);
// Each link's rate over the runs.
struct HistoryRun {
  std::string name, time;
};
struct HistoryPoint {
  size_t run = 0;              // of History::runs
  std::optional<double> rate;  // bytes per second, the median of the run's figures that count; none: failed
  std::optional<double> loss;  // percent, UDP
  int digits = 0;              // the fewest significant digits of the figures
};
struct HistorySeries {
  LinkKey key;
  std::vector<HistoryPoint> points;  // in the order of the runs; a run without the link has none
};
struct History {
  std::string source;  // the folder of runs
  std::vector<std::string> hosts;
  std::vector<HistoryRun> runs;       // oldest first
  std::vector<HistorySeries> series;  // by protocol, block size, source and destination
};
// The runs given oldest first.
History BuildHistory(const std::vector<const MeshRun*>& runs);
// A link at a glance: its figure in the last run, its median over the runs,
// and their ratio; for UDP the same of its loss.
struct HistoryRow {
  size_t series = 0;                             // of History::series
  bool in_last = false;                          // the last run measured the link (a figure or failed)
  std::optional<double> last;                    // bytes per second, the last run's; none: missing or failed there
  std::optional<double> median;                  // of the runs' figures
  std::optional<double> ratio;                   // last / median
  std::optional<double> last_loss, median_loss;  // percent, UDP
  int digits = 0;                                // the fewest significant digits of the figures
};
// The ratio below which the verdict names a link: ThruvexLinkSlow's.
inline constexpr double kHistorySlow = 0.8;
// The rows, worst first: links that the last run did not measure (or
// measured without a figure), then by ratio, lowest first.
std::vector<HistoryRow> HistoryRows(const History& h);
std::string HistoryRatioText(double ratio);  // "0.39"
// Whether the last loss is above the link's median loss.
bool LossRose(const HistoryRow& row);
// "TCP 8k alpha to beta.lab"
std::string HistoryLinkName(const LinkKey& key);
// The verdict: the links below kHistorySlow of their median, those the last
// run lacks, those whose loss rose, each a heading ("1 link below 0.8 of its
// median") and its links ("TCP 8k a to b fell to 0.39"), at most 5 and "and
// 3 more"; a heading alone when none.
struct VerdictPart {
  std::string heading;
  std::vector<std::string> links;
};
std::vector<VerdictPart> HistoryVerdict(const History& h, const std::vector<HistoryRow>& rows);
std::string HistoryGroupTitle(const LinkKey& key);  // "TCP 8k"
// The unit that the history's highest figure reads in; `udp` tells whether
// any link is a UDP one (whose loss the views add).
Scale HistoryScale(const History& h, RateUnit unit, bool& udp);
std::string HistoryText(const History& h, RateUnit unit);
std::string HistoryCsv(const History& h);
std::string HistoryJson(const History& h);
// plot.cpp: a chart per protocol, block size and sending host, a line per
// receiving host, the rate against the run's time; for UDP the loss too, on
// the right axis.
std::optional<std::string> HistoryPlotScript(const History& h, const PlotRequest& request);
std::string HistoryPlotTitle(const History& h);
// html.cpp: the pages of the gate between meshes (the verdict, the ratio
// matrices and the table) and of the history (the charts and the table).
std::string MeshGateHtml(const MeshComparison& compared, RateUnit unit);
std::string HistoryHtml(const History& h, RateUnit unit, const std::string& svg);

// messages.cpp: the exit statuses, and the one place that prints the
// tool's messages. Trouble and Refuse report a fault; UsageError one of the
// command line, with the pointer to --help.
inline constexpr int kOk = 0;
inline constexpr int kBelowGate = 1;
inline constexpr int kTrouble = 2;
inline constexpr const char* kStdinName = "(standard input)";
int Trouble(const std::string& message);  // kTrouble
int UsageError(const std::string& message);
bool Refuse(const std::string& message);  // false

// files.cpp: the file edge. Each routine reports its own failure.
// Closes a descriptor of this program's own, never standard input.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ > STDIN_FILENO) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file of a --matrix folder, whose real path is `folder`; -1 after the report.
int OpenInFolder(const std::string& path, const std::string& folder);
// The whole of a file up to `limit` bytes; false after the report.
bool ReadBounded(int fd, const std::string& name, size_t limit, std::string& text);
// Reads thruvex's output from each file ("-": standard input); false after the report.
bool ReadInputs(const std::vector<std::string>& files, std::vector<Input>& inputs);
// One input, of a --matrix folder whose real path is `folder` when not empty.
bool ReadInput(const std::string& file, const std::string& folder, Input& input);
bool IsFolder(const std::string& path);
// Draws `script` into `file` as `request` asks; empty on success, else the message.
std::string DrawPlot(const std::optional<std::string>& script, const std::string& title, const PlotRequest& request,
                     const std::string& file);
// The plot as SVG text for a page; empty, with a note, when it cannot be drawn.
std::string PageSvg(const std::optional<std::string>& script, const std::string& title);
bool WritePage(const std::string& file, const std::string& page);
// The metrics for a textfile collector, whole or not at all.
bool WriteMetrics(const std::string& file, const std::string& text);

// runs.cpp: loading a fleet. Each routine reports its own failure.
// The pairs of a fleet's results, from DIR/mesh.json or the files' names;
// `inputs` holds what the pairs point to.
bool ReadFleet(const std::vector<std::string>& files, Mesh& mesh, std::list<Input>& inputs, std::string& source);
bool CheckPairs(const Mesh& mesh);
std::string RealPath(const std::string& path, std::string& real);
bool ListRuns(const std::string& dir, std::vector<std::string>& runs);
bool ResolveRun(const std::string& path, std::string& folder, std::string& chosen);
bool LoadRun(const std::string& folder, const std::string& name, MeshRun& run, std::list<Input>& inputs);

// cmdline.cpp: the command line and the run.
struct Options {
  bool json = false;
  bool csv = false;
  bool compare = false;
  bool matrix = false;
  bool table = false;
  bool by_client = false;
  std::string metrics;  // --prometheus's file
  std::string history;  // the folder of runs
  unsigned given = 0;   // the options given, as the mode table's switches
  std::string plot;
  std::string html;
  RateUnit unit = RateUnit::kBit;
  Gate gate;
  bool loss_given = false;
  std::vector<std::string> files;
  std::vector<std::string> base, next;
};
// The command line read: the options; or, when it ends the run, the exit
// status with the text for standard output (--help, --version) or the
// refusal for standard error.
struct ParsedOptions {
  Options options;
  std::optional<int> exit;
  std::string text;
  std::string refusal;
};
// `args` as main has them, the program's name first.
ParsedOptions ParseOptions(const std::vector<std::string>& args);
int Main(int argc, char** argv);

}  // namespace thruvex::report
