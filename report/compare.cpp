// Comparing runs: every result of a row (protocol, measuring end, direction
// and block size) on each side summarised by its median, min and max, the
// ratio of the medians, and the regression gate that fails safe.
//
// Single runs are noise on a busy machine, so a side may hold any number of
// runs, in one input or several; runs are never paired one with one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "report.h"

namespace thruvex::report {
namespace {

using Key = std::tuple<Protocol, End, Direction, int64_t, std::string>;
using json = nlohmann::ordered_json;

// The label is part of the key next to the block size, so two results with the same size but
// different labels land in separate rows.
Key KeyOf(const Measurement& m) { return {m.protocol, m.measured_by, m.direction, m.block_size, m.label}; }

// Fills one side from its results: median, min, max, median loss, digits and the count of limited
// figures. It adds to the counts and limits already in the side, so a side goes through it once.
// Results without a rate are skipped but stay in results, which leaves measured smaller than
// results.size(); Judge reads that gap as a run that broke.
void Summarise(Side& side) {
  std::vector<double> rates, losses;
  for (const Measurement* m : side.results) {
    const std::optional<double> rate = MeasuredRate(*m);
    if (!rate) continue;
    rates.push_back(*rate);
    // A rate is taken to mean that the figure is set, so the figure is read only after the check
    // above. Zero digits stands for none seen yet; after that the coarsest figure wins, so results
    // of 4, 3 and 5 digits leave 3.
    const int digits = SignificantDigits(*m->figure);
    side.digits = side.digits == 0 ? digits : std::min(side.digits, digits);
    if (m->loss_percent) losses.push_back(static_cast<double>(*m->loss_percent));
    // Counted only for results that have a rate, so limited never exceeds measured, and equality
    // of the two means that every measured figure was limited.
    if (NotTheLinks(*m)) {
      ++side.limited;
      if (std::find(side.limits.begin(), side.limits.end(), *m->limited_by) == side.limits.end())
        side.limits.push_back(*m->limited_by);
    }
  }
  // Judge compares the two sides' lists for equality, so their order must not depend on which run
  // came first.
  std::sort(side.limits.begin(), side.limits.end());
  // With no rates the median, min and max stay unset, and that is how later steps see a side
  // without a figure.
  side.measured = static_cast<int>(rates.size());
  side.median = Median(rates);
  if (!rates.empty()) {
    side.min = *std::min_element(rates.begin(), rates.end());
    side.max = *std::max_element(rates.begin(), rates.end());
  }
  // Taken over the measured runs that report a loss, which may be fewer than the rates; with none
  // it is unset and the row gets no loss rise.
  side.median_loss = Median(losses);
}

// A non-empty source marks the row as a mesh link, named by its two ends in place of the measuring
// end and direction.
std::string RowName(const Comparison& row) {
  const std::string protocol = ProtocolName(row.protocol);
  if (!row.source.empty()) return (protocol.empty() ? "?" : protocol) + " " + row.label + " " + SafeText(LinkName(row));
  return (protocol.empty() ? "?" : protocol) + " " + EndName(row.measured_by) + " " +
         DirectionLabel(row.measured_by, row.direction) + " " + row.label;
}

// The format must take exactly one double. Output beyond 63 characters is cut off.
std::string Fixed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Results of unknown protocol are left out, so they cannot make the two sides look different in
// protocol.
std::set<Protocol> ProtocolsOf(const std::vector<Input>& inputs) {
  std::set<Protocol> found;
  for (const Input& input : inputs) {
    for (const Measurement& m : input.results) {
      if (m.protocol != Protocol::kUnknown) found.insert(m.protocol);
    }
  }
  return found;
}

std::string ProtocolList(const std::set<Protocol>& protocols) {
  if (protocols.empty()) return "none";
  std::string out;
  for (Protocol p : protocols) out += (out.empty() ? "" : " and ") + ProtocolName(p);
  return out;
}

// Builds the one-line verdict from rows that are already judged, so trouble, failing and each
// row's verdict must be set first. Trouble hides everything else, since a ratio or a pass would
// mislead there.
std::string Summary(const CompareResult& r) {
  if (!r.trouble.empty()) return "TROUBLE: " + r.trouble;
  const Comparison* lowest = nullptr;
  int compared = 0, below = 0, missing = 0, loss = 0, limited = 0, flagged = 0;
  for (const Comparison& row : r.rows) {
    // Any row with a ratio counts here whatever its verdict, so the lowest ratio may come from a
    // row that failed as missing or limited. Of equal ratios the first row is named.
    if (row.ratio) {
      ++compared;
      if (lowest == nullptr || *row.ratio < *lowest->ratio) lowest = &row;
    }
    // A row holds one verdict, so these four counts do not overlap: a row that is both below the
    // limit and up in loss is counted once, as below.
    below += row.verdict == Verdict::kBelow ? 1 : 0;
    missing += row.verdict == Verdict::kMissing ? 1 : 0;
    loss += row.verdict == Verdict::kLossRise ? 1 : 0;
    limited += row.verdict == Verdict::kLimited ? 1 : 0;
    flagged += row.flagged ? 1 : 0;
  }
  // A mesh's rows are its links.
  const std::string one = r.links ? " link" : " row", many = r.links ? " links" : " rows";
  const std::string rows = std::to_string(r.rows.size());
  // With the table's digits, so that the verdict's figure is one of its rows'.
  const std::string low = lowest ? "; lowest " + RatioText(*lowest->ratio, r.gate, 3) + ", " + RowName(*lowest) : "";
  // Used both for flagged rows in a passing or ungated result and for limited rows in a failing
  // one, so the wording stays the same.
  const auto not_links = [&](int n) {
    return std::to_string(n) + (n == 1 ? one : many) + " with a figure limited by a window or an idle receiver";
  };
  if (!r.gate.fail_below)
    return "COMPARED: " + std::to_string(compared) + " of " + rows + many + low +
           (flagged > 0 ? "; " + not_links(flagged) + " (*)" : "");
  const std::string limit = GateLimitText(r.gate);
  // Rows without a usable base figure do not fail the gate, so a pass can read "3 of 4 rows"; the
  // gap between the two numbers shows what was not compared.
  if (r.failing == 0)
    return "PASS: " + std::to_string(compared) + " of " + rows + many + " at or above " + limit + low +
           (flagged > 0 ? "; " + not_links(flagged) + " (*)" : "");
  std::vector<std::string> parts;
  if (below > 0) parts.push_back(std::to_string(below) + " of " + rows + many + " below " + limit);
  if (missing > 0) parts.push_back(std::to_string(missing) + (missing == 1 ? one : many) + " without a new figure");
  if (loss > 0)
    parts.push_back(std::to_string(loss) + (loss == 1 ? one : many) + " with loss up more than " +
                    NumberText(r.gate.max_loss_rise) + (r.gate.max_loss_rise == 1 ? " point" : " points"));
  if (limited > 0) parts.push_back(not_links(limited) + ", not the link's");
  std::string out = "FAIL: ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ", ") + parts[i];
  return out + low;
}

// The fewest runs a side has of a row, when below 3: a median of one or two
// runs is no figure to gate on.
std::optional<std::string> FewRuns(const CompareResult& r, bool base) {
  // Zero means no row seen yet. Rows that this side lacks entirely are passed over, so a row
  // present only in the other input does not count as the fewest. Runs without a figure do count
  // as runs here.
  size_t fewest = 0;
  for (const Comparison& row : r.rows) {
    const size_t n = (base ? row.base : row.next).results.size();
    if (n > 0 && (fewest == 0 || n < fewest)) fewest = n;
  }
  if (fewest == 0 || fewest >= 3) return std::nullopt;
  const std::string side = base ? "base: " : "new: ";
  if (fewest == 1) return side + "1 run: a single measurement moves by up to 2x on a busy machine";
  return side + std::to_string(fewest) + " runs: fewer than 3 measurements move by up to 2x on a busy machine";
}

}  // namespace

// Takes the values by copy because it sorts them; the caller's order is kept. The result is one of
// the values, picked by MedianIndex, not an average of two.
std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[MedianIndex(values.size())];
}

// The limit's own text is preferred, so messages repeat it as it was written; the number is
// formatted only when there is no text. Without a gate the result is empty.
std::string GateLimitText(const Gate& gate) {
  if (!gate.fail_below_text.empty()) return gate.fail_below_text;
  return gate.fail_below ? NumberText(*gate.fail_below) : std::string();
}

// Rounding can carry a ratio across the gate's limit, so decimals are added until the printed
// number falls on the same side as the ratio itself. The table and the summary both ask for 3
// decimals and so print the same text for a row.
std::string RatioText(double ratio, const Gate& gate, int decimals) {
  std::string text = Fixed(("%." + std::to_string(decimals) + "f").c_str(), ratio);
  if (!gate.fail_below) return text;
  // 1.179 against 1.175 must not read 1.18, nor 1.1749 read 1.175.
  const double limit = *gate.fail_below;
  // With ratio 0.8996, limit 0.9 and 3 decimals the text is "0.900", which reads as not below; one
  // more decimal gives "0.8996", which agrees, and the loop ends. It stops at 12 decimals even if
  // the two still disagree. The test is the same strict "less than" that Judge applies.
  for (int more = decimals + 1; more <= 12; ++more) {
    const double shown = std::strtod(text.c_str(), nullptr);
    if ((ratio < limit) == (shown < limit)) break;
    text = Fixed(("%." + std::to_string(more) + "f").c_str(), ratio);
  }
  return text;
}

// These words go into the CSV and JSON as well as the table, so changing one changes the output
// that readers of those formats see.
std::string VerdictName(Verdict v) {
  switch (v) {
    case Verdict::kPass: return "pass";
    case Verdict::kBelow: return "below";
    case Verdict::kMissing: return "missing";
    case Verdict::kLossRise: return "loss rise";
    case Verdict::kLimited: return "limited";
    case Verdict::kNotCompared: break;
  }
  return "not compared";
}

// Groups the results of both sides into rows, then has them judged. Rows keep pointers to the
// measurements inside base and next, so both vectors must outlive the result and stay unmodified.
CompareResult Compare(const std::vector<Input>& base, const std::vector<Input>& next, const Gate& gate) {
  CompareResult r;
  r.gate = gate;
  // Maps a key to a position in r.rows rather than to a pointer, because the vector may move its
  // rows as it grows.
  std::map<Key, size_t> index;
  const auto add = [&](const std::vector<Input>& inputs, bool is_base, std::vector<std::string>& names) {
    for (const Input& input : inputs) {
      names.push_back(input.name);
      for (const Measurement& m : input.results) {
        // The current size is the position a new row will get; for a known key emplace changes
        // nothing and returns the existing entry. With A and B in the base and B and C in the new
        // runs, A, B and C get 0, 1 and 2, and C has no base results.
        const auto [it, fresh] = index.emplace(KeyOf(m), r.rows.size());
        if (fresh) {
          Comparison row;
          row.protocol = m.protocol;
          row.measured_by = m.measured_by;
          row.direction = m.direction;
          row.label = m.label;
          row.block_size = m.block_size;
          r.rows.push_back(std::move(row));
        }
        // Looked up only after the push above, which could have invalidated an earlier reference.
        Comparison& row = r.rows[it->second];
        (is_base ? row.base : row.next).results.push_back(&m);
      }
    }
  };
  // The base goes first, so rows keep its order and those found only in the new runs follow at the
  // end.
  add(base, true, r.base_names);
  add(next, false, r.new_names);
  Judge(r, ProtocolsOf(base), ProtocolsOf(next));
  return r;
}

// Expects the gate, the links setting and each row's results to be in place, and fills in the
// rest. Run it once per result: summarising adds to the sides' counts, and warnings are appended.
void Judge(CompareResult& r, const std::set<Protocol>& base_protocols, const std::set<Protocol>& new_protocols) {
  const Gate& gate = r.gate;
  r.failing = 0;
  bool any_compared = false;
  for (Comparison& row : r.rows) {
    Summarise(row.base);
    Summarise(row.next);
    // A base median of zero gives no ratio, which avoids a division by zero. A base of 200 and a
    // new median of 150 give 0.75.
    if (row.base.median && row.next.median && *row.base.median > 0) row.ratio = *row.next.median / *row.base.median;
    // A difference in percentage points, not a ratio: loss going from 0.5 to 2 percent is a rise
    // of 1.5.
    if (row.base.median_loss && row.next.median_loss) row.loss_rise = *row.next.median_loss - *row.base.median_loss;
    any_compared = any_compared || row.ratio.has_value();
    // A new run without a figure of its own fails the row even when other
    // new runs have one: a phase that broke is no measurement to pass on.
    const bool base_has = row.base.median && *row.base.median > 0;
    // Only the new side is held to this. Three new results of which two have a rate make the row
    // missing, while a base run without a rate merely drops out of the base median.
    const bool next_lacks = row.next.results.empty() || row.next.measured < static_cast<int>(row.next.results.size());
    // A figure limited by a window or an idle receiver measures that limit,
    // not the link: compared with a figure of another kind (the network's,
    // or another limit's) the ratio says nothing, so the row never passes on
    // it. Two sides held back alike throughout are compared as they are, and
    // the row stays flagged.
    row.flagged = row.base.limited > 0 || row.next.limited > 0;
    // Alike means that all figures on both sides are limited, by one and the same kind. Three of
    // three against two of two of that kind qualifies; two of three does not, nor does a side that
    // mixes two kinds.
    const auto alike = [](const Side& a, const Side& b) {
      return a.limited == a.measured && b.limited == b.measured && a.limits.size() == 1 && a.limits == b.limits;
    };
    // The order matters. Past the first two tests both medians exist and the base is above zero,
    // so the ratio read further down is set. Limited comes before below, so a limited row at 0.5
    // is reported as limited, not as a regression. A ratio equal to the limit, or a loss rise
    // equal to the allowed one, does not fail.
    if (!base_has)
      row.verdict = Verdict::kNotCompared;
    else if (next_lacks)
      row.verdict = Verdict::kMissing;
    else if (row.flagged && !alike(row.base, row.next))
      row.verdict = Verdict::kLimited;
    else if (gate.fail_below && *row.ratio < *gate.fail_below)
      row.verdict = Verdict::kBelow;
    else if (row.loss_rise && *row.loss_rise > gate.max_loss_rise)
      row.verdict = Verdict::kLossRise;
    // Without a gate a row may still be given a verdict such as missing, but nothing counts as
    // failing.
    if (gate.fail_below && row.verdict != Verdict::kPass && row.verdict != Verdict::kNotCompared) ++r.failing;
  }

  // The protocol mismatch is reported first, since it also explains why nothing may have been
  // comparable.
  if (base_protocols != new_protocols)
    r.trouble = "the sides differ in protocol: base has " + ProtocolList(base_protocols) + ", new has " +
                ProtocolList(new_protocols);
  else if (!any_compared)
    r.trouble = r.links ? "nothing compared: no link has figures on both sides"
                        : "nothing compared: no row has figures on both sides";
  // Has to follow the trouble and the failing count, as the summary is worded from both.
  r.summary = Summary(r);
  for (const bool is_base : {true, false}) {
    if (std::optional<std::string> warning = FewRuns(r, is_base)) r.warnings.push_back(std::move(*warning));
  }
}

std::string LinkName(const Comparison& row) { return row.source + " to " + row.destination; }

// Names the limited sides and their kinds, adding a count only when part of a side is limited:
// with 2 of 3 base figures limited and every new one, the base part ends in "2 of 3" and the new
// part has no count.
std::string FlagText(const Comparison& row) {
  std::string out;
  for (const auto& [name, side] : {std::pair<const char*, const Side*>{"base", &row.base}, {"new", &row.next}}) {
    if (side->limited == 0) continue;
    out += std::string(out.empty() ? "" : ", ") + name;
    for (size_t i = 0; i < side->limits.size(); ++i) out += (i == 0 ? " " : "+") + LimitName(side->limits[i]);
    if (side->limited < side->measured)
      out += " " + std::to_string(side->limited) + " of " + std::to_string(side->measured);
  }
  return out;
}

std::string CompareTable(const CompareResult& result, RateUnit unit) {
  // The row's name: protocol, end, direction and block size, or a mesh's
  // protocol, block size and link.
  // For a terminal: each side's median and the count of its runs ("3/1":
  // base 3, new 1); the minima and maxima are in the CSV and JSON.
  const size_t lead = result.links ? 3 : 4;
  std::vector<std::vector<std::string>> cells{{"runs", "base", "new", "ratio", "loss", ""}};
  if (result.links)
    cells[0].insert(cells[0].begin(), {"proto", "block", "link"});
  else
    cells[0].insert(cells[0].begin(), {"proto", "end", "dir", "block"});
  // A missing median prints as a dash.
  const auto rate = [unit](const std::optional<double>& v) { return v ? RateText(*v, unit) : std::string("-"); };
  const bool any_flagged =
      std::any_of(result.rows.begin(), result.rows.end(), [](const Comparison& row) { return row.flagged; });
  for (const Comparison& row : result.rows) {
    const std::string protocol = ProtocolName(row.protocol);
    std::string loss;
    if (row.base.median_loss || row.next.median_loss) {
      const auto pct = [](const std::optional<double>& v) { return v ? Fixed("%g%%", *v) : std::string("-"); };
      loss = pct(row.base.median_loss) + " > " + pct(row.next.median_loss);
    }
    std::string mark;
    // The same condition that counts failing rows in Judge, so the number of FAIL marks equals the
    // failing count.
    if (result.gate.fail_below && row.verdict != Verdict::kPass && row.verdict != Verdict::kNotCompared)
      mark = "FAIL " + VerdictName(row.verdict);
    if (row.flagged) mark += (mark.empty() ? "* " : " * ") + FlagText(row);
    // A flagged ratio carries the mark; the others keep the column aligned.
    std::string ratio = row.ratio ? RatioText(*row.ratio, result.gate, 3) : "-";
    if (any_flagged) ratio += row.flagged ? "*" : " ";
    std::vector<std::string> line{protocol.empty() ? "?" : protocol};
    if (result.links)
      line.insert(line.end(), {row.label, SafeText(LinkName(row))});
    else
      line.insert(line.end(), {EndName(row.measured_by), DirectionLabel(row.measured_by, row.direction), row.label});
    // The counts are of all results, including those without a rate, so a broken run still shows
    // up here.
    line.insert(line.end(), {std::to_string(row.base.results.size()) + "/" + std::to_string(row.next.results.size()),
                             rate(row.base.median), rate(row.next.median), ratio, loss, mark});
    cells.push_back(std::move(line));
  }
  // Without UDP rows, no loss column.
  const size_t loss_column = lead + 4;
  // The heading line is skipped because its loss cell always has text. A table without rows also
  // drops the column.
  const bool no_loss = std::all_of(cells.begin() + 1, cells.end(), [loss_column](const std::vector<std::string>& line) {
    return line[loss_column].empty();
  });
  // Every line must have as many cells as the heading, since the widths are sized from it.
  std::vector<size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string out;
  for (const auto& line : cells) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      if (no_loss && i == loss_column) continue;
      // Counts, figures and ratios read best right-aligned, names and marks left-aligned.
      const std::string pad(widths[i] - line[i].size(), ' ');
      const bool right = i >= lead && i <= lead + 3;
      text += (i == 0 ? "" : "  ") + (right ? pad + line[i] : line[i] + pad);
    }
    // Drops the padding after the last visible cell. If a line were all blanks, npos + 1 would
    // wrap to 0 and leave it empty.
    out += text.substr(0, text.find_last_not_of(' ') + 1) + "\n";
  }
  return out + result.summary + "\n";
}

// Either heading has 22 columns: 5 that name the row, 5 for each side, 3 for ratio, loss rise and
// verdict, and 2 for each side's limits. The code below writes the fields in that order, so a
// column is added in both places. Missing values are left empty.
std::string CompareCsv(const CompareResult& result) {
  std::string out =
      std::string(result.links ? "protocol,label,block_size,source,destination"
                               : "protocol,measured_by,direction,label,block_size") +
      ",base_n,base_median_bytes_per_second,base_min_bytes_per_second,"
      "base_max_bytes_per_second,base_loss_percent,new_n,new_median_bytes_per_second,new_min_bytes_per_second,"
      "new_max_bytes_per_second,new_loss_percent,ratio,loss_rise,verdict,base_limited,base_limited_by,new_limited,"
      "new_limited_by\n";
  const auto number = [](const std::optional<double>& v) { return v ? NumberText(*v) : std::string(); };
  const auto side = [&](const Side& s) {
    // Rates are rounded to the side's coarsest figure, so they claim no more precision than the
    // measurements had; ratio and loss are not rounded this way.
    const auto rate = [&s](const std::optional<double>& v) {
      return v ? NumberText(RoundToDigits(*v, s.digits)) : std::string();
    };
    return std::to_string(s.results.size()) + "," + rate(s.median) + "," + rate(s.min) + "," + rate(s.max) + "," +
           number(s.median_loss);
  };
  // The count of figures that are not the link's, and their kinds joined by "+".
  const auto limits = [](const Side& s) {
    std::string kinds;
    for (const Limit l : s.limits) kinds += (kinds.empty() ? "" : "+") + LimitName(l);
    return std::to_string(s.limited) + "," + kinds;
  };
  for (const Comparison& row : result.rows) {
    if (result.links)
      out += ProtocolName(row.protocol) + "," + row.label + "," + std::to_string(row.block_size) + "," +
             CsvField(row.source) + "," + CsvField(row.destination);
    else
      out += ProtocolName(row.protocol) + "," + EndName(row.measured_by) + "," + DirectionName(row.direction) + "," +
             row.label + "," + std::to_string(row.block_size);
    // The verdict is blank without a gate, even for rows that Judge marked, because nothing was
    // asked to pass or fail.
    out += "," + side(row.base) + "," + side(row.next) + "," + number(row.ratio) + "," + number(row.loss_rise) + "," +
           (result.gate.fail_below ? VerdictName(row.verdict) : "") + "," + limits(row.base) + "," + limits(row.next) +
           "\n";
  }
  return out;
}

// Writes the same comparison with every single run behind it. The ordered JSON type keeps keys in
// the order they are added, so moving a line moves its key in the output.
std::string CompareJson(const CompareResult& result) {
  // The text is parsed back so that the JSON number carries the digits NumberText chose; an unset
  // value becomes null.
  const auto number = [](const std::optional<double>& v) { return v ? json::parse(NumberText(*v)) : json(nullptr); };
  // Rates to the digits the figures hold, as the results are written.
  const auto side = [&](const Side& s) -> json {
    // The factor of 8 turns bytes into bits and is applied before rounding, so the bit rate has
    // its own rounding to the same number of digits.
    const auto rate = [&s, &number](const std::optional<double>& v, double factor) {
      return v ? number(RoundToDigits(*v * factor, s.digits)) : json(nullptr);
    };
    json runs = json::array();
    // Lists every result, also those without a figure, which appear with null; that is how a
    // reader finds the run that made a row missing.
    for (const Measurement* m : s.results) {
      runs.push_back({{"input", m->input},
                      {"line", m->line},
                      {"run", m->run ? json(*m->run) : json(nullptr)},
                      {"status", StatusName(m->status)},
                      {"figure", m->figure ? json(m->figure->text) : json(nullptr)},
                      {"loss_percent", m->loss_percent ? json(*m->loss_percent) : json(nullptr)},
                      {"limited_by", m->limited_by ? json(LimitName(*m->limited_by)) : json(nullptr)}});
    }
    json limits = json::array();
    for (const Limit l : s.limits) limits.push_back(LimitName(l));
    return {{"n", s.results.size()},
            {"measured", s.measured},
            {"median_bytes_per_second", rate(s.median, 1)},
            {"median_bits_per_second", rate(s.median, 8)},
            {"min_bytes_per_second", rate(s.min, 1)},
            {"max_bytes_per_second", rate(s.max, 1)},
            {"median_loss_percent", number(s.median_loss)},
            {"limited", s.limited},
            {"limited_by", limits},
            {"runs", runs}};
  };
  json rows = json::array();
  for (const Comparison& row : result.rows) {
    const std::string protocol = ProtocolName(row.protocol);
    json entry{{"protocol", protocol.empty() ? json(nullptr) : json(protocol)}};
    if (result.links) {
      entry["label"] = row.label;
      entry["block_size"] = row.block_size;
      entry["source"] = row.source;
      entry["destination"] = row.destination;
    } else {
      entry["measured_by"] = EndName(row.measured_by);
      entry["direction"] = DirectionName(row.direction);
      entry["label"] = row.label;
      entry["block_size"] = row.block_size;
    }
    entry["base"] = side(row.base);
    entry["new"] = side(row.next);
    // Written from the stored double, not through NumberText or the shortened table text, so it
    // can show more digits than the table.
    entry["ratio"] = row.ratio ? json(*row.ratio) : json(nullptr);
    entry["loss_rise"] = number(row.loss_rise);
    entry["flagged"] = row.flagged;
    entry["verdict"] = result.gate.fail_below ? json(VerdictName(row.verdict)) : json(nullptr);
    rows.push_back(std::move(entry));
  }
  // Trouble outranks the rest, even when there is no gate. Otherwise the overall verdict is null
  // without a gate, and one failing row is enough for "fail".
  const char* overall = !result.trouble.empty()   ? "trouble"
                        : !result.gate.fail_below ? nullptr
                        : result.failing > 0      ? "fail"
                                                  : "pass";
  json doc = DocumentHead(result.links ? DocumentKind::kMeshComparison : DocumentKind::kComparison);
  doc["base"] = result.base_names;
  doc["new"] = result.new_names;
  doc["fail_below"] = result.gate.fail_below ? json(*result.gate.fail_below) : json(nullptr);
  doc["max_loss_rise"] = result.gate.max_loss_rise;
  doc["verdict"] = overall ? json(overall) : json(nullptr);
  doc["summary"] = result.summary;
  doc["warnings"] = result.warnings;
  doc["rows"] = rows;
  // The replace handler puts a substitute character where a string holds invalid UTF-8; with the
  // default handler dump would throw and no document would be written.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace thruvex::report
