// thruvex-report's command line and run: the option table and the mode
// table, from which the parser, the help and every refusal come; reading the
// inputs, the safe file edge (descriptors, files in a folder, in-place and
// temporary writes), loading a fleet's runs, the mode runners, and the one
// place of every message the program prints.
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
#include <list>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "report.h"

namespace thruvex::report {
namespace {

constexpr int kOk = 0;
constexpr int kBelowGate = 1;
constexpr int kTrouble = 2;

constexpr const char* kStdinName = "(standard input)";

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

// Messages quote file names and inputs: SafeText keeps their control
// characters off the terminal.
int Trouble(const std::string& message) {
  std::fprintf(stderr, "thruvex-report: %s\n", SafeText(message).c_str());
  return kTrouble;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "thruvex-report: %s\nTry 'thruvex-report --help' for more information.\n",
               SafeText(message).c_str());
  return kTrouble;
}

// A number above (or, for a limit, at least) 0, or empty.
std::optional<double> NumberArgument(const char* text, bool zero_allowed) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 || (value == 0 && !zero_allowed))
    return std::nullopt;
  return value;
}

bool HasControl(const std::string& name) {
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return true;
  }
  return false;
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

// A file of a --matrix folder, whose real path is `folder`: only a regular
// file, and a symlink only when it leads to one inside the folder. It is
// opened so that nothing can block (a FIFO opens at once and is refused).
// -1 after the report.
int OpenInFolder(const std::string& path, const std::string& folder) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Trouble(path + ": " + std::strerror(errno)), -1;
  std::string real = path;
  if (S_ISLNK(st.st_mode)) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Trouble(path + ": " + std::strerror(errno)), -1;
    real = resolved;
    std::free(resolved);
    if (!real.starts_with(folder.ends_with('/') ? folder : folder + "/"))
      return Trouble(path + ": a symlink that leads out of the folder: not read"), -1;
  }
  const int fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Trouble(path + ": " + std::strerror(errno)), -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Trouble(path + ": not a regular file: not read"), -1;
  }
  return fd;
}

// Opens an input: standard input for "-", a file of a --matrix folder as
// OpenInFolder does (when `folder` is not empty), else the file as it is
// (a FIFO, as <(...) gives, too). -1 after the report.
int OpenInput(const std::string& file, const std::string& folder) {
  if (file == "-") return STDIN_FILENO;
  if (!folder.empty()) return OpenInFolder(file, folder);
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Trouble(file + ": " + std::strerror(errno));
  return fd;
}

// Hands what `fd` gives, piece by piece, to `take` until its end or until
// `take` says no more; false after the report of a failed read.
template <typename Take>
bool ReadPieces(int fd, const std::string& name, Take take) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Trouble(name + ": " + std::strerror(errno));
      return false;
    }
    if (n == 0 || !take(std::string_view(buffer, static_cast<size_t>(n)))) return true;
  }
}

// Reads thruvex's output from `fd` as it comes; false after the report.
bool ReadStream(int fd, const std::string& name, ReadResult& read) {
  StreamReader reader(name);
  if (!ReadPieces(fd, name, [&reader](std::string_view piece) { return reader.Feed(piece); })) return false;
  read = reader.Finish();
  return true;
}

// The whole of a file up to `limit` bytes; false after the report.
bool ReadBounded(int fd, const std::string& name, size_t limit, std::string& text) {
  bool fits = true;
  const auto take = [&](std::string_view piece) {
    fits = text.size() + piece.size() <= limit;
    if (fits) text.append(piece);
    return fits;
  };
  if (!ReadPieces(fd, name, take)) return false;
  if (!fits) Trouble(name + ": larger than " + std::to_string(limit >> 20) + " MiB: not read");
  return fits;
}

bool Write(const std::string& text) { return std::fwrite(text.data(), 1, text.size(), stdout) == text.size(); }

// Where a picture or page goes. An existing regular file (or the one that
// `given`'s symlinks lead to) is replaced by a file written beside it, with
// its mode kept; a name that does not exist is a new file; a FIFO or a
// character device is written into as it is. Nothing else is replaced.
struct Target {
  std::string path;                     // the file to write, past any symlinks
  bool in_place = false;                // a FIFO or a character device
  std::optional<struct stat> existing;  // the regular file replaced
};

// Empty when `given` can be a target, else the reason.
std::string FindTarget(const std::string& given, Target& target) {
  struct stat st {};
  // A name for a descriptor (/dev/stdout) leads to a pipe that no path names.
  if (stat(given.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    target.path = given;
    target.in_place = true;
    return {};
  }
  std::string path = given;
  for (int links = 0;; ++links) {
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::strerror(errno);
      target.path = path;  // a new file; CheckWritable looks at its folder
      return {};
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == 40) return std::strerror(ELOOP);
    std::string link(PATH_MAX, '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return std::strerror(errno);
    link.resize(static_cast<size_t>(n));
    const size_t slash = path.find_last_of('/');
    if (link.starts_with('/') || slash == std::string::npos) {
      path = std::move(link);
    } else {
      path.resize(slash + 1);
      path += link;
    }
  }
  target.path = path;
  if (S_ISREG(st.st_mode)) {
    target.existing = st;
    return {};
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    target.in_place = true;
    return {};
  }
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  return "neither a regular file nor a FIFO or character device: not replaced";
}

// Writes `bytes` into a FIFO or character device; empty on success, else
// the reason. A FIFO waits for its reader, as for any writer.
std::string WriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  Descriptor owner(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
    return "neither a regular file nor a FIFO or character device: not replaced";
  // A reader that has gone is an error to report, not a signal that ends this program.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  std::string problem;
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      problem = std::strerror(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  sigaction(SIGPIPE, &previous, nullptr);
  return problem;
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return std::string(folder != nullptr && *folder == '/' ? folder : "/tmp") + "/";
}

// Removes a temporary file unless it was kept.
class TemporaryFile {
 public:
  // In the folder of `beside`, so that a rename puts it in place.
  explicit TemporaryFile(const std::string& beside) {
    const size_t slash = beside.find_last_of('/');
    path_ = (slash == std::string::npos ? std::string() : beside.substr(0, slash + 1)) + ".thruvex-report-XXXXXX";
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (!kept_ && fd_ >= 0) unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  int fd() const { return fd_; }
  bool ReadBack(std::string& bytes) {
    char buffer[65536];
    if (lseek(fd_, 0, SEEK_SET) != 0) return false;
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  bool Write(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // gnuplot's SVG with the picture's own title.
  bool Retitle(const std::string& title) {
    std::string svg;
    if (!ReadBack(svg)) return false;
    svg = RetitleSvg(svg, title);
    return lseek(fd_, 0, SEEK_SET) == 0 && ftruncate(fd_, 0) == 0 && Write(svg);
  }
  // Gives the file `fixed` as its mode, else the mode of the file it
  // replaces, or the one a new file gets, and moves it to the target.
  bool KeepAs(const Target& target, std::optional<mode_t> fixed = std::nullopt) {
    mode_t mode = 0;
    if (fixed) {
      mode = *fixed;
    } else if (target.existing) {
      mode = target.existing->st_mode & 07777;
      // Its owner too, where this program may give it (as root).
      if ((target.existing->st_uid != geteuid() || target.existing->st_gid != getegid()) &&
          fchown(fd_, target.existing->st_uid, target.existing->st_gid) != 0) {
      }
    } else {
      const mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    if (fchmod(fd_, mode) != 0 || rename(path_.c_str(), target.path.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// The target of --plot or --html, checked before anything is drawn: empty
// when it can be written, else the reason.
std::string CheckTarget(const std::string& file, Target& target) {
  if (std::string reason = FindTarget(file, target); !reason.empty()) return reason;
  return target.in_place ? std::string() : CheckWritable(target.path);
}

// Draws the plot into `file`; empty on success, else the message.
std::string DrawPlot(const std::optional<std::string>& script, const std::string& title, const PlotRequest& request,
                     const std::string& file) {
  Target target;
  if (const std::string reason = CheckTarget(file, target); !reason.empty()) return file + ": " + reason;
  if (!script) return file + ": the inputs hold no figure to draw";
  TemporaryFile picture(target.in_place ? TemporaryFolder() : target.path);
  if (picture.fd() < 0) return file + ": " + std::strerror(errno);
  if (const std::string problem = RunGnuplot(*script, picture.fd()); !problem.empty()) return file + ": " + problem;
  if (request.format == PlotFormat::kSvg && !picture.Retitle(title)) return file + ": " + std::strerror(errno);
  if (target.in_place) {
    std::string bytes;
    if (!picture.ReadBack(bytes)) return file + ": " + std::strerror(errno);
    const std::string problem = WriteInPlace(target.path, bytes);
    return problem.empty() ? problem : file + ": " + problem;
  }
  if (!picture.KeepAs(target)) return file + ": " + std::strerror(errno);
  return {};
}

// The plot as SVG text for the page; empty with a note on standard error when
// it cannot be drawn, since the page is worth having without it.
std::string PageSvg(const std::optional<std::string>& script, const std::string& title) {
  if (!script) return {};
  FILE* picture = std::tmpfile();
  if (picture == nullptr) {
    Trouble(std::string("--html: no plot in the page: ") + std::strerror(errno));
    return {};
  }
  std::string svg;
  if (const std::string problem = RunGnuplot(*script, fileno(picture)); !problem.empty()) {
    Trouble("--html: no plot in the page: " + problem);
  } else {
    std::rewind(picture);
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, picture)) > 0;) svg.append(buffer, n);
    svg = RetitleSvg(svg, title);
  }
  std::fclose(picture);
  return svg;
}

bool WritePage(const std::string& file, const std::string& page) {
  Target target;
  if (const std::string reason = CheckTarget(file, target); !reason.empty()) {
    Trouble(file + ": " + reason);
    return false;
  }
  if (target.in_place) {
    const std::string problem = WriteInPlace(target.path, page);
    if (!problem.empty()) Trouble(file + ": " + problem);
    return problem.empty();
  }
  TemporaryFile out(target.path);
  if (out.fd() < 0 || !out.Write(page) || !out.KeepAs(target)) {
    Trouble(file + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// Writes the metrics for a textfile collector: whole or not at all, on disk
// before the rename, readable by the collector (0644).
bool WriteMetrics(const std::string& file, const std::string& text) {
  Target target;
  if (const std::string reason = CheckTarget(file, target); !reason.empty()) {
    Trouble(file + ": " + reason);
    return false;
  }
  if (target.in_place) {
    const std::string problem = WriteInPlace(target.path, text);
    if (!problem.empty()) Trouble(file + ": " + problem);
    return problem.empty();
  }
  TemporaryFile out(target.path);
  if (out.fd() < 0 || !out.Write(text) || fsync(out.fd()) != 0 || !out.KeepAs(target, 0644)) {
    Trouble(file + ": " + std::strerror(errno));
    return false;
  }
  // The rename itself, on disk too.
  const size_t slash = target.path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.path.substr(0, slash);
  const Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || fsync(dir.get()) != 0) {
    Trouble(folder + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

bool ReadInputs(const std::vector<std::string>& files, std::vector<Input>& inputs) {
  for (const std::string& file : files) {
    const std::string name = file == "-" ? kStdinName : file;
    const Descriptor fd(OpenInput(file, ""));
    ReadResult read;
    if (fd.get() < 0 || !ReadStream(fd.get(), name, read)) return false;
    if (read.error) {
      const std::string where = read.error->line > 0 ? name + ":" + std::to_string(read.error->line) : name;
      Trouble(where + ": " + read.error->what);
      return false;
    }
    inputs.push_back(std::move(read.input));
  }
  return true;
}

// The report of a fault, for routines that answer with success.
bool Refuse(const std::string& message) {
  Trouble(message);
  return false;
}

// Reads one input, of a --matrix folder whose real path is `folder` when
// that is not empty; false after the report.
bool ReadInput(const std::string& file, const std::string& folder, Input& input) {
  const Descriptor fd(OpenInput(file, folder));
  ReadResult read;
  if (fd.get() < 0 || !ReadStream(fd.get(), file, read)) return false;
  if (read.error) {
    const std::string where = read.error->line > 0 ? file + ":" + std::to_string(read.error->line) : file;
    return Refuse(where + ": " + read.error->what);
  }
  input = std::move(read.input);
  return true;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The pairs of a fleet's results: from DIR/mesh.json when the folder has
// one, else from the names of the files (the folder's *.txt, or those given).
// `inputs` holds what the pairs point to. False after the report.
bool ReadFleet(const std::vector<std::string>& files, Mesh& mesh, std::list<Input>& inputs, std::string& source) {
  std::vector<std::string> named = files;
  std::string real;  // of the folder
  if (files.size() == 1 && IsFolder(files[0])) {
    source = files[0];
    const std::string folder = source.ends_with('/') ? source : source + "/";
    char* resolved = realpath(source.c_str(), nullptr);
    if (resolved == nullptr) return Refuse(source + ": " + std::strerror(errno));
    real = resolved;
    std::free(resolved);
    const std::string record = folder + "mesh.json";
    struct stat st {};
    if (lstat(record.c_str(), &st) == 0) {
      std::string text;
      const Descriptor fd(OpenInFolder(record, real));
      if (fd.get() < 0 || !ReadBounded(fd.get(), record, kLargestMesh, text)) return false;
      MeshRead read = ParseMesh(text);
      if (!read.error.empty()) return Refuse(record + ": " + read.error);
      mesh = std::move(read.mesh);
      for (MeshPair& pair : mesh.pairs) {
        if (pair.file.empty()) continue;
        if (!ReadInput(folder + pair.file, real, inputs.emplace_back())) return false;
        pair.input = &inputs.back();
      }
      return true;
    }
    named.clear();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(source, error)) {
      if (entry.path().extension() == ".txt") named.push_back(folder + entry.path().filename().string());
    }
    if (error) return Refuse(source + ": " + error.message());
    if (named.empty()) return Refuse(source + ": neither mesh.json nor a file named SRC_DST_PROTO.txt");
    std::sort(named.begin(), named.end());
  }
  std::set<std::tuple<Protocol, std::string, std::string>> seen;
  for (const std::string& file : named) {
    if (file == "-") {
      UsageError("--matrix reads files named SRC_DST_PROTO.txt, not standard input");
      return false;
    }
    if (real.empty() && IsFolder(file)) {
      UsageError("--matrix takes one folder, or files: '" + file + "' is a folder");
      return false;
    }
    std::string error;
    const PairName name = ParsePairName(file, error);
    if (!error.empty()) return Refuse(error);
    if (!seen.insert({name.protocol, name.client, name.server}).second)
      return Refuse(file + ": a second output of client " + name.client + " against server " + name.server);
    if (!ReadInput(file, real, inputs.emplace_back())) return false;
    mesh.pairs.push_back({name.protocol, name.client, name.server, file, "", "", "", &inputs.back()});
  }
  return true;
}

// Each pair's output must be its client's, of the protocol its name says.
bool CheckPairs(const Mesh& mesh) {
  for (const MeshPair& pair : mesh.pairs) {
    if (pair.input == nullptr) continue;
    bool client = false, server = false;
    for (const Measurement& m : pair.input->results) {
      (m.measured_by == End::kClient ? client : server) = true;
      if (m.protocol != Protocol::kUnknown && m.protocol != pair.protocol)
        return Refuse(pair.input->name + ": the output is " + ProtocolName(m.protocol) + ", the pair " +
                      ProtocolName(pair.protocol));
    }
    if (server && !client)
      return Refuse(pair.input->name + ": a server's output; a pair's cells are what its client printed");
  }
  return true;
}

std::string RealPath(const std::string& path, std::string& real) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::strerror(errno);
  real = resolved;
  std::free(resolved);
  return {};
}

bool HoldsMesh(const std::string& folder) {
  struct stat st {};
  return lstat((folder + "/mesh.json").c_str(), &st) == 0;
}

// The dated runs of a folder: its subfolders named by a stamp that hold a
// mesh.json, real folders only (a symlink among them is no run), oldest
// first. False after the report.
bool ListRuns(const std::string& dir, std::vector<std::string>& runs) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (!IsRunStamp(name) || lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (HoldsMesh(entry.path().string())) runs.push_back(name);
  }
  if (error) return Refuse(dir + ": " + error.message());
  std::sort(runs.begin(), runs.end());
  return true;
}

// The run that `path` names: for a folder of dated runs its latest (what
// DIR/latest names, else the newest run), with `chosen` its name; any other
// path is itself, `chosen` empty. DIR/latest may only name a folder directly
// inside DIR. False after the report.
bool ResolveRun(const std::string& path, std::string& folder, std::string& chosen) {
  folder = path;
  chosen.clear();
  if (!IsFolder(path) || HoldsMesh(path)) return true;
  const std::string dir = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
  const std::string latest = dir + "/latest";
  struct stat st {};
  if (lstat(latest.c_str(), &st) == 0) {
    std::string real_dir, real_latest;
    if (const std::string problem = RealPath(dir, real_dir); !problem.empty()) return Refuse(dir + ": " + problem);
    if (const std::string problem = RealPath(latest, real_latest); !problem.empty())
      return Refuse(latest + ": " + problem);
    const std::string inside = real_dir == "/" ? "/" : real_dir + "/";
    if (!real_latest.starts_with(inside) || real_latest.size() == inside.size() ||
        real_latest.find('/', inside.size()) != std::string::npos)
      return Refuse(latest + ": leads out of " + dir + ": a run must be a folder in it");
    if (!IsFolder(real_latest)) return Refuse(latest + ": not a folder of a run");
    chosen = real_latest.substr(inside.size());
    folder = dir + "/" + chosen;
    return true;
  }
  std::vector<std::string> runs;
  if (!ListRuns(dir, runs)) return false;
  if (runs.empty()) return true;  // a folder of results, read as it is
  chosen = runs.back();
  folder = dir + "/" + chosen;
  return true;
}

// One run of a mesh, read from `folder` (named `name` when it is a dated
// run); its pairs point into `inputs`. False after the report.
bool LoadRun(const std::string& folder, const std::string& name, MeshRun& run, std::list<Input>& inputs) {
  run.name = name;
  std::string source;
  if (!ReadFleet({folder}, run.mesh, inputs, source) || !CheckPairs(run.mesh)) return false;
  run.folder = source;
  run.time = run.mesh.started.empty() ? StampTime(name) : run.mesh.started;
  return true;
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
  bool written = true;
  if (o.json)
    written = Write(MatrixJson(set));
  else if (o.csv)
    written = Write(MatrixCsv(set));
  else if (o.plot.empty() && o.html.empty() && o.metrics.empty())
    written = Write(MatrixText(set, o.unit));
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
    return Trouble(std::string("standard output: ") + std::strerror(errno));
  return kOk;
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
  bool written = true;
  if (o.json)
    written = Write(CompareJson(result));
  else if (o.csv)
    written = Write(CompareCsv(result));
  else
    written = Write(CompareTable(result, o.unit));
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
    return Trouble(std::string("standard output: ") + std::strerror(errno));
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
  bool written = true;
  if (o.json)
    written = Write(HistoryJson(history));
  else if (o.csv)
    written = Write(HistoryCsv(history));
  else if (o.plot.empty() && o.html.empty())
    written = Write(HistoryText(history, o.unit));
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
    return Trouble(std::string("standard output: ") + std::strerror(errno));
  return kOk;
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

  const bool data_asked = o.json || o.csv || (o.plot.empty() && o.html.empty());
  int status = kOk;
  bool written = true;
  if (compared) {
    if (o.json)
      written = Write(CompareJson(*compared));
    else if (o.csv)
      written = Write(CompareCsv(*compared));
    else
      written = Write(CompareTable(*compared, o.unit));
    if (!compared->trouble.empty()) {
      Trouble(compared->trouble);
      status = kTrouble;
    } else if (compared->failing > 0) {
      Trouble(compared->summary);
      status = kBelowGate;
    }
  } else if (o.table) {
    written = Write(ResultsText(inputs, o.unit));
  } else if (o.csv) {
    written = Write(ToCsv(inputs));
  } else if (data_asked) {
    written = Write(ToJson(inputs));
  }
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
    return Trouble(std::string("standard output: ") + std::strerror(errno));
  return status;
}

}  // namespace

int Main(int argc, char** argv) {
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
