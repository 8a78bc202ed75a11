// A fleet followed over time: the dated runs of a folder (DIR/<stamp>/, the
// stamp the UTC time "20261225T020304Z"), each run's links (the data one
// host sent to another, from the one pair that measured it), meshes compared
// link by link with the gate of --compare, and each link's rate over the runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "report.h"

namespace thruvex::report {
namespace {

using json = nlohmann::ordered_json;

using Key = std::tuple<Protocol, int64_t, std::string, std::string, std::string>;

// The tuple gives a link an order, so it can be the key of a std::map. Label and block size are
// both in it, so links that differ in just one of them stay apart. Its order by host name is not
// the one shown; LinkBefore gives that.
Key KeyOf(const LinkKey& k) { return {k.protocol, k.block_size, k.label, k.source, k.destination}; }

// The hosts of the meshes, each once: mesh.json's in its order, then those
// that only the pairs name, in the order they come.
void AddHosts(const Mesh& mesh, std::vector<std::string>& hosts) {
  // A linear search keeps the names in the order they first came, and that position is what
  // IndexOf sorts by.
  const auto add = [&hosts](const std::string& name) {
    if (std::find(hosts.begin(), hosts.end(), name) == hosts.end()) hosts.push_back(name);
  };
  for (const MeshHost& h : mesh.hosts) add(h.name);
  for (const MeshPair& p : mesh.pairs) {
    add(p.client);
    add(p.server);
  }
}

// The position of a name; one that is not in the list gives hosts.size() and so sorts after the
// known hosts. AddHosts must have run for the meshes whose links are compared.
size_t IndexOf(const std::vector<std::string>& hosts, const std::string& name) {
  return static_cast<size_t>(std::find(hosts.begin(), hosts.end(), name) - hosts.begin());
}

// Links in the order protocol, block size, sending host, receiving host.
bool LinkBefore(const LinkKey& a, const LinkKey& b, const std::vector<std::string>& hosts) {
  return std::make_tuple(a.protocol, a.block_size, a.label, IndexOf(hosts, a.source), IndexOf(hosts, a.destination)) <
         std::make_tuple(b.protocol, b.block_size, b.label, IndexOf(hosts, b.source), IndexOf(hosts, b.destination));
}

// The format must take exactly one double. Text beyond 63 characters is cut, not overrun.
std::string Fixed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Parsing the text of NumberText makes the JSON show the same digits as the other outputs; no
// value becomes null. The text must be valid JSON, as json::parse throws otherwise.
json Number(const std::optional<double>& v) { return v ? json::parse(NumberText(*v)) : json(nullptr); }

}  // namespace

bool IsRunStamp(std::string_view name) {
  // The length and the two letters are checked before anything is cut out of the name, and the
  // digits before std::stoi, which would throw on other text.
  if (name.size() != 16 || name[8] != 'T' || name[15] != 'Z') return false;
  if (!IsDigits(name.substr(0, 8)) || !IsDigits(name.substr(9, 6))) return false;
  const auto number = [&](size_t at, size_t n) { return std::stoi(std::string(name.substr(at, n))); };
  const int month = number(4, 2), day = number(6, 2), hour = number(9, 2), minute = number(11, 2),
            second = number(13, 2);
  // Second 60 is let through, as UTC has leap seconds. The day is held to 1 to 31 without regard
  // to the month.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

// "20261225T020304Z" becomes "2026-12-25T02:03:04Z". Any other name gives an empty string, which
// LoadRun relies on for a folder without a stamp.
std::string StampTime(std::string_view name) {
  if (!IsRunStamp(name)) return {};
  const std::string s(name);
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" + s.substr(9, 2) + ":" + s.substr(11, 2) +
         ":" + s.substr(13, 2) + "Z";
}

// Starts from the empty string, which sorts before any stamp, so the result is empty when no name
// is a stamp.
std::string NewestStamp(const std::vector<std::string>& names) {
  std::string newest;
  // Stamps of one form sort as their times do.
  for (const std::string& name : names) {
    if (IsRunStamp(name) && name > newest) newest = name;
  }
  return newest;
}

// Gives one entry per link, in the order of Key. The results are pointers into the inputs of the
// mesh, so those inputs must outlive what is returned and their results must not be moved or
// resized meanwhile.
std::vector<LinkFigures> LinksOf(const Mesh& mesh) {
  // A link A to B is measured by A's client sending (its Tx against server
  // B) or by B's client receiving (its Rx against server A); where a mesh
  // holds both, the sender's own figure is the link's, as in the matrices.
  std::map<Key, std::pair<LinkFigures, LinkFigures>> found;  // by the sender's client, by the receiver's
  for (const MeshPair& pair : mesh.pairs) {
    if (pair.input == nullptr) continue;
    for (const Measurement& m : pair.input->results) {
      // Lines measured by the server end are passed over; a link's figures come from clients
      // alone.
      if (m.measured_by != End::kClient) continue;
      // For a pair of client A and server B, a Tx line is the link A to B and an Rx line is B to
      // A. The link B to A may also come from the pair whose client is B, as its Tx.
      const bool sent = m.direction == Direction::kTx;
      LinkKey key{pair.protocol, m.block_size, m.label, sent ? pair.client : pair.server,
                  sent ? pair.server : pair.client};
      // Creates both halves empty on the first sight of a link. The half that gets no result keeps
      // a default key, so it must not be the one returned.
      auto& both = found[KeyOf(key)];
      LinkFigures& figures = sent ? both.first : both.second;
      // The key may be moved from only here, after KeyOf has copied it for the lookup.
      figures.key = std::move(key);
      figures.results.push_back(&m);
    }
  }
  // The receiver's figure only when the sender's own does not count and it does.
  const auto counts = [](const LinkFigures& f) {
    return std::any_of(f.results.begin(), f.results.end(), [](const Measurement* m) { return MeasuredRate(*m); });
  };
  std::vector<LinkFigures> out;
  for (auto& [key, both] : found) {
    // With no sender's result the receiver's is taken. If the sender's failed and the receiver's
    // counts, the receiver's is taken too. If both failed the sender's stays, so the link is still
    // listed as failed rather than lost. The half taken has at least one result in each case.
    const bool take_rx = both.first.results.empty() || (!counts(both.first) && counts(both.second));
    out.push_back(std::move(take_rx ? both.second : both.first));
  }
  return out;
}

// Joins the links of both sides into one row each. Several runs of one side pool their results in
// the same row, and a link that only one side measured keeps an empty other side. The rows point
// into the runs, which must outlive the result.
MeshComparison CompareMeshes(const std::vector<const MeshRun*>& base, const std::vector<const MeshRun*>& next,
                             const Gate& gate) {
  MeshComparison out;
  CompareResult& r = out.result;
  r.gate = gate;
  r.links = true;
  // Holds positions in r.rows rather than pointers, since push_back may move the rows. The
  // positions hold until the sort below.
  std::map<Key, size_t> index;
  std::set<Protocol> protocols[2];
  // Base goes first, so its hosts lead the order of out.hosts and hosts found only in the new runs
  // follow.
  for (const bool is_base : {true, false}) {
    for (const MeshRun* run : is_base ? base : next) {
      (is_base ? r.base_names : r.new_names).push_back(run->folder);
      AddHosts(run->mesh, out.hosts);
      MeshSummary summary;
      summary.pairs = static_cast<int>(run->mesh.pairs.size());
      // A pair without an input has no output to compare. It is counted here because LinksOf skips
      // it silently, and the run is then named in out.incomplete.
      for (const MeshPair& p : run->mesh.pairs) summary.missing += p.input == nullptr ? 1 : 0;
      if (summary.missing > 0)
        out.incomplete.push_back(std::string(is_base ? "base " : "new ") +
                                 (run->name.empty() ? run->folder : run->name) + ": " + SummaryLine(summary));
      // Taken from the pairs, not the links, so Judge also learns of a protocol whose pairs gave
      // no figures.
      for (const MeshPair& p : run->mesh.pairs) protocols[is_base ? 0 : 1].insert(p.protocol);
      for (const LinkFigures& link : LinksOf(run->mesh)) {
        // emplace leaves an entry that exists as it is. For a new link, r.rows.size() is the
        // position that the push_back below will fill.
        const auto [it, fresh] = index.emplace(KeyOf(link.key), r.rows.size());
        if (fresh) {
          Comparison row;
          row.protocol = link.key.protocol;
          row.label = link.key.label;
          row.block_size = link.key.block_size;
          row.source = link.key.source;
          row.destination = link.key.destination;
          r.rows.push_back(std::move(row));
        }
        // This reference is taken after the push_back, which could have moved the rows and left an
        // earlier one dangling.
        std::vector<const Measurement*>& results =
            (is_base ? r.rows[it->second].base : r.rows[it->second].next).results;
        results.insert(results.end(), link.results.begin(), link.results.end());
      }
    }
  }
  // Waits until the hosts of all runs are gathered, since the order rests on their positions.
  // After it `index` no longer matches the rows.
  std::stable_sort(r.rows.begin(), r.rows.end(), [&out](const Comparison& a, const Comparison& b) {
    return LinkBefore({a.protocol, a.block_size, a.label, a.source, a.destination},
                      {b.protocol, b.block_size, b.label, b.source, b.destination}, out.hosts);
  });
  Judge(r, protocols[0], protocols[1]);
  return out;
}

// The runs must come oldest first: they are not sorted here, the position in `runs` becomes
// HistoryPoint::run, and HistoryRows takes the highest position as the last run.
History BuildHistory(const std::vector<const MeshRun*>& runs) {
  History h;
  std::map<Key, size_t> index;
  for (size_t i = 0; i < runs.size(); ++i) {
    const MeshRun& run = *runs[i];
    h.runs.push_back({run.name, run.time});
    AddHosts(run.mesh, h.hosts);
    for (const LinkFigures& link : LinksOf(run.mesh)) {
      const auto [it, fresh] = index.emplace(KeyOf(link.key), h.series.size());
      if (fresh) h.series.push_back({link.key, {}});
      // A link found in a run gets a point even if none of its figures count; such a point has no
      // rate and is later shown as failed. A run without the link adds no point, which is shown as
      // missing.
      HistoryPoint point;
      point.run = i;
      std::vector<double> rates, losses;
      for (const Measurement* m : link.results) {
        // A result that does not count adds neither rate, digits nor loss, so the loss of a failed
        // test does not enter the median.
        if (const std::optional<double> rate = MeasuredRate(*m)) {
          rates.push_back(*rate);
          const int digits = SignificantDigits(*m->figure);
          // Keeps the fewest digits of the figures, with 0 meaning none seen yet: figures of 4 and
          // 3 digits give 3, so the median is not written finer than its coarsest source.
          point.digits = point.digits == 0 ? digits : std::min(point.digits, digits);
          if (m->loss_percent) losses.push_back(static_cast<double>(*m->loss_percent));
        }
      }
      point.rate = Median(rates);
      point.loss = Median(losses);
      h.series[it->second].points.push_back(point);
    }
  }
  // The points refer to runs, not to series, so sorting the series leaves them right.
  std::stable_sort(h.series.begin(), h.series.end(),
                   [&h](const HistorySeries& a, const HistorySeries& b) { return LinkBefore(a.key, b.key, h.hosts); });
  return h;
}

std::string HistoryGroupTitle(const LinkKey& key) {
  return ProtocolName(key.protocol) + " " + (key.label.empty() ? "(no block size)" : key.label);
}

std::string HistoryLinkName(const LinkKey& key) {
  return HistoryGroupTitle(key) + " " + key.source + " to " + key.destination;
}

// One row per series. row.series is the position in h.series, so it still finds its link after the
// rows are sorted; the medians are taken over the runs' own medians, the last run included.
std::vector<HistoryRow> HistoryRows(const History& h) {
  std::vector<HistoryRow> rows;
  for (size_t s = 0; s < h.series.size(); ++s) {
    HistoryRow row;
    row.series = s;
    std::vector<double> rates, losses;
    for (const HistoryPoint& p : h.series[s].points) {
      if (p.rate) {
        rates.push_back(*p.rate);
        row.digits = row.digits == 0 ? p.digits : std::min(row.digits, p.digits);
      }
      if (p.loss) losses.push_back(*p.loss);
      // True for the point of the last run: with 5 runs, the one whose run is 4. in_last without a
      // rate then means failed, and in_last unset means the run did not measure the link.
      if (p.run + 1 == h.runs.size()) {
        row.in_last = true;
        row.last = p.rate;
        row.last_loss = p.loss;
      }
    }
    row.median = Median(rates);
    row.median_loss = Median(losses);
    // Without a last figure or a median above zero there is no ratio, which also avoids a division
    // by zero. A last rate of 80 against a median of 100 gives 0.8.
    if (row.last && row.median && *row.median > 0) row.ratio = *row.last / *row.median;
    rows.push_back(row);
  }
  // Worst first; links of equal standing in the order of the series.
  std::stable_sort(rows.begin(), rows.end(), [](const HistoryRow& a, const HistoryRow& b) {
    // Links without a last figure come first, then those with one but no ratio, then by rising
    // ratio, so 0.5 is before 0.9. At the last line both have a ratio or neither has, so reading
    // b.ratio there is valid.
    if (a.last.has_value() != b.last.has_value()) return !a.last.has_value();
    if (a.ratio.has_value() != b.ratio.has_value()) return !a.ratio.has_value();
    return a.ratio && *a.ratio < *b.ratio;
  });
  return rows;
}

std::string HistoryRatioText(double ratio) { return Fixed("%.2f", ratio); }

bool LossRose(const HistoryRow& row) { return row.last_loss && row.median_loss && *row.last_loss > *row.median_loss; }

namespace {

// At most `most` names, the last of them "and 3 more" when there are more.
std::vector<std::string> Listed(const std::vector<std::string>& names, size_t most = 5) {
  if (names.size() <= most) return names;
  // Seven names with `most` 5 give the first four and "and 3 more", five entries in all. `most`
  // must be at least 1.
  std::vector<std::string> out(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(most - 1));
  out.push_back("and " + std::to_string(names.size() - out.size()) + " more");
  return out;
}

}  // namespace

// The rows must come from HistoryRows of the same history, as row.series is looked up in it. Their
// order, worst first, carries over, so the names that Listed cuts off are the milder ones.
std::vector<VerdictPart> HistoryVerdict(const History& h, const std::vector<HistoryRow>& rows) {
  std::vector<std::string> slow, gone, rose;
  for (const HistoryRow& row : rows) {
    const std::string name = HistoryLinkName(h.series[row.series].key);
    // A row is either gone or possibly slow, never both, while loss is judged on its own, so a
    // slow link can be named under loss as well.
    if (!row.last)
      gone.push_back(name + (row.in_last ? " (failed)" : ""));
    else if (row.ratio && *row.ratio < kHistorySlow)
      slow.push_back(name + " fell to " + HistoryRatioText(*row.ratio));
    if (LossRose(row))
      rose.push_back(name + " " + Fixed("%g%%", *row.last_loss) + " (median " + Fixed("%g%%", *row.median_loss) + ")");
  }
  const auto links = [](size_t n) { return std::to_string(n) + (n == 1 ? " link" : " links"); };
  std::vector<VerdictPart> parts;
  if (!slow.empty())
    parts.push_back({links(slow.size()) + " below " + Fixed("%g", kHistorySlow) + " of " +
                         (slow.size() == 1 ? "its" : "their") + " median",
                     Listed(slow)});
  if (!gone.empty()) parts.push_back({links(gone.size()) + " without a figure in the last run", Listed(gone)});
  if (!rose.empty())
    parts.push_back({links(rose.size()) + " with more loss than " + (rose.size() == 1 ? "its" : "their") + " median",
                     Listed(rose)});
  // The good verdict is given only when no part was added above and there is a link to speak of;
  // with no rows the verdict is empty.
  if (parts.empty() && !rows.empty())
    parts.push_back({"every link at " + Fixed("%g", kHistorySlow) + " of its median or above, no loss rose", {}});
  return parts;
}

// One scale for all runs and links, chosen from the highest rate, so that figures can be compared
// across the table. `udp` is reset and then tells the caller whether a loss column makes sense.
Scale HistoryScale(const History& h, RateUnit unit, bool& udp) {
  double highest = 0;
  udp = false;
  for (const HistorySeries& series : h.series) {
    udp = udp || series.key.protocol == Protocol::kUdp;
    for (const HistoryPoint& p : series.points) highest = std::max(highest, p.rate.value_or(0));
  }
  return ScaleFor(highest, unit);
}

std::string HistoryText(const History& h, RateUnit unit) {
  constexpr size_t kWidth = 100;
  std::string out;
  if (!h.source.empty()) out += SafeText("runs of " + h.source) + ": " + std::to_string(h.runs.size()) + "\n";
  if (h.series.empty()) return out + "no link measured in any run\n";
  const std::vector<HistoryRow> rows = HistoryRows(h);
  for (const VerdictPart& part : HistoryVerdict(h, rows)) {
    out += part.heading + (part.links.empty() ? "\n" : ":\n");
    for (const std::string& link : part.links) out += "  " + SafeText(link) + "\n";
  }
  bool udp = false;
  const Scale scale = HistoryScale(h, unit, udp);
  // The fixed columns, then a column per run, newest last; as many runs as
  // the width holds.
  std::vector<std::vector<std::string>> fixed{{"link", "last", "median", "ratio"}};
  if (udp) fixed[0].push_back("loss");
  // Stored by column, unlike `fixed`, which is stored by line. by_run[r][l] belongs to fixed[l],
  // so both must grow by one per row, the heading included.
  std::vector<std::vector<std::string>> by_run(h.runs.size());
  for (size_t r = 0; r < h.runs.size(); ++r) by_run[r].push_back("r" + std::to_string(r + 1));
  for (const HistoryRow& row : rows) {
    const HistorySeries& s = h.series[row.series];
    std::vector<std::string> line{
        SafeText(HistoryLinkName(s.key)), row.last ? ScaledText(*row.last, scale) : (row.in_last ? "failed" : "-"),
        row.median ? ScaledText(*row.median, scale) : "-", row.ratio ? HistoryRatioText(*row.ratio) : "-"};
    if (udp) line.push_back(row.last_loss ? Fixed("%g%%", *row.last_loss) + (LossRose(row) ? "+" : "") : "-");
    fixed.push_back(std::move(line));
    for (size_t r = 0; r < h.runs.size(); ++r) {
      std::string cell = "-";
      for (const HistoryPoint& p : s.points)
        if (p.run == r) cell = p.rate ? ScaledText(*p.rate, scale) : "failed";
      by_run[r].push_back(cell);
    }
  }
  const auto width_of = [](const std::vector<std::string>& column) {
    size_t w = 0;
    for (const std::string& c : column) w = std::max(w, c.size());
    return w;
  };
  // Sized by the heading, so each line must have as many cells as it; that is why the loss cell
  // depends on the same `udp` as its heading.
  std::vector<size_t> widths(fixed[0].size(), 0);
  for (const auto& line : fixed)
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  size_t used = 0;
  for (size_t i = 0; i < widths.size(); ++i) used += widths[i] + (i == 0 ? 0 : 2);
  size_t first_run = h.runs.size();
  // Goes back from the newest run and stops at the first that does not fit, so the runs shown are
  // the latest without a gap. With 60 used and columns 8 wide, each takes 10 with its gap: four
  // fit, reaching exactly 100.
  while (first_run > 0 && used + 2 + width_of(by_run[first_run - 1]) <= kWidth) {
    --first_run;
    used += 2 + width_of(by_run[first_run]);
  }
  const auto runs = [](size_t n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); };
  out +=
      "\nEach link, worst first: its last figure (" + scale.name + "), median over " + runs(h.runs.size()) + ", ratio";
  // When first_run is 0 all runs are shown and nothing is added to the heading.
  if (first_run == h.runs.size())
    out += "; no run's figures fit beside";
  else if (first_run > 0)
    out += "; the last " + runs(h.runs.size() - first_run);
  out += ":\n";
  for (size_t l = 0; l < fixed.size(); ++l) {
    std::string text;
    for (size_t i = 0; i < fixed[l].size(); ++i) {
      // Link names are padded on the right, the figures on the left so that they line up. The
      // subtraction cannot wrap, as the width is the largest size in the column.
      const std::string pad(widths[i] - fixed[l][i].size(), ' ');
      text += i == 0 ? fixed[l][i] + pad : "  " + pad + fixed[l][i];
    }
    for (size_t r = first_run; r < h.runs.size(); ++r) {
      const std::string& cell = by_run[r][l];
      text += "  " + std::string(width_of(by_run[r]) - cell.size(), ' ') + cell;
    }
    out += text.substr(0, text.find_last_not_of(' ') + 1) + "\n";
  }
  out += "\n";
  // Only the runs with a column are explained. The numbers count from the oldest run of the
  // history, so the first one listed may be r4.
  for (size_t r = first_run; r < h.runs.size(); ++r)
    out += "r" + std::to_string(r + 1) + ": " + SafeText(h.runs[r].name.empty() ? "-" : h.runs[r].name) +
           (h.runs[r].time.empty() ? "" : "  " + SafeText(h.runs[r].time)) + "\n";
  return out + "-: the run did not measure the link, failed: it did, without a figure that counts\n" +
         (udp ? "loss: the last run's, + when above its median\n" : "");
}

// Holds a column for each run, with no limit of width, and rates in bytes per second rather than
// in the text table's scale. The lines come in the order of HistoryRows, worst first.
std::string HistoryCsv(const History& h) {
  std::string out =
      "protocol,label,block_size,source,destination,last_status,last_bytes_per_second,median_bytes_per_second,"
      "ratio,last_loss_percent,median_loss_percent";
  for (const HistoryRun& run : h.runs) out += "," + CsvField(run.name.empty() ? run.time : run.name);
  out += "\n";
  for (const HistoryRow& row : HistoryRows(h)) {
    const HistorySeries& s = h.series[row.series];
    const auto rate = [&row](const std::optional<double>& v) {
      return v ? NumberText(RoundToDigits(*v, row.digits)) : std::string();
    };
    const auto number = [](const std::optional<double>& v) { return v ? NumberText(*v) : std::string(); };
    out += ProtocolName(s.key.protocol) + "," + CsvField(s.key.label) + "," +
           (s.key.label.empty() ? "" : std::to_string(s.key.block_size)) + "," + CsvField(s.key.source) + "," +
           CsvField(s.key.destination) + "," +
           (row.last      ? "measured"
            : row.in_last ? "failed"
                          : "missing") +
           "," + rate(row.last) + "," + rate(row.median) + "," + (row.ratio ? HistoryRatioText(*row.ratio) : "") + "," +
           number(row.last_loss) + "," + number(row.median_loss);
    for (size_t r = 0; r < h.runs.size(); ++r) {
      // Stays empty when the run has no point for the link, which keeps that apart from "failed".
      std::string cell;
      for (const HistoryPoint& p : s.points)
        if (p.run == r) cell = p.rate ? NumberText(RoundToDigits(*p.rate, p.digits)) : "failed";
      out += "," + cell;
    }
    out += "\n";
  }
  return out;
}

// Writes the series in their own order, not worst first, and the points alone: medians and ratios
// are left out.
std::string HistoryJson(const History& h) {
  json doc = DocumentHead(DocumentKind::kHistory);
  doc["source"] = h.source.empty() ? json(nullptr) : json(h.source);
  doc["hosts"] = h.hosts;
  doc["runs"] = json::array();
  for (const HistoryRun& run : h.runs)
    doc["runs"].push_back({{"run", run.name}, {"time", run.time.empty() ? json(nullptr) : json(run.time)}});
  doc["series"] = json::array();
  // Rates to the digits the figures hold, as the results are written.
  const auto rounded = [](const HistoryPoint& p, double factor) -> std::optional<double> {
    if (!p.rate) return std::nullopt;
    // The factor is applied before rounding, so bits are not rounded twice. At 3 digits, 1.234
    // bytes gives 9.87 bits, where eight times the rounded 1.23 would give 9.84.
    return RoundToDigits(*p.rate * factor, p.digits);
  };
  for (const HistorySeries& s : h.series) {
    json points = json::array();
    for (const HistoryPoint& p : s.points) {
      const HistoryRun& run = h.runs[p.run];
      points.push_back({{"run", run.name},
                        {"time", run.time.empty() ? json(nullptr) : json(run.time)},
                        {"status", p.rate ? "measured" : "failed"},
                        {"bytes_per_second", Number(rounded(p, 1))},
                        {"bits_per_second", Number(rounded(p, 8))},
                        {"loss_percent", Number(p.loss)}});
    }
    doc["series"].push_back({{"protocol", ProtocolName(s.key.protocol)},
                             {"label", s.key.label.empty() ? json(nullptr) : json(s.key.label)},
                             {"block_size", s.key.label.empty() ? json(nullptr) : json(s.key.block_size)},
                             {"source", s.key.source},
                             {"destination", s.key.destination},
                             {"points", std::move(points)}});
  }
  // By default dump throws on text that is not valid UTF-8, which a folder or host name may hold;
  // with `replace` such bytes become the replacement character.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace thruvex::report

// Loading a fleet's results and runs from their folders.
namespace thruvex::report {

// The pairs of a fleet's results: from DIR/mesh.json when the folder has
// one, else from the names of the files (the folder's *.txt, or those given).
// `inputs` holds what the pairs point to. False after the report.
bool ReadFleet(const std::vector<std::string>& files, Mesh& mesh, std::list<Input>& inputs, std::string& source) {
  std::vector<std::string> named = files;
  std::string real;  // of the folder
  if (files.size() == 1 && IsFolder(files[0])) {
    source = files[0];
    const std::string folder = source.ends_with('/') ? source : source + "/";
    // Given a null buffer, realpath allocates the result, so it is copied into `real` and then
    // freed. A `real` that is not empty also marks, further down, that the files come from one
    // folder.
    char* resolved = realpath(source.c_str(), nullptr);
    if (resolved == nullptr) return Refuse(source + ": " + std::strerror(errno));
    real = resolved;
    std::free(resolved);
    const std::string record = folder + "mesh.json";
    struct stat st {};
    // lstat does not follow a symlink, so even a dangling mesh.json counts as present and goes on
    // to be opened, instead of the folder being read by file names.
    if (lstat(record.c_str(), &st) == 0) {
      std::string text;
      const Descriptor fd(OpenInFolder(record, real));
      if (fd.get() < 0 || !ReadBounded(fd.get(), record, kLargestMesh, text)) return false;
      MeshRead read = ParseMesh(text);
      if (!read.error.empty()) return Refuse(record + ": " + read.error);
      mesh = std::move(read.mesh);
      for (MeshPair& pair : mesh.pairs) {
        // A pair recorded without a file keeps its null input; CheckPairs and LinksOf skip it and
        // CompareMeshes counts it as missing.
        if (pair.file.empty()) continue;
        // The pairs keep pointers into `inputs`, which is a std::list because adding to it leaves
        // the earlier elements where they are.
        if (!ReadInput(folder + pair.file, real, inputs.emplace_back())) return false;
        pair.input = &inputs.back();
      }
      return true;
    }
    // Until here this held the folder itself, which must not be read as a file.
    named.clear();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(source, error)) {
      if (entry.path().extension() == ".txt") named.push_back(folder + entry.path().filename().string());
    }
    if (error) return Refuse(source + ": " + error.message());
    if (named.empty()) return Refuse(source + ": neither mesh.json nor a file named SRC_DST_PROTO.txt");
    // A directory is listed in no set order; sorting keeps the order of the pairs, and so of the
    // hosts, the same from one reading to the next.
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
    // The two directions are different pairs: client A against server B and client B against
    // server A may both be there. The same pair twice, say from two folders, would mix two outputs
    // in one link.
    if (!seen.insert({name.protocol, name.client, name.server}).second)
      return Refuse(file + ": a second output of client " + name.client + " against server " + name.server);
    if (!ReadInput(file, real, inputs.emplace_back())) return false;
    mesh.pairs.push_back({name.protocol, name.client, name.server, file, "", "", "", &inputs.back()});
  }
  mesh.named_only = true;
  return true;
}

// Each pair's output must be its client's, of the protocol its name says.
bool CheckPairs(const Mesh& mesh) {
  for (const MeshPair& pair : mesh.pairs) {
    if (pair.input == nullptr) continue;
    bool client = false, server = false;
    for (const Measurement& m : pair.input->results) {
      (m.measured_by == End::kClient ? client : server) = true;
      // A result that does not tell its protocol is accepted under the one of the pair.
      if (m.protocol != Protocol::kUnknown && m.protocol != pair.protocol)
        return Refuse(pair.input->name + ": the output is " + ProtocolName(m.protocol) + ", the pair " +
                      ProtocolName(pair.protocol));
    }
    // Output with lines of both ends passes, since LinksOf leaves out the server's, and so does
    // output without any result.
    if (server && !client)
      return Refuse(pair.input->name + ": a server's output; a pair's cells are what its client printed");
  }
  return true;
}

// Returns the text of the problem, empty on success; `real` is set only on success.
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
    // lstat reports a symlink as itself, so S_ISDIR is false for a link even when it leads to a
    // folder.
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
  // Set before any check, so that each early return of true means the path itself is to be read.
  folder = path;
  chosen.clear();
  if (!IsFolder(path) || HoldsMesh(path)) return true;
  const std::string dir = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
  const std::string latest = dir + "/latest";
  struct stat st {};
  // A `latest` that exists but leads nowhere is found here too and refused below, rather than the
  // newest run being taken in its place without a word.
  if (lstat(latest.c_str(), &st) == 0) {
    std::string real_dir, real_latest;
    if (const std::string problem = RealPath(dir, real_dir); !problem.empty()) return Refuse(dir + ": " + problem);
    if (const std::string problem = RealPath(latest, real_latest); !problem.empty())
      return Refuse(latest + ": " + problem);
    // The slash at the end keeps /data/runs2/x from passing as inside /data/runs. The root already
    // ends in one, and a second would match nothing.
    const std::string inside = real_dir == "/" ? "/" : real_dir + "/";
    if (!real_latest.starts_with(inside) || real_latest.size() == inside.size() ||
        real_latest.find('/', inside.size()) != std::string::npos)
      return Refuse(latest + ": leads out of " + dir + ": a run must be a folder in it");
    if (!IsFolder(real_latest)) return Refuse(latest + ": not a folder of a run");
    // The name of the folder that `latest` leads to, not the word "latest", so that LoadRun can
    // get a time from it when it is a stamp.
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
  // CheckPairs needs the inputs that ReadFleet fills, so it comes second. `inputs` may be shared
  // by several runs and must outlive them all.
  if (!ReadFleet({folder}, run.mesh, inputs, source) || !CheckPairs(run.mesh)) return false;
  run.folder = source;
  // The start recorded in the mesh goes before the time in the folder's name; with neither, the
  // time is empty.
  run.time = run.mesh.started.empty() ? StampTime(name) : run.mesh.started;
  return true;
}

}  // namespace thruvex::report
