// Plotting: a gnuplot script that draws throughput (MiB/s) against block size
// on a log2 axis, Tx and Rx for every input and run, with UDP loss on a second
// axis; and running gnuplot as a child with the script on its standard input.
//
// Names of inputs end up in the script as titles, so they are quoted such that
// no name can add a command: gnuplot's single-quoted strings know no escape
// but a doubled quote and no substitution, and a line end, the one character
// that could end the string's command, never reaches the script.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "report.h"
#include "units.h"

// Declared by <unistd.h> on glibc, not on every system.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace thruvex::report {
namespace {

// Length of the valid UTF-8 sequence at text[at], or 0.
size_t Utf8Length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  else
    return 0;
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// A title as a gnuplot string: control characters and bytes that are no UTF-8
// (the picture is text in UTF-8) become '?'.
std::string Quote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8Length(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (length == 0 || c < 0x20 || c == 0x7f) {
      out += '?';
      ++i;
      continue;
    }
    if (c == '\'') out += '\'';
    out.append(text.substr(i, length));
    i += length;
  }
  return out + "'";
}

struct Point {
  int64_t x;
  double y;
};

struct Series {
  std::string title;
  std::vector<Point> points;
  bool loss = false;  // on the second axis
  int color = 0;
  bool rx = false;
};

// The results of one input that go on one line: one run, one end, one direction.
using GroupKey = std::tuple<int, Protocol, End>;

// Names longer than a legend line holds lose their front, which is mostly the
// folder; the end names the file.
constexpr size_t kLongestName = 64;

std::string ShortName(const std::string& name) {
  if (name.size() <= kLongestName) return name;
  size_t from = name.size() - (kLongestName - 3);
  while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;  // whole characters
  std::string shortened = "...";
  return shortened.append(name, from);
}

std::string GroupTitle(const Input& input, const GroupKey& key, bool several_runs) {
  const auto& [run, protocol, end] = key;
  std::string title = ShortName(input.name) + ":";
  if (protocol != Protocol::kUnknown) title.append(" ").append(ProtocolName(protocol));
  if (end == End::kServer) title += " server";
  if (several_runs && run > 0) title += " run " + std::to_string(run);
  return title;
}

std::vector<Series> BuildSeries(const std::vector<Input>& inputs) {
  std::vector<Series> all;
  int color = 0;
  for (const Input& input : inputs) {
    // Groups in the order of their first result; which kinds occur more than once.
    std::vector<GroupKey> order;
    std::map<std::pair<Protocol, End>, int> runs_of_kind;
    for (const Measurement& m : input.results) {
      const GroupKey key{m.run.value_or(0), m.protocol, m.measured_by};
      if (std::find(order.begin(), order.end(), key) != order.end()) continue;
      order.push_back(key);
      ++runs_of_kind[{m.protocol, m.measured_by}];
    }
    for (const GroupKey& key : order) {
      ++color;
      const bool several = runs_of_kind[{std::get<1>(key), std::get<2>(key)}] > 1;
      const std::string title = GroupTitle(input, key, several);
      for (const Direction d : {Direction::kTx, Direction::kRx}) {
        Series rate{title + " " + DirectionName(d), {}, false, color, d == Direction::kRx};
        Series loss{title + " " + DirectionName(d) + " loss", {}, true, color, d == Direction::kRx};
        for (const Measurement& m : input.results) {
          if (GroupKey{m.run.value_or(0), m.protocol, m.measured_by} != key || m.direction != d) continue;
          if (m.block_size <= 0) continue;  // not on a log axis
          if (m.figure && m.figure->bytes_per_second)
            rate.points.push_back(
                {m.block_size, *m.figure->bytes_per_second / static_cast<double>(units::kBytesPerMiB)});
          if (m.loss_percent) loss.points.push_back({m.block_size, static_cast<double>(*m.loss_percent)});
        }
        for (Series* s : {&rate, &loss}) {
          std::stable_sort(s->points.begin(), s->points.end(),
                           [](const Point& a, const Point& b) { return a.x < b.x; });
          if (!s->points.empty()) all.push_back(std::move(*s));
        }
      }
    }
  }
  return all;
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::optional<PlotFormat> PlotFormatFor(std::string_view path) {
  std::string lower(path.substr(path.size() >= 4 ? path.size() - 4 : 0));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == ".svg") return PlotFormat::kSvg;
  if (lower == ".png") return PlotFormat::kPng;
  return std::nullopt;
}

std::optional<std::string> PlotScript(const std::vector<Input>& inputs, const std::string& output, PlotFormat format) {
  const std::vector<Series> series = BuildSeries(inputs);
  if (std::none_of(series.begin(), series.end(), [](const Series& s) { return !s.loss; })) return std::nullopt;

  // One tic per block size, named by its label.
  std::map<int64_t, std::string> tics;
  for (const Input& input : inputs) {
    for (const Measurement& m : input.results) {
      if (m.block_size > 0 && m.figure && m.figure->bytes_per_second) tics.emplace(m.block_size, m.label);
    }
  }
  double loss_low = 0, loss_high = 0;
  bool any_loss = false;
  for (const Series& s : series) {
    if (!s.loss) continue;
    any_loss = true;
    for (const Point& p : s.points) {
      loss_low = std::min(loss_low, p.y);
      loss_high = std::max(loss_high, p.y);
    }
  }

  // The legend goes below, in two columns when its titles are short enough;
  // the picture grows with it.
  size_t longest = 0;
  for (const Series& s : series) longest = std::max(longest, s.title.size());
  const size_t columns = longest <= 48 ? 2 : 1;
  const std::string size = "900," + std::to_string(480 + 20 * ((series.size() + columns - 1) / columns));
  std::string script;
  if (format == PlotFormat::kSvg)
    script += "set terminal svg size " + size + " fixed noenhanced font 'Sans,12' background rgb 'white'\n";
  else
    script += "set terminal pngcairo size " + size + " noenhanced font 'Sans,10' background rgb 'white'\n";
  script += "set output " + Quote(output) + "\n";
  script += "set title 'thruvex: throughput by block size'\n";
  script += "set xlabel 'block size'\nset ylabel 'throughput (MiB/s)'\n";
  script += "set logscale x 2\nset grid xtics ytics\nset key below maxcols " + std::to_string(columns) +
            "\nset yrange [0:*]\n";
  script += "set xrange [" + Format("%.6g", static_cast<double>(tics.begin()->first) / 1.4) + ":" +
            Format("%.6g", static_cast<double>(tics.rbegin()->first) * 1.4) + "]\n";
  script += "set xtics (";
  for (auto it = tics.begin(); it != tics.end(); ++it)
    script += (it == tics.begin() ? "" : ", ") + Quote(it->second) + " " + std::to_string(it->first);
  script += ")\n";
  if (any_loss) {
    // Loss is mostly 0 %: give its axis room above the largest value.
    const double high = std::max(loss_high, 1.0);
    script += "set ytics nomirror\nset y2tics\nset y2label 'datagrams lost (%)'\n";
    script +=
        "set y2range [" + Format("%.6g", loss_low) + ":" + Format("%.6g", high + std::max(1.0, high * 0.05)) + "]\n";
  }
  for (size_t i = 0; i < series.size(); ++i) {
    script += "$series" + std::to_string(i + 1) + " << EOD\n";
    for (const Point& p : series[i].points) script += std::to_string(p.x) + " " + Format("%.6f", p.y) + "\n";
    script += "EOD\n";
  }
  script += "plot ";
  for (size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    if (i > 0) script += ", \\\n     ";
    script += "$series" + std::to_string(i + 1) + " using 1:2";
    if (s.loss) script += " axes x1y2";
    script += " with linespoints linecolor " + std::to_string(s.color) + " linewidth " + (s.loss ? "1" : "2") +
              " dashtype " +
              (s.loss ? "3"
               : s.rx ? "2"
                      : "1") +
              " pointtype " +
              (s.loss ? (s.rx ? "4" : "6")
               : s.rx ? "5"
                      : "7") +
              " title " + Quote(s.title);
  }
  script += "\n";
  return script;
}

std::string RunGnuplot(const std::string& script, const std::string& program) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::string("pipe(): ") + std::strerror(errno);
  fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // A gnuplot that ends early must not end this program with SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipe_fds[0]);

  std::string problem;
  if (spawned != 0) {
    problem = spawned == ENOENT ? "--plot needs gnuplot, which was not found (install gnuplot-nox)"
                                : "cannot run " + program + ": " + std::strerror(spawned);
  } else {
    for (size_t done = 0; done < script.size();) {
      const ssize_t n = write(pipe_fds[1], script.data() + done, script.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // gnuplot stopped reading; its status tells why
      done += static_cast<size_t>(n);
    }
  }
  close(pipe_fds[1]);
  if (spawned == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
      problem = program + " was ended by signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0)
      problem = program + " failed with status " + std::to_string(WEXITSTATUS(status));
  }
  sigaction(SIGPIPE, &previous, nullptr);
  return problem;
}

}  // namespace thruvex::report
