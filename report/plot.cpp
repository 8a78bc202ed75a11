// Plotting: a gnuplot script that draws throughput (bit/s or byte/s, scaled)
// against block size on a log2 axis, Tx and Rx for every input, several runs
// as the median with min-max bars, with UDP loss on a second axis, or for a
// comparison base and new with their ratio; and running gnuplot as a child
// with the script on its standard input and the picture's file as its
// standard output.
//
// Names of inputs end up in the script as titles, so they are quoted such that
// no name can add a command: gnuplot's single-quoted strings know no escape
// but a doubled quote and no substitution, and a line end, the one character
// that could end the string's command, never reaches the script.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  double y, low, high;  // median, min and max
};

struct Series {
  std::string title;
  std::vector<Point> points;
  enum Kind { kRate, kLoss, kRatio } kind = kRate;
  int style = 0;  // which group: picks the colour and the point shape
  bool rx = false;
  bool uncounted = false;  // no receiver counted it (SentUncounted): dashed, after the rest
};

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

std::string BaseName(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos || slash + 1 == name.size() ? name : name.substr(slash + 1);
}

// The measurements of one line of the picture, by block size: the median of
// every run with the min and max as a bar.
std::vector<Point> Summarised(const std::vector<const Measurement*>& results, bool loss) {
  std::map<int64_t, std::vector<double>> by_size;
  for (const Measurement* m : results) {
    if (m->block_size <= 0) continue;  // not on a log axis
    if (loss) {
      if (m->loss_percent && MeasuredRate(*m)) by_size[m->block_size].push_back(static_cast<double>(*m->loss_percent));
    } else if (const std::optional<double> rate = MeasuredRate(*m)) {
      by_size[m->block_size].push_back(*rate);
    }
  }
  std::vector<Point> points;
  points.reserve(by_size.size());
  for (const auto& [x, values] : by_size) {
    points.push_back({x, *Median(values), *std::min_element(values.begin(), values.end()),
                      *std::max_element(values.begin(), values.end())});
  }
  return points;
}

// What goes on one line: one protocol, one end, one direction.
using GroupKey = std::tuple<Protocol, End>;

std::string GroupTitle(const std::string& prefix, const GroupKey& key, int runs) {
  const auto& [protocol, end] = key;
  std::string title = prefix + ":";
  if (protocol != Protocol::kUnknown) title.append(" ").append(ProtocolName(protocol));
  if (end == End::kServer) title += " server";
  if (runs > 1) title += " (median of " + std::to_string(runs) + " runs)";
  return title;
}

// The series of one side or one input: a rate line per group and direction,
// and for UDP client output the loss.
void AddSeries(const std::vector<const Input*>& inputs, const std::string& prefix, bool with_loss, int& style,
               std::vector<Series>& all) {
  std::vector<GroupKey> order;
  std::map<GroupKey, std::set<std::pair<const Input*, int>>> runs;
  for (const Input* input : inputs) {
    for (const Measurement& m : input->results) {
      const GroupKey key{m.protocol, m.measured_by};
      if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
      runs[key].insert({input, m.run.value_or(0)});
    }
  }
  for (const GroupKey& key : order) {
    const std::string title = GroupTitle(prefix, key, static_cast<int>(runs[key].size()));
    for (const Direction d : {Direction::kTx, Direction::kRx}) {
      std::vector<const Measurement*> results;
      for (const Input* input : inputs) {
        for (const Measurement& m : input->results) {
          if (GroupKey{m.protocol, m.measured_by} == key && m.direction == d) results.push_back(&m);
        }
      }
      const bool uncounted = SentUncounted(std::get<0>(key), std::get<1>(key), d);
      const std::string name =
          title + " " + DirectionLabel(std::get<1>(key), d) + (uncounted ? ", not counted at the receiver" : "");
      Series rate{name, Summarised(results, false), Series::kRate, style, d == Direction::kRx, uncounted};
      Series loss{name + " loss", Summarised(results, true), Series::kLoss, style, d == Direction::kRx};
      if (!rate.points.empty()) all.push_back(std::move(rate));
      if (with_loss && !loss.points.empty()) all.push_back(std::move(loss));
    }
    ++style;
  }
}

// The ratio of the medians of a comparison, per group and direction.
void AddRatios(const std::vector<Comparison>& rows, int& style, std::vector<Series>& all) {
  std::vector<std::tuple<Protocol, End, Direction>> order;
  std::map<std::tuple<Protocol, End, Direction>, std::vector<Point>> points;
  for (const Comparison& row : rows) {
    if (!row.ratio || row.block_size <= 0) continue;
    const auto key = std::make_tuple(row.protocol, row.measured_by, row.direction);
    if (!points.count(key)) order.push_back(key);
    points[key].push_back({row.block_size, *row.ratio, *row.ratio, *row.ratio});
  }
  for (const auto& key : order) {
    const auto& [protocol, end, direction] = key;
    std::string title = "ratio new/base:";
    if (protocol != Protocol::kUnknown) title.append(" ").append(ProtocolName(protocol));
    if (end == End::kServer) title += " server";
    std::vector<Point>& p = points[key];
    std::sort(p.begin(), p.end(), [](const Point& a, const Point& b) { return a.x < b.x; });
    all.push_back(
        {title + " " + DirectionLabel(end, direction), p, Series::kRatio, style++, direction == Direction::kRx});
  }
}

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Colours that stay apart from each other and on white; with the point shapes
// they give 80 distinct groups before a style repeats.
constexpr std::array<const char*, 10> kColours{"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                               "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};
constexpr std::array<int, 8> kPoints{7, 5, 9, 11, 13, 15, 3, 1};

// A group's colour and point shape; Tx solid and Rx dashed; a loss or ratio
// line in its direction's colour, thinner, with a lighter dash of its own
// (dots for Tx, dots and dashes for Rx) and the open shape beside the point.
std::string Style(const Series& s) {
  const std::string colour = kColours[static_cast<size_t>(s.style) % kColours.size()];
  const int point = kPoints[(static_cast<size_t>(s.style) / kColours.size()) % kPoints.size()];
  const bool rate = s.kind == Series::kRate;
  const int hollow = rate ? 0 : -1;
  const char* dash = rate ? (s.rx ? "2" : "1") : (s.rx ? "4" : "3");
  return "linecolor rgb '" + colour + "' linewidth " + (rate ? "2" : "1") + " dashtype " + dash + " pointtype " +
         std::to_string(point + hollow + (point + hollow <= 0 ? 2 : 0));
}

}  // namespace

std::optional<PlotFormat> PlotFormatFor(std::string_view path) {
  std::string lower(path.substr(path.size() >= 4 ? path.size() - 4 : 0));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == ".svg") return PlotFormat::kSvg;
  if (lower == ".png") return PlotFormat::kPng;
  return std::nullopt;
}

std::string PlotTitle(const std::vector<Input>& inputs, const PlotRequest& request) {
  std::string title, base_list, new_list;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string& list = request.compared != nullptr && i >= request.base_inputs ? new_list : base_list;
    list += (list.empty() ? "" : ", ") + BaseName(inputs[i].name);
  }
  title =
      request.compared != nullptr ? "thruvex: base " + base_list + " against new " + new_list : "thruvex: " + base_list;
  if (title.size() > 120) {
    size_t cut = 117;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    title = title.substr(0, cut) + "...";
  }
  return title;
}

std::string RetitleSvg(const std::string& svg, const std::string& title) {
  const std::string old_title = "<title>Gnuplot</title>";
  const size_t at = svg.find(old_title);
  if (at == std::string::npos) return svg;
  std::string text;
  // As the picture's texts: UTF-8 only, markup escaped.
  const std::string quoted = Quote(title);
  for (char c : std::string_view(quoted).substr(1, quoted.size() - 2)) {
    switch (c) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      default: text += c;
    }
  }
  // Quote doubled the single quotes for gnuplot.
  for (size_t p = text.find("''"); p != std::string::npos; p = text.find("''", p + 1)) text.erase(p, 1);
  return svg.substr(0, at) + "<title>" + text + "</title>" + svg.substr(at + old_title.size());
}

std::optional<std::string> PlotScript(const std::vector<Input>& inputs, const PlotRequest& request) {
  std::vector<Series> series;
  int style = 0;
  const std::string title = PlotTitle(inputs, request);
  if (request.compared != nullptr) {
    // Base and new, each side's runs summarised, and the ratio of medians.
    std::vector<const Input*> base, next;
    for (size_t i = 0; i < inputs.size(); ++i) (i < request.base_inputs ? base : next).push_back(&inputs[i]);
    // Base, new and the ratios each in colours of their own, none of them
    // the first two: blue and red mean TCP and UDP in the other plots.
    style = 2;
    AddSeries(base, "base", false, style, series);
    AddSeries(next, "new", false, style, series);
    AddRatios(*request.compared, style, series);
  } else {
    for (const Input& input : inputs) AddSeries({&input}, ShortName(input.name), true, style, series);
  }
  // What no receiver counted comes after every series that one did, so the
  // legend reads the delivered figures first.
  std::stable_partition(series.begin(), series.end(), [](const Series& s) { return !s.uncounted; });
  if (std::none_of(series.begin(), series.end(), [](const Series& s) { return s.kind == Series::kRate; }))
    return std::nullopt;

  // One tic per block size, named by its label; the rates in one scale.
  std::map<int64_t, std::string> tics;
  double highest = 0;
  for (const Input& input : inputs) {
    for (const Measurement& m : input.results) {
      const std::optional<double> rate = MeasuredRate(m);
      if (m.block_size <= 0 || !rate) continue;
      tics.emplace(m.block_size, m.label);
      highest = std::max(highest, *rate);
    }
  }
  const Scale scale = ScaleFor(highest, request.unit);
  double second_low = 0, second_high = 0;
  bool any_second = false, ratios = false;
  for (const Series& s : series) {
    if (s.kind == Series::kRate) continue;
    any_second = true;
    ratios = ratios || s.kind == Series::kRatio;
    for (const Point& p : s.points) {
      second_low = std::min(second_low, p.low);
      second_high = std::max(second_high, p.high);
    }
  }

  // The legend goes below, in two columns when its titles are short enough;
  // the picture grows with it.
  size_t longest = 0;
  for (const Series& s : series) longest = std::max(longest, s.title.size());
  const size_t columns = longest <= 48 ? 2 : 1;
  const std::string size = "900," + std::to_string(480 + 20 * ((series.size() + columns - 1) / columns));
  std::string script;
  if (request.format == PlotFormat::kSvg)
    script += "set terminal svg size " + size + " fixed noenhanced font 'Sans,12' background rgb 'white'\n";
  else
    script += "set terminal pngcairo size " + size + " noenhanced font 'Sans,10' background rgb 'white'\n";
  // No "set output": gnuplot writes the picture to its standard output,
  // which is the file this program opened for it.
  script += "set title " + Quote(title) + "\n";
  script += "set xlabel 'block size'\nset ylabel " + Quote("throughput (" + scale.name + ")") + "\n";
  script += "set logscale x 2\nset grid xtics ytics\nset key below maxcols " + std::to_string(columns) +
            "\nset yrange [0:*]\nset bars small\n";
  script += "set xrange [" + Format("%.6g", static_cast<double>(tics.begin()->first) / 1.4) + ":" +
            Format("%.6g", static_cast<double>(tics.rbegin()->first) * 1.4) + "]\n";
  script += "set xtics (";
  for (auto it = tics.begin(); it != tics.end(); ++it)
    script += (it == tics.begin() ? "" : ", ") + Quote(it->second) + " " + std::to_string(it->first);
  script += ")\n";
  if (any_second && ratios) {
    script += "set ytics nomirror\nset y2tics\nset y2label 'ratio new/base'\n";
    const double limit = request.fail_below.value_or(0);
    script += "set y2range [0:" + Format("%.6g", std::max({1.2, second_high * 1.1, limit * 1.1})) + "]\n";
  } else if (any_second) {
    // Loss is mostly 0 %: give its axis room above the largest value.
    const double high = std::max(second_high, 1.0);
    script += "set ytics nomirror\nset y2tics\nset y2label 'datagrams lost (%)'\n";
    script +=
        "set y2range [" + Format("%.6g", second_low) + ":" + Format("%.6g", high + std::max(1.0, high * 0.05)) + "]\n";
  }
  for (size_t i = 0; i < series.size(); ++i) {
    const double per = series[i].kind == Series::kRate ? scale.per_unit : 1;
    script += "$series" + std::to_string(i + 1) + " << EOD\n";
    for (const Point& p : series[i].points) {
      script += std::to_string(p.x) + " " + Format("%.6f", p.y / per) + " " + Format("%.6f", p.low / per) + " " +
                Format("%.6f", p.high / per) + "\n";
    }
    script += "EOD\n";
  }
  script += "plot ";
  for (size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    if (i > 0) script += ", \\\n     ";
    script += "$series" + std::to_string(i + 1);
    script += s.kind == Series::kRate ? " using 1:2:3:4 with yerrorlines" : " using 1:2 axes x1y2 with linespoints";
    script += " " + Style(s) + " title " + Quote(s.title);
  }
  // The gate's limit on the ratio axis, as given.
  if (ratios && request.fail_below)
    script += ", \\\n     " + Format("%.17g", *request.fail_below) +
              " axes x1y2 with lines linecolor rgb '#000000' linewidth 1 dashtype 5 title " +
              Quote("fail below " + request.fail_below_text);
  script += "\n";
  return script;
}

std::string MatrixPlotTitle(const MatrixSet& set) {
  std::string title = "thruvex matrix";
  if (!set.source.empty()) title += ": " + BaseName(set.source);
  return title.size() > 120 ? title.substr(0, 117) + "..." : title;
}

const std::vector<PaletteStop>& MatrixPalette() {
  // Dark and warm for the slow links, the ones to act on; bright for the
  // fast ones; none of it near the white of an empty cell or the grey of a
  // missing one.
  static const std::vector<PaletteStop> kStops = {
      {0, "#420a68"}, {0.25, "#932667"}, {0.5, "#dd513a"}, {0.75, "#fca50a"}, {1, "#f3e55d"}};
  return kStops;
}

namespace {

// Whether a UDP cell of the set lost kLossyPercent or more.
bool AnyLossy(const MatrixSet& set) {
  for (const Matrix& m : set.matrices) {
    for (const MatrixCell& c : m.cells) {
      if (CellRate(c) && c.result->loss_percent && *c.result->loss_percent >= kLossyPercent) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> MatrixPlotScript(const MatrixSet& set, const PlotRequest& request) {
  const size_t n = set.hosts.size();
  const bool any = std::any_of(set.matrices.begin(), set.matrices.end(), [](const Matrix& m) { return m.filled > 0; });
  if (!any || n == 0) return std::nullopt;
  // One colour scale per protocol: the highest figure of all its panels.
  std::map<Protocol, double> highest;
  std::map<Protocol, size_t> panels;
  for (const Matrix& m : set.matrices) {
    ++panels[m.protocol];
    for (const MatrixCell& c : m.cells) {
      if (const std::optional<double> rate = CellRate(c)) highest[m.protocol] = std::max(highest[m.protocol], *rate);
    }
  }
  // Each protocol's panels in rows of their own: Tx beside Rx by client,
  // three links a row; cells large enough for a figure.
  size_t columns = 1;
  for (const auto& [protocol, count] : panels) columns = std::max(columns, count);
  columns = std::min<size_t>(columns, set.by_client ? 2 : 3);
  size_t rows = 0;
  for (const auto& [protocol, count] : panels) rows += (count + columns - 1) / columns;
  const size_t panel_width = std::clamp<size_t>(140 + 80 * n, 420, 4000);
  const size_t panel_height = std::clamp<size_t>(110 + 50 * n, 300, 3000);
  const std::string size =
      std::to_string(columns * panel_width) + "," + std::to_string(std::min<size_t>(50 + rows * panel_height, 30000));
  std::string script;
  if (request.format == PlotFormat::kSvg)
    script += "set terminal svg size " + size + " fixed noenhanced font 'Sans,11' background rgb 'white'\n";
  else
    script += "set terminal pngcairo size " + size + " noenhanced font 'Sans,10' background rgb 'white'\n";
  // No "set output": gnuplot writes the picture to its standard output.
  script +=
      "set multiplot layout " + std::to_string(rows) + "," + std::to_string(columns) + " title " +
      Quote(MatrixPlotTitle(set)) + ".\"\\n\"." +
      Quote(SummaryLine(set.summary) + (set.summary.missing > 0 ? " (hatched grey)" : "") +
            (AnyLossy(set) ? "; UDP loss of " + std::to_string(kLossyPercent) + "% or more outlined in black" : "")) +
      "\n";
  script += "set palette defined (";
  for (const PaletteStop& stop : MatrixPalette())
    script += std::string(stop.at == 0 ? "" : ", ") + Format("%g", stop.at) + " '" + stop.colour + "'";
  script += ")\n";
  script += "set xrange [-0.5:" + std::to_string(n) + "-0.5]\nset yrange [" + std::to_string(n) + "-0.5:-0.5]\n";
  std::string tics;
  for (size_t i = 0; i < n; ++i) tics += (i == 0 ? "" : ", ") + Quote(set.hosts[i].name) + " " + std::to_string(i);
  script += "set xtics (" + tics + ") rotate by -30\nset ytics (" + tics + ")\n";
  script += std::string("set tics scale 0\nset xlabel ") + (set.by_client ? "'server'" : "'receiver'") +
            "\nset ylabel " + (set.by_client ? "'client'" : "'sender'") + "\nunset key\nset size ratio -1\n";
  size_t in_row = 0;
  for (size_t k = 0; k < set.matrices.size(); ++k) {
    const Matrix& m = set.matrices[k];
    const double top = highest[m.protocol];
    const Scale scale = ScaleFor(top, request.unit);
    std::string figures, gaps, dark_labels, light_labels, lossy;
    for (size_t r = 0; r < n; ++r) {
      for (size_t c = 0; c < n; ++c) {
        const MatrixCell& cell = set.At(m, r, c);
        const std::string at = std::to_string(c) + " " + std::to_string(r);
        // The marks and figures are this program's own text: digits, '.', '%', letters.
        if (const std::optional<double> rate = CellRate(cell)) {
          figures += at + " " + Format("%.6f", *rate / scale.per_unit) + "\n";
          std::string text = ScaledText(*rate, scale) + (NotTheLinks(*cell.result) ? "*" : "");
          if (cell.result->loss_percent) text += "\\n" + std::to_string(*cell.result->loss_percent) + "% loss";
          // A colour says the rate only: a loss of 1% or more is outlined.
          if (cell.result->loss_percent && *cell.result->loss_percent >= kLossyPercent) lossy += at + "\n";
          // Light text on the dark, slow half of the palette.
          std::string& labels = top > 0 && *rate < top / 2 ? light_labels : dark_labels;
          labels.append(at).append(" \"").append(text).append("\"\n");
        } else if (cell.state == CellState::kMissing || cell.state == CellState::kFailed) {
          gaps += at + "\n";
          dark_labels += at + (cell.state == CellState::kMissing ? " \"missing\"\n" : " \"failed\"\n");
        } else if (cell.state == CellState::kNotMeasured) {
          dark_labels += at + " \".\"\n";
        }
      }
    }
    const std::string id = std::to_string(k + 1);
    for (const auto& [name, block] : {std::pair{"$figures", &figures},
                                      {"$gaps", &gaps},
                                      {"$dark", &dark_labels},
                                      {"$light", &light_labels},
                                      {"$lossy", &lossy}}) {
      if (!block->empty()) script.append(name).append(id).append(" << EOD\n").append(*block).append("EOD\n");
    }
    script +=
        "set title " +
        Quote(MatrixTitle(m, set.by_client) +
              (!set.by_client || m.direction == Direction::kTx ? ": row sends to column" : ": column sends to row")) +
        "\n";
    script += "set cbrange [0:" + Format("%.6g", top > 0 ? top / scale.per_unit : 1) + "]\nset cblabel " +
              Quote(scale.name) + " offset 1,0\n";
    std::vector<std::string> parts;
    if (!figures.empty())
      parts.push_back("$figures" + id +
                      " using 1:2:(0.5):(0.5):3 with boxxyerror fillstyle solid 1.0 noborder fillcolor palette");
    if (!gaps.empty()) {
      parts.push_back("$gaps" + id +
                      " using 1:2:(0.5):(0.5) with boxxyerror fillstyle solid 1.0 noborder fillcolor rgb '" +
                      kMissingCellColour + "'");
      parts.push_back("$gaps" + id +
                      " using 1:2:(0.5):(0.5) with boxxyerror fillstyle pattern 4 transparent noborder fillcolor rgb "
                      "'#555555'");
    }
    if (!lossy.empty())
      parts.push_back("$lossy" + id +
                      " using 1:2:(0.45):(0.45) with boxxyerror fillstyle empty border linewidth 4 linecolor rgb '" +
                      kLossyCellBorder + "'");
    if (!dark_labels.empty())
      parts.push_back("$dark" + id + " using 1:2:3 with labels font ',9' textcolor rgb '#000000'");
    if (!light_labels.empty())
      parts.push_back("$light" + id + " using 1:2:3 with labels font ',9' textcolor rgb '#ffffff'");
    if (parts.empty()) parts.push_back("NaN notitle");
    script += "plot ";
    for (size_t i = 0; i < parts.size(); ++i) script += (i == 0 ? "" : ", \\\n     ") + parts[i];
    script += "\n";
    // A protocol's last panel ends its row: the next protocol starts a new one.
    in_row = (in_row + 1) % columns;
    const bool last = k + 1 == set.matrices.size() || set.matrices[k + 1].protocol != m.protocol;
    for (; last && !(k + 1 == set.matrices.size()) && in_row != 0; in_row = (in_row + 1) % columns)
      script += "set multiplot next\n";
  }
  script += "unset multiplot\n";
  return script;
}

std::string CheckWritable(const std::string& path) {
  // The file itself is written later, through a temporary file beside it;
  // here the folder must take one.
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

std::string RunGnuplot(const std::string& script, int output_fd, const std::string& program) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::string("pipe(): ") + std::strerror(errno);
  fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // A gnuplot that ends early does not end this program: SIGPIPE is
  // ignored (see Main), while gnuplot itself gets its default back.

  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipe_fds[0]);

  std::string problem;
  if (spawned != 0) {
    problem = spawned == ENOENT ? "gnuplot, which draws the plot, was not found (install gnuplot-nox)"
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
  return problem;
}

}  // namespace thruvex::report

namespace thruvex::report {

std::string HistoryPlotTitle(const History& h) {
  std::string title = "thruvex history";
  if (!h.source.empty()) title += ": " + BaseName(h.source);
  return title.size() > 120 ? title.substr(0, 117) + "..." : title;
}

std::optional<std::string> HistoryPlotScript(const History& h, const PlotRequest& request) {
  // A chart per protocol, block size and sending host.
  std::vector<std::pair<size_t, size_t>> charts;  // the series [first, last)
  std::map<Protocol, double> highest;
  bool any = false;
  for (size_t i = 0; i < h.series.size(); ++i) {
    const LinkKey& k = h.series[i].key;
    if (charts.empty() || [&] {
          const LinkKey& first = h.series[charts.back().first].key;
          return first.protocol != k.protocol || first.block_size != k.block_size || first.label != k.label ||
                 first.source != k.source;
        }())
      charts.emplace_back(i, i);
    charts.back().second = i + 1;
    for (const HistoryPoint& p : h.series[i].points) {
      if (p.rate) {
        any = true;
        highest[k.protocol] = std::max(highest[k.protocol], *p.rate);
      }
    }
  }
  if (!any) return std::nullopt;
  const size_t rows = (charts.size() + 1) / 2;
  const std::string size = "1200," + std::to_string(std::min<size_t>(40 + rows * 340, 30000));
  std::string script;
  if (request.format == PlotFormat::kSvg)
    script += "set terminal svg size " + size + " fixed noenhanced font 'Sans,11' background rgb 'white'\n";
  else
    script += "set terminal pngcairo size " + size + " noenhanced font 'Sans,10' background rgb 'white'\n";
  script += "set multiplot layout " + std::to_string(rows) + ",2 title " + Quote(HistoryPlotTitle(h)) + "\n";
  // x: the runs' times, as seconds (UTC), which this program computed.
  script += "set xdata time\nset timefmt '%s'\nset format x \"%m-%d\\n%H:%M\"\nset xlabel 'run (UTC)'\n";
  script += "set key outside right top vertical\nset grid ytics\n";
  std::optional<int64_t> first_time, last_time;
  for (const HistoryRun& run : h.runs) {
    if (const std::optional<int64_t> t = UtcSeconds(run.time)) {
      first_time = first_time ? std::min(*first_time, *t) : *t;
      last_time = last_time ? std::max(*last_time, *t) : *t;
    }
  }
  // One run gives a point, not a range: an hour either side.
  if (first_time && *first_time == *last_time)
    script += "set xrange [" + std::to_string(*first_time - 3600) + ":" + std::to_string(*last_time + 3600) + "]\n";
  if (first_time) {
    // A few tics that a chart's width holds, at a round step.
    const int64_t span = std::max<int64_t>(*last_time - *first_time, 7200);
    int64_t step = 0;
    for (const int64_t s :
         {60, 300, 900, 1800, 3600, 10800, 21600, 43200, 86400, 172800, 604800, 1209600, 2592000, 7776000, 31536000}) {
      step = s;
      if (span / s <= 4) break;
    }
    script += "set xtics " + std::to_string(step) + "\n";
  }
  for (size_t c = 0; c < charts.size(); ++c) {
    const LinkKey& key = h.series[charts[c].first].key;
    const Scale scale = ScaleFor(highest[key.protocol], request.unit);
    std::vector<std::string> parts;
    std::optional<double> most_loss;  // percent, of the chart's UDP links
    for (size_t s = charts[c].first; s < charts[c].second; ++s) {
      std::string block;
      bool drawn = false;
      for (const HistoryPoint& p : h.series[s].points) {
        const std::optional<int64_t> t = UtcSeconds(h.runs[p.run].time);
        if (!t) continue;
        // A failed run breaks the line.
        block += p.rate ? std::to_string(*t) + " " + Format("%.6f", *p.rate / scale.per_unit) + "\n" : "\n";
        drawn = drawn || p.rate.has_value();
      }
      if (!drawn) continue;  // a line without a point: named in the tables
      const std::string id = "$link" + std::to_string(s + 1);
      script.append(id).append(" << EOD\n").append(block).append("EOD\n");
      const std::string style = std::to_string(kPoints[(s - charts[c].first) % kPoints.size()]) + " linecolor rgb '" +
                                kColours[(s - charts[c].first) % kColours.size()] + "' title ";
      std::string part = id + " using 1:2 with linespoints linewidth 2 pointtype ";
      part.append(style).append(Quote("to " + h.series[s].key.destination));
      parts.push_back(std::move(part));
      // UDP: the loss on the right axis, dashed, in the link's colour.
      std::string losses;
      for (const HistoryPoint& p : h.series[s].points) {
        const std::optional<int64_t> t = UtcSeconds(h.runs[p.run].time);
        if (!t) continue;
        losses += p.loss ? std::to_string(*t) + " " + Format("%g", *p.loss) + "\n" : "\n";
        if (p.loss) most_loss = std::max(most_loss.value_or(0), *p.loss);
      }
      if (key.protocol != Protocol::kUdp || losses.find_first_not_of('\n') == std::string::npos) continue;
      const std::string loss_id = "$loss" + std::to_string(s + 1);
      script.append(loss_id).append(" << EOD\n").append(losses).append("EOD\n");
      std::string loss_part = loss_id + " using 1:2 axes x1y2 with linespoints dashtype 2 linewidth 1 pointtype ";
      loss_part.append(style).append(Quote("to " + h.series[s].key.destination + ", loss"));
      parts.push_back(std::move(loss_part));
    }
    if (parts.empty()) parts.push_back("NaN notitle");
    if (most_loss)
      script += "set y2range [0:" + Format("%.6g", std::max(1.0, *most_loss * 1.1)) +
                "]\nset y2tics\nset ytics nomirror\nset y2label 'loss (%)'\n";
    else
      script += "unset y2tics\nset ytics mirror\nunset y2label\n";
    // One rate axis for all charts of a protocol.
    script += "set yrange [0:" + Format("%.6g", highest[key.protocol] * 1.05 / scale.per_unit) + "]\n";
    script += "set title " + Quote(HistoryGroupTitle(key) + " from " + key.source) + "\nset ylabel " +
              Quote(scale.name) + "\nplot ";
    for (size_t i = 0; i < parts.size(); ++i) script += (i == 0 ? "" : ", \\\n     ") + parts[i];
    script += "\n";
  }
  script += "unset multiplot\n";
  return script;
}

}  // namespace thruvex::report
