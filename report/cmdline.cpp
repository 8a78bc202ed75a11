// thruvex-report's command line and run: GNU-style options, reading the
// inputs, and the one place of every message the program prints.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "report.h"

#ifndef THRUVEX_VERSION
#define THRUVEX_VERSION "unknown"
#endif

namespace thruvex::report {
namespace {

constexpr int kOk = 0;
constexpr int kBelowGate = 1;
constexpr int kTrouble = 2;

constexpr const char* kStdinName = "(standard input)";

const char kHelp[] =
    "Usage: thruvex-report [OPTION]... [FILE]...\n"
    "  or:  thruvex-report --compare [OPTION]... BASE NEW\n"
    "Read what a thruvex client or server printed (standard output, with\n"
    "standard error mixed in or not) from each FILE, or from standard input when\n"
    "FILE is - or missing, and write its results as JSON (the default) or CSV.\n"
    "\n"
    "  -j, --json              write the results as JSON\n"
    "  -c, --csv               write the results as CSV\n"
    "  -p, --plot=FILE         draw throughput against block size into FILE.svg or\n"
    "                          FILE.png with gnuplot; alone it writes no other output\n"
    "      --compare           compare two inputs, BASE and NEW: a table of both\n"
    "                          figures and their ratio per block size and direction\n"
    "      --fail-below=RATIO  with --compare: end with status 1 when a ratio\n"
    "                          NEW/BASE is below RATIO, or NEW lacks a figure\n"
    "  -h, --help              display this help and exit\n"
    "  -V, --version           output version information and exit\n"
    "\n"
    "Exit status: 0 on success, 1 when --fail-below finds a regression, 2 on\n"
    "trouble (bad options, unreadable input, input that is not thruvex output,\n"
    "a plot that cannot be drawn).\n";

struct Options {
  bool json = false;
  bool csv = false;
  bool compare = false;
  std::string plot;
  std::optional<double> fail_below;
  std::vector<std::string> files;
};

int Trouble(const std::string& message) {
  std::fprintf(stderr, "thruvex-report: %s\n", message.c_str());
  return kTrouble;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "thruvex-report: %s\nTry 'thruvex-report --help' for more information.\n", message.c_str());
  return kTrouble;
}

// Options, or the exit status when the command line ends the run.
std::optional<int> ParseOptions(int argc, char** argv, Options& o) {
  static const option kLong[] = {
      {"json", no_argument, nullptr, 'j'},
      {"csv", no_argument, nullptr, 'c'},
      {"plot", required_argument, nullptr, 'p'},
      {"compare", no_argument, nullptr, 'C'},
      {"fail-below", required_argument, nullptr, 'F'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  optind = 0;  // GNU getopt: start afresh
  for (;;) {
    const int c = getopt_long(argc, argv, ":jcp:hV", kLong, nullptr);
    if (c == -1) break;
    // The option just read, for messages about it.
    const std::string given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    switch (c) {
      case 'j': o.json = true; break;
      case 'c': o.csv = true; break;
      case 'p': o.plot = optarg; break;
      case 'C': o.compare = true; break;
      case 'F': {
        char* end = nullptr;
        errno = 0;
        const double ratio = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || errno != 0 || !std::isfinite(ratio) || ratio <= 0)
          return UsageError(std::string("invalid ratio '") + optarg + "' for --fail-below: give a number above 0");
        o.fail_below = ratio;
        break;
      }
      case 'h': std::fputs(kHelp, stdout); return kOk;
      case 'V':
        std::printf(
            "thruvex-report (thruvex) %s\nCopyright (c) 2026 The thruvex developers. Free to use, no warranty.\n",
            THRUVEX_VERSION);
        return kOk;
      case ':': return UsageError("option '" + given + "' requires an argument");
      default:
        if (optopt != 0 && given.rfind("--", 0) != 0)
          return UsageError(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
        return UsageError("unrecognized option '" + given + "'");
    }
  }
  for (int i = optind; i < argc; ++i) o.files.emplace_back(argv[i]);

  if (o.json && o.csv) return UsageError("--json and --csv exclude each other");
  if (o.fail_below && !o.compare) return UsageError("--fail-below needs --compare");
  if (o.compare && o.files.size() != 2)
    return UsageError("--compare needs two inputs, BASE and NEW, not " + std::to_string(o.files.size()));
  if (!o.plot.empty() && !PlotFormatFor(o.plot))
    return UsageError("--plot draws SVG or PNG: the file name must end in .svg or .png");
  for (char ch : o.plot) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
      return UsageError("--plot: the file name holds a control character");
  }
  if (o.files.empty()) o.files.emplace_back("-");
  return std::nullopt;
}

// The whole of a file, or of standard input for "-"; false after the report.
bool ReadAll(const std::string& file, std::string& text) {
  const bool stdin_input = file == "-";
  const std::string name = stdin_input ? kStdinName : file;
  const int fd = stdin_input ? STDIN_FILENO : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Trouble(name + ": " + std::strerror(errno));
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Trouble(name + ": " + std::strerror(errno));
      if (!stdin_input) close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!stdin_input) close(fd);
  return true;
}

bool Write(const std::string& text) { return std::fwrite(text.data(), 1, text.size(), stdout) == text.size(); }

int Run(const Options& o) {
  std::vector<Input> inputs;
  for (const std::string& file : o.files) {
    std::string text;
    if (!ReadAll(file, text)) return kTrouble;
    const std::string name = file == "-" ? kStdinName : file;
    ReadResult read = ReadOutput(name, text);
    if (read.error) {
      const std::string where = read.error->line > 0 ? name + ":" + std::to_string(read.error->line) : name;
      return Trouble(where + ": " + read.error->what);
    }
    inputs.push_back(std::move(read.input));
  }

  if (!o.plot.empty()) {
    const std::optional<std::string> script = PlotScript(inputs, o.plot, *PlotFormatFor(o.plot));
    if (!script) return Trouble("--plot: the inputs hold no figure to draw");
    const std::string problem = RunGnuplot(*script);
    if (!problem.empty()) return Trouble(problem);
  }

  int status = kOk;
  bool written = true;
  if (o.compare) {
    const std::vector<Comparison> rows = Compare(inputs[0], inputs[1]);
    if (o.json)
      written = Write(CompareJson(rows, inputs[0].name, inputs[1].name));
    else if (o.csv)
      written = Write(CompareCsv(rows));
    else if (o.plot.empty() || o.fail_below)
      written = Write(CompareTable(rows));
    if (o.fail_below) {
      int below = 0;
      for (const Comparison& row : rows) below += BelowGate(row, *o.fail_below) ? 1 : 0;
      if (below > 0) {
        std::fprintf(stderr, "thruvex-report: %d of %zu rows below the ratio %g, or without a new figure\n", below,
                     rows.size(), *o.fail_below);
        status = kBelowGate;
      }
    }
  } else if (o.csv) {
    written = Write(ToCsv(inputs));
  } else if (o.json || o.plot.empty()) {
    written = Write(ToJson(inputs));
  }
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
    return Trouble(std::string("standard output: ") + std::strerror(errno));
  return status;
}

}  // namespace

int Main(int argc, char** argv) {
  try {
    Options options;
    if (const std::optional<int> done = ParseOptions(argc, argv, options)) return *done;
    return Run(options);
  } catch (const std::exception& e) {
    return Trouble(e.what());
  } catch (...) {
    return Trouble("unexpected failure");
  }
}

}  // namespace thruvex::report
