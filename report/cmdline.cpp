// thruvex-report's command line and run: the option table and the mode
// table, from which the parser, the help and every refusal come, and the
// dispatch: the runner of each mode, which reads (files.cpp, runs.cpp),
// writes what was asked beside standard output, and ends in the one output
// step. SIGPIPE is decided once, in Main.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "report.h"

namespace thruvex::report {
namespace {

// The help's head and tail; its option lines come from the option table.
constexpr const char* kHelpHead =
    "Usage: thruvex-report [OPTION]... [FILE]...\n"
    "  or:  thruvex-report --compare [OPTION]... BASE NEW\n"
    "  or:  thruvex-report [OPTION]... --base=FILE... --new=FILE...\n"
    "  or:  thruvex-report --matrix [OPTION]... DIR|FILE...\n"
    "  or:  thruvex-report --matrix [OPTION]... --base=RUN... --new=RUN...\n"
    "  or:  thruvex-report --matrix [OPTION]... --history=DIR\n"
    "  or:  thruvex-report --table [OPTION]... [FILE]...\n"
    "Read what a thruvex client or server printed (standard output, with\n"
    "standard error mixed in or not) from each FILE, or from standard input when\n"
    "FILE is - or missing, and write its results as JSON (the default) or CSV.\n"
    "\n";
constexpr const char* kHelpTail =
    "\n"
    "Exit status: 0 on success, 1 when --fail-below finds a regression, 2 on\n"
    "trouble (bad options, unreadable input, input that is not thruvex output,\n"
    "a plot or page that cannot be written, a comparison with nothing compared\n"
    "or with sides of different protocols).\n";

// A number above (or, for a limit, at least) 0, or empty.
std::optional<double> NumberArgument(const char* text, bool zero_allowed) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 || (value == 0 && !zero_allowed))
    return std::nullopt;
  return value;
}

int RunMatrix(const Options& o);
int RunMeshGate(const Options& o);
int RunHistory(const Options& o);
int Run(const Options& o);

// The switches of the mode table: what an option given means to the modes,
// one bit each.
enum Switch : unsigned {
  kNoSwitch = 0,
  kJsonBit = 1U << 0,
  kCsvBit = 1U << 1,
  kPlotBit = 1U << 2,
  kHtmlBit = 1U << 3,
  kUnitBit = 1U << 4,
  kCompareBit = 1U << 5,
  kBaseBit = 1U << 6,
  kNewBit = 1U << 7,
  kGateBit = 1U << 8,
  kLossBit = 1U << 9,
  kMatrixBit = 1U << 10,
  kTableBit = 1U << 11,
  kByClientBit = 1U << 12,
  kMetricsBit = 1U << 13,
  kHistoryBit = 1U << 14,
};
constexpr unsigned kSides = kBaseBit | kNewBit;

// What an option's argument does to the options: empty, or why the
// argument is refused.
using Setter = std::string (*)(Options& o, const char* argument);

// The check of a file name that an option names, made once the options
// go together: empty, or the refusal.
std::string CheckFileName(const char* option, const std::string& name) {
  if (HasControl(name)) return std::string(option) + ": the file name holds a control character";
  return {};
}

// One option: everything about it is in its row. The getopt table, the
// help's option lines, the names in messages and the switches of the mode
// table come from these rows, and so do the refusals of options that need
// or exclude another.
struct OptionRow {
  const char* name;      // the long name, without "--"
  char short_name;       // 0: none
  const char* argument;  // the help's name of its argument; nullptr: none
  const char* help;      // its help, lines after the first indented by the help
  Switch sets;           // kNoSwitch: --help and --version
  unsigned needs;        // switches that must be given with it
  unsigned excludes;     // switches it cannot be given with
  Setter set;
  // Checked once the options go together, on what `set` stored; may be null.
  std::string (*check)(const Options& o);
  const char* alias = nullptr;  // a second long name, kept for earlier callers
};

constexpr OptionRow kOptions[] = {
    {"json", 'j', nullptr, "write the results as JSON", kJsonBit, 0, kCsvBit,
     [](Options& o, const char*) { return (o.json = true, std::string()); }, nullptr},
    {"csv", 'c', nullptr, "write the results as CSV", kCsvBit, 0, 0,
     [](Options& o, const char*) { return (o.csv = true, std::string()); }, nullptr},
    {"table", 0, nullptr,
     "write the results as text: per input a summary\n"
     "line and a table of block size against direction\n"
     "(and UDP loss), in one unit",
     kTableBit, 0, 0, [](Options& o, const char*) { return (o.table = true, std::string()); }, nullptr},
    {"plot", 'p', "FILE",
     "draw throughput against block size into FILE.svg or\n"
     "FILE.png with gnuplot; alone it writes no other output",
     kPlotBit, 0, 0, [](Options& o, const char* a) { return (o.plot = a, std::string()); },
     [](const Options& o) -> std::string {
       if (o.plot.empty()) return {};
       if (!PlotFormatFor(o.plot)) return "--plot draws SVG or PNG: the file name must end in .svg or .png";
       return CheckFileName("--plot", o.plot);
     }},
    {"html", 0, "FILE",
     "write one self-contained page: the verdict when\n"
     "comparing, a summary line per input, the plot and\n"
     "the tables",
     kHtmlBit, 0, 0, [](Options& o, const char* a) { return (o.html = a, std::string()); },
     [](const Options& o) { return CheckFileName("--html", o.html); }},
    {"unit", 0, "UNIT",
     "bit (the default: kbit/s, Mbit/s, Gbit/s) or byte\n"
     "(KByte/s, MByte/s, GByte/s) in tables and plots",
     kUnitBit, 0, 0,
     [](Options& o, const char* a) {
       if (std::strcmp(a, "bit") == 0) return (o.unit = RateUnit::kBit, std::string());
       if (std::strcmp(a, "byte") == 0) return (o.unit = RateUnit::kByte, std::string());
       return std::string("invalid unit '") + a + "' for --unit: give bit or byte";
     },
     nullptr},
    {"compare", 0, nullptr,
     "compare two inputs, BASE and NEW: per protocol, end,\n"
     "direction and block size the median of each side,\n"
     "its min and max, and the ratio of medians NEW/BASE",
     kCompareBit, 0, 0, [](Options& o, const char*) { return (o.compare = true, std::string()); }, nullptr},
    {"base", 0, "FILE", "an input of the base side; give it once per file", kBaseBit, 0, 0,
     [](Options& o, const char* a) { return (o.base.emplace_back(a), std::string()); }, nullptr},
    {"new", 0, "FILE",
     "an input of the new side; give it once per file\n"
     "(either implies --compare; every input may hold\n"
     "several runs); with --matrix, RUN for FILE: compare\n"
     "meshes link by link (protocol, block size, sender,\n"
     "receiver) with the gate of --compare; RUN is a run's\n"
     "folder, or a DIR of runs for its latest; several RUNs\n"
     "of a side give the median of their figures per link",
     kNewBit, 0, 0, [](Options& o, const char* a) { return (o.next.emplace_back(a), std::string()); }, nullptr},
    {"fail-below", 0, "RATIO",
     "when comparing: end with status 1 when a ratio of\n"
     "medians is below RATIO, a new run lacks a figure\n"
     "that the base has, UDP loss rose too much, or a\n"
     "figure was limited by a window or an idle receiver\n"
     "(as thruvex noted; marked * and never passed)",
     kGateBit, 0, 0,
     [](Options& o, const char* a) {
       const std::optional<double> ratio = NumberArgument(a, false);
       if (!ratio) return std::string("invalid ratio '") + a + "' for --fail-below: give a number above 0";
       o.gate.fail_below = ratio;
       o.gate.fail_below_text = a;  // printed as given, never rounded
       return std::string();
     },
     nullptr},
    {"max-loss-rise", 0, "PP",
     "with --fail-below: the loss rise allowed, in\n"
     "percentage points (default 1)",
     kLossBit, kGateBit, 0,
     [](Options& o, const char* a) {
       const std::optional<double> points = NumberArgument(a, true);
       if (!points)
         return std::string("invalid rise '") + a + "' for --max-loss-rise: give percentage points, 0 or more";
       o.gate.max_loss_rise = *points;
       o.loss_given = true;
       return std::string();
     },
     nullptr},
    {"matrix", 'm', nullptr,
     "read a fleet's results, DIR/SRC_DST_PROTO.txt and\n"
     "DIR/mesh.json, or FILEs named SRC_DST_PROTO.txt, and\n"
     "write one link matrix per protocol and block size\n"
     "as text (the default), CSV or JSON: rows the\n"
     "sending host, columns the receiving one, each link\n"
     "from the sender's Tx when it ran the client, else\n"
     "from the receiver's Rx; --plot draws heatmaps,\n"
     "--html a page. A DIR of dated runs\n"
     "(DIR/YYYYMMDDTHHMMSSZ/, UTC) gives its latest:\n"
     "DIR/latest, else the newest run",
     kMatrixBit, 0, 0, [](Options& o, const char*) { return (o.matrix = true, std::string()); }, nullptr},
    {"by-client", 0, nullptr,
     "with --matrix: a Tx and an Rx matrix per protocol\n"
     "and block size instead, rows the client, columns\n"
     "the server, as each client measured them",
     kByClientBit, kMatrixBit, 0, [](Options& o, const char*) { return (o.by_client = true, std::string()); }, nullptr},
    {"prometheus", 0, "FILE",
     "with --matrix: write the link figures, the pairs\n"
     "measured and missing and the mesh's end into FILE\n"
     "in Prometheus's text format (for node_exporter's\n"
     "textfile collector), atomically; alone it writes\n"
     "no other output (--openmetrics=FILE is the same)",
     kMetricsBit, kMatrixBit, 0, [](Options& o, const char* a) { return (o.metrics = a, std::string()); },
     [](const Options& o) { return CheckFileName("--prometheus", o.metrics); }, "openmetrics"},
    {"history", 0, "DIR",
     "with --matrix: each link's rate over DIR's dated\n"
     "runs, as text, CSV or JSON; --plot and --html\n"
     "draw a chart per protocol, block size and sender",
     kHistoryBit, kMatrixBit, 0,
     [](Options& o, const char* a) {
       if (*a == '\0') return std::string("--history needs a folder of runs");
       return (o.history = a, std::string());
     },
     nullptr},
    {"help", 'h', nullptr, "display this help and exit", kNoSwitch, 0, 0, nullptr, nullptr},
    {"version", 'V', nullptr, "output version information and exit", kNoSwitch, 0, 0, nullptr, nullptr},
};

// The name of a switch in messages: that of its first option.
std::string SwitchName(unsigned bit) {
  for (const OptionRow& row : kOptions) {
    if (row.sets == bit) return std::string("--") + row.name;
  }
  return {};
}

unsigned LowestBit(unsigned bits) { return bits & (~bits + 1); }

// A mode: the switches that pick it (all of `picks`, and one of `any` at
// least when it is not 0), those it takes besides, what one it does not take
// hears ({} is that option), which switches it needs all of, and how many
// FILE operands it takes. The first row that is picked is the mode.
struct Mode {
  unsigned picks;
  unsigned any;
  unsigned takes;
  const char* refusal;
  unsigned needs;
  const char* needs_refusal;
  int files_least, files_most;  // -1: any number
  // When there are too few or too many: {} is the first operand, # the count.
  const char* files_refusal;
  int (*run)(const Options&);
};
constexpr unsigned kOutputs = kJsonBit | kCsvBit | kPlotBit | kHtmlBit | kUnitBit;
constexpr const char* kTogether = "--base and --new go together: give each at least once";
constexpr const char* kNamedBySides = "with --base and --new every input is named by one of them: '{}' is neither";
constexpr Mode kModes[] = {
    {kTableBit, 0, kPlotBit | kHtmlBit | kUnitBit, "--table and {} exclude each other", 0, "", 0, -1, "", Run},
    {kMatrixBit, kSides, kJsonBit | kCsvBit | kHtmlBit | kUnitBit | kGateBit | kLossBit,
     "{} does not go with --matrix --base and --new", kSides, kTogether, 0, 0, kNamedBySides, RunMeshGate},
    {kMatrixBit | kHistoryBit, 0, kOutputs, "{} does not go with --matrix --history", 0, "", 0, 0,
     "--history reads one folder of runs: '{}' is not for it", RunHistory},
    {kMatrixBit, 0, kOutputs | kByClientBit | kMetricsBit,
     "--matrix does not compare: leave out --compare, --base, --new and --fail-below", 0, "", 1, -1,
     "--matrix needs a folder of results or files named SRC_DST_PROTO.txt", RunMatrix},
    {0, kSides, kOutputs | kCompareBit | kGateBit | kLossBit, "", kSides, kTogether, 0, 0, kNamedBySides, Run},
    {kCompareBit, 0, kOutputs | kGateBit | kLossBit, "", 0, "", 2, 2, "--compare needs two inputs, BASE and NEW, not #",
     Run},
    {0, 0, kOutputs, "{} needs --compare", 0, "", 0, -1, "", Run},  // the results as data
};

const Mode& PickMode(unsigned given) {
  for (const Mode& mode : kModes) {
    if ((mode.picks & given) == mode.picks && (mode.any == 0 || (mode.any & given) != 0)) return mode;
  }
  return kModes[std::size(kModes) - 1];
}

std::string Filled(std::string text, const std::string& brace, size_t count) {
  if (const size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, brace);
  if (const size_t at = text.find('#'); at != std::string::npos) text.replace(at, 1, std::to_string(count));
  return text;
}

// Why the options given do not go together; empty when they do. First each
// option's own needs and exclusions, in the order of the table, then the
// mode's.
std::string Refusal(const Options& o) {
  const unsigned given = o.given;
  for (const OptionRow& row : kOptions) {
    if ((given & row.sets) == 0) continue;
    if (const unsigned clash = given & row.excludes)
      return "--" + std::string(row.name) + " and " + SwitchName(LowestBit(clash)) + " exclude each other";
    if (const unsigned lacking = row.needs & ~given)
      return "--" + std::string(row.name) + " needs " + SwitchName(LowestBit(lacking));
  }
  const Mode& mode = PickMode(given);
  if (const unsigned refused = given & ~(mode.picks | mode.any | mode.takes))
    return Filled(mode.refusal, SwitchName(LowestBit(refused)), 0);
  if ((given & mode.needs) != mode.needs) return mode.needs_refusal;
  const int files = static_cast<int>(o.files.size());
  if (files < mode.files_least || (mode.files_most >= 0 && files > mode.files_most))
    return Filled(mode.files_refusal, o.files.empty() ? "" : o.files[0], o.files.size());
  for (const OptionRow& row : kOptions) {
    if (row.check == nullptr) continue;
    if (std::string refusal = row.check(o); !refusal.empty()) return refusal;
  }
  return {};
}

// The help's option lines: the option and its argument in a column of 26,
// and its help beside it.
std::string HelpText() {
  std::string text = kHelpHead;
  for (const OptionRow& row : kOptions) {
    std::string left = row.short_name != 0 ? std::string("  -") + row.short_name + ", --" : "      --";
    left += row.name;
    if (row.argument != nullptr) left += std::string("=") + row.argument;
    constexpr size_t kColumn = 26;
    left += left.size() + 2 <= kColumn ? std::string(kColumn - left.size(), ' ') : "\n" + std::string(kColumn, ' ');
    std::string help = row.help;
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
      help.insert(at + 1, kColumn, ' ');
    text += left + help + "\n";
  }
  return text + kHelpTail;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  // getopt_long's table and short options, from the rows; the value of a
  // long option is its row's index, above any character.
  constexpr int kRowBase = 256;
  std::vector<option> longs;
  std::string shorts = ":";
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    const OptionRow& row = kOptions[i];
    const int has_arg = row.argument != nullptr ? required_argument : no_argument;
    longs.push_back({row.name, has_arg, nullptr, kRowBase + static_cast<int>(i)});
    if (row.alias != nullptr) longs.push_back({row.alias, has_arg, nullptr, kRowBase + static_cast<int>(i)});
    if (row.short_name != 0) shorts += std::string(1, row.short_name) + (row.argument != nullptr ? ":" : "");
  }
  longs.push_back({nullptr, 0, nullptr, 0});
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  const auto refuse = [&parsed](std::string message) {
    parsed.refusal = std::move(message);
    parsed.exit = kTrouble;
    return parsed;
  };
  opterr = 0;
  optind = 0;  // GNU getopt: start afresh
  for (;;) {
    const int c = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    // The option just read, for messages about it.
    const std::string given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    if (c == ':') return refuse("option '" + given + "' requires an argument");
    const OptionRow* row = nullptr;
    if (c >= kRowBase) {
      row = &kOptions[c - kRowBase];
    } else {
      for (const OptionRow& r : kOptions) {
        if (c != '?' && r.short_name == c) row = &r;
      }
    }
    if (row == nullptr) {
      if (optopt != 0 && given.rfind("--", 0) != 0)
        return refuse(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
      return refuse("unrecognized option '" + given + "'");
    }
    if (row->set == nullptr) {  // --help, --version
      parsed.exit = kOk;
      if (row->short_name == 'h')
        parsed.text = HelpText();
      else
        parsed.text = std::string("thruvex-report (thruvex) ") + THRUVEX_VERSION +
                      "\nCopyright (c) 2026 The thruvex developers. Free to use, no warranty.\n";
      return parsed;
    }
    if (std::string refusal = row->set(o, optarg); !refusal.empty()) return refuse(std::move(refusal));
    o.given |= row->sets;
  }
  for (int i = optind; i < argc; ++i) o.files.emplace_back(argv[i]);
  if (std::string refusal = Refusal(o); !refusal.empty()) return refuse(std::move(refusal));
  if ((o.given & kSides) != 0) {
    o.compare = true;
  } else if (o.compare) {
    o.base = {o.files[0]};
    o.next = {o.files[1]};
  }
  if (o.files.empty() && !o.compare && o.history.empty()) o.files.emplace_back("-");
  return parsed;
}

namespace {

// The one output step of every mode: its document on standard output in
// the shape asked, JSON, CSV or else the mode's text, which is left out when
// the run wrote something else instead (a plot, a page, metrics). kTrouble
// after the report when standard output fails.
int Output(const Options& o, bool written_elsewhere, const std::function<std::string()>& json,
           const std::function<std::string()>& csv, const std::function<std::string()>& text) {
  std::string out;
  if (o.json)
    out = json();
  else if (o.csv)
    out = csv();
  else if (!written_elsewhere)
    out = text();
  const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
    return Trouble(std::string("standard output: ") + std::strerror(errno));
  return kOk;
}

int RunMatrix(const Options& o) {
  Mesh mesh;
  std::list<Input> inputs;  // stays where it is while the pairs point into it
  std::string source, run;
  std::vector<std::string> files = o.files;
  if (files.size() == 1 && !ResolveRun(o.files[0], files[0], run)) return kTrouble;
  if (!ReadFleet(files, mesh, inputs, source) || !CheckPairs(mesh)) return kTrouble;
  MatrixSet set = BuildMatrices(mesh, o.by_client);
  set.source = source;
  set.run = run;

  PlotRequest request;
  request.unit = o.unit;
  // Pictures and pages first: when one fails, standard output stays empty.
  if (!o.plot.empty()) {
    request.format = *PlotFormatFor(o.plot);
    const std::string problem = DrawPlot(MatrixPlotScript(set, request), MatrixPlotTitle(set), request, o.plot);
    if (!problem.empty()) return Trouble(problem);
  }
  if (!o.html.empty()) {
    request.format = PlotFormat::kSvg;
    const std::string page = MatrixHtml(set, o.unit, PageSvg(MatrixPlotScript(set, request), MatrixPlotTitle(set)));
    if (!WritePage(o.html, page)) return kTrouble;
  }
  if (!o.metrics.empty()) {
    // The metrics are the links'.
    MatrixSet links = o.by_client ? BuildMatrices(mesh) : MatrixSet{};
    if (!WriteMetrics(o.metrics, MatrixOpenMetrics(o.by_client ? links : set))) return kTrouble;
  }
  return Output(
      o, !o.plot.empty() || !o.html.empty() || !o.metrics.empty(), [&] { return MatrixJson(set); },
      [&] { return MatrixCsv(set); }, [&] { return MatrixText(set, o.unit); });
}

// A side of the gate between meshes: each RUN a run's folder, or a folder
// of runs for its latest.
bool LoadSide(const std::vector<std::string>& paths, std::list<MeshRun>& runs, std::list<Input>& inputs,
              std::vector<const MeshRun*>& side, std::vector<std::string>& reals) {
  for (const std::string& path : paths) {
    if (!IsFolder(path)) return Refuse(path + ": not a folder of a run, nor of runs");
    std::string folder, chosen, real;
    if (!ResolveRun(path, folder, chosen)) return false;
    if (std::string problem = RealPath(folder, real); !problem.empty()) return Refuse(problem.insert(0, folder + ": "));
    if (!LoadRun(folder, chosen, runs.emplace_back(), inputs)) return false;
    side.push_back(&runs.back());
    reals.push_back(real);
  }
  return true;
}

int RunMeshGate(const Options& o) {
  std::list<Input> inputs;  // stay where they are while the runs point into them
  std::list<MeshRun> runs;
  std::vector<const MeshRun*> base, next;
  std::vector<std::string> base_reals, new_reals;
  if (!LoadSide(o.base, runs, inputs, base, base_reals) || !LoadSide(o.next, runs, inputs, next, new_reals))
    return kTrouble;
  const MeshComparison compared = CompareMeshes(base, next, o.gate);
  const CompareResult& result = compared.result;
  for (const std::string& warning : result.warnings) Trouble("warning: " + warning);
  for (const std::string& real : new_reals) {
    // A run on both sides compares with itself.
    if (std::find(base_reals.begin(), base_reals.end(), real) != base_reals.end())
      Trouble("warning: " + real + " is a run of both sides");
  }
  if (!o.html.empty() && !WritePage(o.html, MeshGateHtml(compared, o.unit))) return kTrouble;
  if (const int status = Output(
          o, false, [&] { return CompareJson(result); }, [&] { return CompareCsv(result); },
          [&] { return CompareTable(result, o.unit); });
      status != kOk)
    return status;
  if (!result.trouble.empty()) return Trouble(result.trouble);
  if (result.failing > 0) {
    Trouble(result.summary);
    return kBelowGate;
  }
  return kOk;
}

int RunHistory(const Options& o) {
  const std::string dir = o.history;
  if (!IsFolder(dir)) return Trouble(dir + ": not a folder of runs");
  std::vector<std::string> names;
  if (!ListRuns(dir, names)) return kTrouble;
  if (names.empty())
    return Trouble(dir + ": no dated runs (folders named by their UTC time, YYYYMMDDTHHMMSSZ, with a mesh.json)");
  std::list<Input> inputs;
  std::list<MeshRun> runs;
  std::vector<const MeshRun*> order;
  const std::string folder = dir.ends_with('/') ? dir : dir + "/";
  for (const std::string& name : names) {
    if (!LoadRun(folder + name, name, runs.emplace_back(), inputs)) return kTrouble;
    order.push_back(&runs.back());
  }
  // Oldest first, by the time each run records.
  std::stable_sort(order.begin(), order.end(), [](const MeshRun* a, const MeshRun* b) {
    return UtcSeconds(a->time).value_or(0) < UtcSeconds(b->time).value_or(0);
  });
  History history = BuildHistory(order);
  history.source = dir;

  PlotRequest request;
  request.unit = o.unit;
  if (!o.plot.empty()) {
    request.format = *PlotFormatFor(o.plot);
    const std::string problem =
        DrawPlot(HistoryPlotScript(history, request), HistoryPlotTitle(history), request, o.plot);
    if (!problem.empty()) return Trouble(problem);
  }
  if (!o.html.empty()) {
    request.format = PlotFormat::kSvg;
    const std::string page =
        HistoryHtml(history, o.unit, PageSvg(HistoryPlotScript(history, request), HistoryPlotTitle(history)));
    if (!WritePage(o.html, page)) return kTrouble;
  }
  return Output(
      o, !o.plot.empty() || !o.html.empty(), [&] { return HistoryJson(history); }, [&] { return HistoryCsv(history); },
      [&] { return HistoryText(history, o.unit); });
}

int Run(const Options& o) {
  // When comparing, `inputs` is a copy of both sides, base first, for the
  // picture and the page; the rows point into `base` and `next`.
  std::vector<Input> inputs, base, next;
  std::optional<CompareResult> compared;
  if (o.compare) {
    if (!ReadInputs(o.base, base) || !ReadInputs(o.next, next)) return kTrouble;
    compared = Compare(base, next, o.gate);
    for (const std::string& warning : compared->warnings) Trouble("warning: " + warning);
    inputs = base;
    inputs.insert(inputs.end(), next.begin(), next.end());
  } else {
    if (!ReadInputs(o.files, inputs)) return kTrouble;
    JoinRuns(inputs);
  }

  PlotRequest request;
  request.unit = o.unit;
  if (compared) {
    request.fail_below = o.gate.fail_below;
    request.fail_below_text = GateLimitText(o.gate);
    request.compared = &compared->rows;
    request.base_inputs = base.size();
  }
  // Pictures and pages first: when one fails, standard output stays empty.
  if (!o.plot.empty()) {
    request.format = *PlotFormatFor(o.plot);
    const std::string problem = DrawPlot(PlotScript(inputs, request), PlotTitle(inputs, request), request, o.plot);
    if (!problem.empty()) return Trouble(problem);
  }
  if (!o.html.empty()) {
    request.format = PlotFormat::kSvg;
    const std::string page = ToHtml(inputs, compared ? &*compared : nullptr, o.unit,
                                    PageSvg(PlotScript(inputs, request), PlotTitle(inputs, request)));
    if (!WritePage(o.html, page)) return kTrouble;
  }

  if (compared) {
    if (const int status = Output(
            o, false, [&] { return CompareJson(*compared); }, [&] { return CompareCsv(*compared); },
            [&] { return CompareTable(*compared, o.unit); });
        status != kOk)
      return status;
    if (!compared->trouble.empty()) return Trouble(compared->trouble);
    if (compared->failing > 0) {
      Trouble(compared->summary);
      return kBelowGate;
    }
    return kOk;
  }
  // A --table is written whatever else is; the results as data only when
  // nothing else is, or when asked.
  return Output(
      o, !o.table && (!o.plot.empty() || !o.html.empty()), [&] { return ToJson(inputs); },
      [&] { return ToCsv(inputs); }, [&] { return o.table ? ResultsText(inputs, o.unit) : ToJson(inputs); });
}

}  // namespace

int Main(int argc, char** argv) {
  // A reader that has gone (a FIFO, a pipe to gnuplot or from standard
  // output) is a failed write, reported where it happens, never a signal
  // that ends the program with its work half done. Programs it starts get
  // the default back (RunGnuplot).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  try {
    const ParsedOptions parsed = ParseOptions(std::vector<std::string>(argv, argv + argc));
    if (!parsed.refusal.empty()) return UsageError(parsed.refusal);
    if (parsed.exit) {
      std::fputs(parsed.text.c_str(), stdout);
      return *parsed.exit;
    }
    return PickMode(parsed.options.given).run(parsed.options);
  } catch (const std::exception& e) {
    return Trouble(e.what());
  } catch (...) {
    return Trouble("unexpected failure");
  }
}

}  // namespace thruvex::report
