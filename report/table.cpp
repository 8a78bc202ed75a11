// The plain results as people read them: per input, protocol and measuring
// end a table of block size against direction (and, for UDP clients, their
// loss) in one unit, with a summary line that says what the table holds and
// its peak. The page and --table show the same grids.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "report.h"

namespace thruvex::report {
namespace {

// Three significant digits, not three decimals: 12.3456 gives "12.3%" and 0.012345 about
// "0.0123%". NumberText then drops an empty fraction, so 100.0 is "100%".
std::string Percent(double value) { return NumberText(RoundToDigits(value, 3)) + "%"; }

}  // namespace

// Directions are stored from the client's side, so at the server they swap: what the client
// transmits (kTx) is what the server received.
std::string DirectionLabel(End e, Direction d) {
  if (e == End::kClient) return DirectionName(d);
  return d == Direction::kTx ? "received" : "sent";
}

std::string ColumnLabel(End e, Direction d) { return (e == End::kServer ? "server " : "") + DirectionLabel(e, d); }

// Here the server is the sender, and UDP has no acknowledgement that tells it what arrived. Its
// figure is therefore kept out of the peak in GridSummary and brings a note in ResultsText.
bool SentUncounted(Protocol p, End e, Direction d) {
  return p == Protocol::kUdp && e == End::kServer && d == Direction::kRx;
}

std::string UncountedLabel(End e, Direction d) { return ColumnLabel(e, d) + ", not counted at the receiver"; }

// Works in two passes: the first sorts the results into maps and creates a grid when its protocol
// and end first appear, the second fills the rows from those maps. The cells keep pointers into
// input.results, so the input must outlive the grids and its results must not move meanwhile.
std::vector<ResultGrid> ResultGrids(const Input& input) {
  std::vector<ResultGrid> grids;
  // Every result goes to its grid, then to its row by block size and label.
  std::map<std::pair<Protocol, End>, std::map<std::pair<int64_t, std::string>, std::vector<const Measurement*>>> rows;
  std::map<std::pair<Protocol, End>, std::vector<std::pair<std::string, int>>> runs;
  for (const Measurement& m : input.results) {
    const std::pair key{m.protocol, m.measured_by};
    // This test must come before the insertion below, which creates the key; after it, no grid
    // would ever be added.
    if (!rows.count(key)) {
      ResultGrid grid;
      grid.input = input.name;
      grid.protocol = m.protocol;
      grid.measured_by = m.measured_by;
      grids.push_back(std::move(grid));
    }
    // The label is part of the key, so equal block sizes with different labels stay on separate
    // rows.
    rows[key][{m.block_size, m.label}].push_back(&m);
    auto& seen = runs[key];
    // A run is told apart by its key and number together. A missing number counts as 0, so results
    // of one key without numbers make up a single run.
    const std::pair run{m.run_key, m.run.value_or(0)};
    if (std::find(seen.begin(), seen.end(), run) == seen.end()) seen.push_back(run);
  }
  for (ResultGrid& grid : grids) {
    const std::pair key{grid.protocol, grid.measured_by};
    grid.runs = static_cast<int>(runs[key].size());
    // The map iterates by ascending block size, then label; GridSummary relies on this when it
    // names the first and last row as the range.
    for (const auto& [size, results] : rows[key]) {
      ResultRow row;
      row.label = size.second;
      row.block_size = size.first;
      for (const Direction d : {Direction::kTx, Direction::kRx}) {
        // Cell 0 is kTx and cell 1 is kRx. The functions below turn the index back into a
        // direction by the same rule, so the order must change everywhere or nowhere.
        ResultCell& cell = row.cells[d == Direction::kTx ? 0 : 1];
        std::vector<double> rates, losses;
        for (const Measurement* m : results) {
          if (m->direction != d) continue;
          // Counted before the rate is looked at, so results can exceed counted; GridCellText
          // shows the difference, such as "(2 of 3)".
          ++cell.results;
          const std::optional<double> rate = MeasuredRate(*m);
          if (!rate) {
            // The first status name found stands for the cell, and it is shown only when no result
            // gave a rate.
            if (cell.gap.empty()) cell.gap = StatusName(m->status);
            continue;
          }
          rates.push_back(*rate);
          // Only results with a rate get this far. The cell keeps the first limited one as its
          // mark, while split collects each one that the receive queue limited.
          if (cell.limited == nullptr && NotTheLinks(*m)) cell.limited = m;
          if (m->limited_by == Limit::kReceiveQueue) cell.split.push_back(m);
          if (m->loss_percent) losses.push_back(static_cast<double>(*m->loss_percent));
        }
        cell.counted = static_cast<int>(rates.size());
        // The median of an empty list has no value to dereference, hence the check. With rates
        // 100, 900 and 200 the cell shows 200, so one outlier does not set the figure.
        if (!rates.empty()) cell.rate = *Median(rates);
        if (!losses.empty()) {
          cell.loss = *Median(losses);
          // A single loss figure anywhere turns on the loss columns for the whole grid; cells
          // without one then show "-".
          grid.with_loss = true;
        }
        // Compares the medians, not single results, in both directions. ResultsText picks the
        // grid's common unit from it.
        if (cell.rate) grid.highest = std::max(grid.highest, *cell.rate);
      }
      grid.rows.push_back(std::move(row));
    }
  }
  return grids;
}

// Grids of different inputs are never merged, even for the same protocol and end. Their cells
// point into the caller's inputs, which must stay alive as long as the grids do.
std::vector<ResultGrid> ResultGrids(const std::vector<Input>& inputs) {
  std::vector<ResultGrid> all;
  for (const Input& input : inputs) {
    std::vector<ResultGrid> grids = ResultGrids(input);
    all.insert(all.end(), grids.begin(), grids.end());
  }
  return all;
}

// Each figure picks its own unit through RateText, so the peak may be written in another unit than
// a lower sent figure.
std::string GridSummary(const ResultGrid& grid, RateUnit unit) {
  const std::string protocol = ProtocolName(grid.protocol);
  std::string out = grid.input + ": " + (protocol.empty() ? "?" : protocol) + " " + EndName(grid.measured_by);
  if (grid.runs > 1) out += ", " + std::to_string(grid.runs) + " runs";
  if (!grid.rows.empty()) {
    out += ", " + std::to_string(grid.rows.size()) + (grid.rows.size() == 1 ? " block size " : " block sizes ") +
           grid.rows.front().label;
    if (grid.rows.size() > 1) out += " to " + grid.rows.back().label;
  }
  // The first row and direction that reaches the peak, or the worst loss.
  // The peak is a figure that a receiver counted; the highest that no
  // receiver counted is named apart, as sent.
  const ResultRow* peak_row = nullptr;
  const ResultRow* sent_row = nullptr;
  const ResultRow* loss_row = nullptr;
  size_t peak_at = 0, sent_at = 0, loss_at = 0;
  for (const ResultRow& row : grid.rows) {
    for (size_t d = 0; d < row.cells.size(); ++d) {
      const ResultCell& cell = row.cells[d];
      const bool uncounted = SentUncounted(grid.protocol, grid.measured_by, d == 0 ? Direction::kTx : Direction::kRx);
      // References to the chosen pair let one comparison serve both records. The row and its index
      // must change together, since the next comparison reads the rate through them.
      const ResultRow*& best = uncounted ? sent_row : peak_row;
      size_t& best_at = uncounted ? sent_at : peak_at;
      // A strict comparison keeps the first of equal rates: with 900 in both directions of a row,
      // kTx is named. The stored cell has a rate, because a row is only recorded after cell.rate
      // was tested.
      if (cell.rate && (best == nullptr || *cell.rate > *best->cells[best_at].rate)) {
        best = &row;
        best_at = d;
      }
      if (cell.loss && (loss_row == nullptr || *cell.loss > *loss_row->cells[loss_at].loss)) {
        loss_row = &row;
        loss_at = d;
      }
    }
  }
  const auto where = [&grid](const ResultRow& row, size_t d) {
    return " (" + ColumnLabel(grid.measured_by, d == 0 ? Direction::kTx : Direction::kRx) + ", " + row.label + ")";
  };
  // Gives an empty string when there is no uncounted figure, so it can be appended in either case.
  const auto sent = [&] {
    if (sent_row == nullptr) return std::string();
    const Direction d = sent_at == 0 ? Direction::kTx : Direction::kRx;
    return ", highest sent " + RateText(*sent_row->cells[sent_at].rate, unit) + " (" +
           UncountedLabel(grid.measured_by, d) + ", " + sent_row->label + ")";
  };
  if (peak_row == nullptr) return out + ", no figure that counts" + sent();
  out += ", peak " + RateText(*peak_row->cells[peak_at].rate, unit) + where(*peak_row, peak_at) + sent();
  if (loss_row != nullptr) {
    const double worst = *loss_row->cells[loss_at].loss;
    // A measured loss of 0 reads "no loss"; without any loss figure the summary says nothing about
    // loss.
    out += worst > 0 ? ", worst loss " + Percent(worst) + where(*loss_row, loss_at) : ", no loss";
  }
  return out;
}

bool GridHasUncounted(const ResultGrid& grid) {
  for (const ResultRow& row : grid.rows) {
    for (size_t d = 0; d < row.cells.size(); ++d) {
      if (row.cells[d].rate && SentUncounted(grid.protocol, grid.measured_by, d == 0 ? Direction::kTx : Direction::kRx))
        return true;
    }
  }
  return false;
}

// "-" means that nothing was measured here, a status name that results exist but none gave a rate.
// Otherwise a cell can read "941.5 (2 of 3) *", where the star means that at least one counted
// result was limited.
std::string GridCellText(const ResultCell& cell, const Scale& scale) {
  if (!cell.rate) return cell.results == 0 ? "-" : cell.gap;
  std::string text = ScaledText(*cell.rate, scale);
  if (cell.counted < cell.results)
    text += " (" + std::to_string(cell.counted) + " of " + std::to_string(cell.results) + ")";
  return cell.limited != nullptr ? text + " *" : text;
}

// One line for each starred cell, in table order, so that every star has its explanation. Only the
// first limited result of a cell is described.
std::vector<std::string> GridLimits(const ResultGrid& grid, RateUnit unit) {
  std::vector<std::string> out;
  for (const ResultRow& row : grid.rows) {
    for (size_t d = 0; d < row.cells.size(); ++d) {
      const Measurement* m = row.cells[d].limited;
      if (m == nullptr) continue;
      out.push_back(row.label + " " + ColumnLabel(grid.measured_by, d == 0 ? Direction::kTx : Direction::kRx) + ": " +
                    LimitText(*m, unit));
    }
  }
  return out;
}

// Unlike GridLimits, this lists each result in split, so a cell with several runs can give several
// lines with the same beginning.
std::vector<std::string> GridSplits(const ResultGrid& grid, RateUnit unit) {
  std::vector<std::string> out;
  for (const ResultRow& row : grid.rows) {
    for (size_t d = 0; d < row.cells.size(); ++d) {
      for (const Measurement* m : row.cells[d].split)
        out.push_back(row.label + " " + ColumnLabel(grid.measured_by, d == 0 ? Direction::kTx : Direction::kRx) + ": " +
                      LimitText(*m, unit));
    }
  }
  return out;
}

std::string GridLossText(const ResultCell& cell) { return cell.loss ? Percent(*cell.loss) : "-"; }

// The order must match the cells that ResultsText appends: block, both rates, then both losses if
// the grid has them.
std::vector<std::string> GridColumns(const ResultGrid& grid, const Scale& scale) {
  std::vector<std::string> columns{"block"};
  for (const Direction d : {Direction::kTx, Direction::kRx})
    columns.push_back(ColumnLabel(grid.measured_by, d) + " (" + scale.name + ")");
  if (grid.with_loss) {
    for (const Direction d : {Direction::kTx, Direction::kRx})
      columns.push_back(ColumnLabel(grid.measured_by, d) + " loss");
  }
  return columns;
}

std::string ResultsText(const std::vector<Input>& inputs, RateUnit unit) {
  std::string out;
  for (const ResultGrid& grid : ResultGrids(inputs)) {
    // One unit for the whole grid keeps its cells comparable by eye. Small rates lose digits by
    // it: next to a peak of 2 Gbit/s, 1 Mbit/s is written 0.001.
    const Scale scale = ScaleFor(grid.highest, unit);
    std::vector<std::vector<std::string>> lines{GridColumns(grid, scale)};
    for (const ResultRow& row : grid.rows) {
      std::vector<std::string> line{row.label};
      for (const ResultCell& cell : row.cells) line.push_back(GridCellText(cell, scale));
      // The same condition as in GridColumns. The widths are sized by the header, so a row with
      // more cells than the header would index past their end.
      if (grid.with_loss) {
        for (const ResultCell& cell : row.cells) line.push_back(GridLossText(cell));
      }
      lines.push_back(std::move(line));
    }
    std::vector<size_t> widths(lines[0].size(), 0);
    for (const auto& line : lines) {
      for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    }
    if (!out.empty()) out += "\n";
    out += GridSummary(grid, unit) + "\n";
    for (const auto& line : lines) {
      // The padding below is an unsigned subtraction; it cannot wrap, because each width is the
      // maximum over these same lines.
      std::string text;
      // Every column right-aligned: labels and figures line up on their ends.
      for (size_t i = 0; i < line.size(); ++i)
        text += (i == 0 ? "" : "  ") + std::string(widths[i] - line[i].size(), ' ') + line[i];
      out += text + "\n";
    }
    const std::vector<std::string> limits = GridLimits(grid, unit);
    if (!limits.empty()) {
      out += "*: limited by a window or an idle receiver, as thruvex noted: not the link's figure\n";
      for (const std::string& limit : limits) out += "  " + limit + "\n";
    }
    const std::vector<std::string> splits = GridSplits(grid, unit);
    if (!splits.empty()) {
      out += std::string(kSplitsHeading) + "\n";
      for (const std::string& split : splits) out += "  " + split + "\n";
    }
    // The note comes once per grid, after the limits and splits, and only if an uncounted figure
    // is really in the table.
    if (GridHasUncounted(grid)) out += std::string(kUncountedNote) + "\n";
  }
  return out;
}

}  // namespace thruvex::report
