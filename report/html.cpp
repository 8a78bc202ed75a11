// The report page: one self-contained HTML file from the same results the
// JSON is written from, with its CSS and the plot's SVG inline and nothing
// fetched from anywhere, so that it opens offline and can go with a ticket.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "report.h"

namespace thruvex::report {
namespace {

// The page, with its slots: {title}, {lead} (the verdict, its warnings and
// the ratios), {summary} (a line per input), {plot}, {tables} and {inputs}.
// The answer first, then the picture, then the tables.
constexpr std::string_view kTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 1200px; padding: 0 1em; color: #222; background: #fff; }
h1 { font-size: 1.5em; }
h2 { font-size: 1.2em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.85em; }
th, td { padding: 0.2em 0.45em; border-bottom: 1px solid #ddd; text-align: left; }
th { vertical-align: bottom; }
td.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.verdict { white-space: nowrap; }
tr.fail td { background: #fde2e2; }
tr.fail td.verdict, td.fail { color: #a00; font-weight: bold; }
td.gap { color: #a00; }
tr.limited td { background: #fff3d0; }
td.limited { background: #fff3d0; color: #8a5a00; font-weight: bold; }
p.warning { background: #fff4d6; color: #6b4a00; padding: 0.4em 0.8em; border-radius: 4px; }
ul.summary { padding-left: 1.2em; }
p.verdict { font-size: 1.1em; font-weight: bold; padding: 0.5em 0.8em; border-radius: 4px; }
p.pass { background: #e3f6e3; color: #165016; }
p.fail, p.trouble { background: #fde2e2; color: #a00; }
p.compared { background: #eef; }
ul.errors { color: #a00; }
table.matrix td { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
table.matrix td.gap { background: #eee; color: #a00; }
table.matrix td.none { color: #999; }
table.matrix td.limited { background: #fff3d0; color: #8a5a00; }
table.matrix td.fail { background: #fde2e2; }
div.matrices { display: flex; flex-wrap: wrap; gap: 0.5em 2em; }
div.matrices section { flex: 0 0 auto; }
div.matrices h3 { font-size: 1em; margin: 0.8em 0 0.2em; }
div.matrices ul.errors { font-size: 0.85em; margin: 0; padding-left: 1.2em; max-width: 40em; }
table.matrix td.missing { background: repeating-linear-gradient(135deg, #bdbdbd, #bdbdbd 4px, #9e9e9e 4px, #9e9e9e 6px); color: #000; }
figure { margin: 1em 0; }
figure svg { width: 100%; height: auto; }
</style>
</head>
<body>
<h1>{title}</h1>
{lead}{summary}{plot}{tables}<h2>Inputs</h2>
{inputs}</body>
</html>
)";

// Text for the page: markup characters escaped, bytes that are no UTF-8
// (a file name can hold any) and C1 controls as U+FFFD, C0 ones as '?'.
std::string Escape(std::string_view text) {
  // Walks the bytes by index: each round takes either one whole multi-byte sequence or a single
  // byte, so the index moves on in each branch. What comes out can stand in element text and in a
  // quoted attribute, which is how the tooltips use it.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The length that the first byte promises, 0 for a byte that cannot start a sequence. 0x80 to
    // 0xBF only continue one, 0xC0 and 0xC1 could only begin an overlong form, and from 0xF5 on
    // the value would lie past U+10FFFF.
    size_t length = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    // Each promised byte must exist and have the form 10xxxxxx. Setting the length to 0 both ends
    // this loop and sends the byte to the replacement below, so a sequence cut off by the end of
    // the text is not read past it.
    for (size_t k = 1; length > 0 && k < length; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 0;
    }
    // Just the one bad byte is replaced, and the next round starts right after it, so a good
    // character behind a broken one survives: C3 41 gives U+FFFD and then "A".
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8, while C2 A0, the no-break
    // space, passes. Reading the second byte is in range because the loop above has already found
    // it there.
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += "\xEF\xBF\xBD";  // a C1 control
      i += 2;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // What gets here is a single ASCII byte. Both kinds of quote are escaped because the result
    // also goes into title="..." attributes. Of the control characters below 0x20 only the tab
    // stays, so a line feed in a name shows as '?'.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c < 0x20 && c != '\t' ? '?' : static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

// Escapes its text, so callers hand it plain text; text escaped beforehand would show its entities
// literally. Cells that need another class than "n" are built by hand and must call Escape
// themselves.
std::string Cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + Escape(text) + "</td>";
}

// The names go in as markup, unlike the text of Cell: CompareSection passes "loss base &gt; new"
// with the entity already written. A name that comes from input must therefore not be passed here
// without Escape.
std::string Head(std::initializer_list<const char*> names) {
  std::string out = "<thead><tr>";
  for (const char* name : names) out += std::string("<th>") + name + "</th>";
  return out + "</tr></thead>\n";
}

std::string Rate(const std::optional<double>& rate, RateUnit unit) { return rate ? RateText(*rate, unit) : "-"; }

// `compared` may be null, and then no side is shown. Otherwise the side follows from the position
// alone: the inputs of the base must come first, in the number of base_names. With two base names,
// inputs 0 and 1 are "base: " and input 2 is "new: ".
std::string InputList(const std::vector<Input>& inputs, const CompareResult* compared) {
  std::string out = "<ul>\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    std::string side;
    if (compared != nullptr) side = i < compared->base_names.size() ? "base: " : "new: ";
    out += "<li>" + Escape(side) + "<code>" + Escape(input.name) + "</code>";
    out += input.version.empty() ? " (no banner)" : " (thruvex " + Escape(input.version) + ")";
    out += ", " + std::to_string(input.results.size()) + " results";
    // A failed run stays on the input's own line, its errors joined by "; ": errors a and b of run
    // 3 read "; run 3 failed: a; b". Errors of the input as a whole get the nested list below
    // instead.
    for (const FailedRun& run : input.failed_runs) {
      std::string errors;
      for (const std::string& e : run.errors) errors += (errors.empty() ? "" : "; ") + e;
      out += "; run " + std::to_string(run.run) + " failed: " + Escape(errors);
    }
    if (!input.errors.empty()) {
      out += "<ul class=\"errors\">";
      for (const ErrorReport& e : input.errors)
        out += "<li>line " + std::to_string(e.line) + ": " + Escape(e.text) + "</li>";
      out += "</ul>";
    }
    out += "</li>\n";
  }
  return out + "</ul>\n";
}

// Without grids the slot stays empty, so that the page has no list without items.
std::string Summaries(const std::vector<ResultGrid>& grids, RateUnit unit) {
  if (grids.empty()) return {};
  std::string out = "<ul class=\"summary\" id=\"summary\">\n";
  for (const ResultGrid& grid : grids) out += "<li>" + Escape(GridSummary(grid, unit)) + "</li>\n";
  return out + "</ul>\n";
}

// A table per input, protocol and end: block size against direction, in the
// one scale of its highest figure.
std::string ResultTables(const std::vector<ResultGrid>& grids, RateUnit unit) {
  std::string out;
  for (size_t k = 0; k < grids.size(); ++k) {
    const ResultGrid& grid = grids[k];
    // One scale per table keeps its figures comparable at sight, as the unit is not repeated in
    // each cell. The same scale has to go to GridColumns and GridCellText, or the headings would
    // not match the figures.
    const Scale scale = ScaleFor(grid.highest, unit);
    const std::string protocol = ProtocolName(grid.protocol);
    out += "<h2>" + Escape(grid.input + ": " + (protocol.empty() ? "?" : protocol) + " " + EndName(grid.measured_by)) +
           "</h2>\n<table class=\"results\" id=\"results" + std::to_string(k + 1) + "\">\n<thead><tr>";
    for (const std::string& column : GridColumns(grid, scale)) out += "<th>" + Escape(column) + "</th>";
    out += "</tr></thead>\n<tbody>\n";
    for (const ResultRow& row : grid.rows) {
      out += "<tr>" + Cell(row.label, true);
      // A cell without a rate is marked as a gap even when it also carries a limit: the missing
      // figure is tested first.
      for (const ResultCell& cell : row.cells)
        out += std::string(!cell.rate                ? "<td class=\"n gap\">"
                           : cell.limited != nullptr ? "<td class=\"n limited\">"
                                                     : "<td class=\"n\">") +
               Escape(GridCellText(cell, scale)) + "</td>";
      // The loss cells come in a second pass, after all the rates of the row, not beside each
      // rate. GridColumns must name its columns in that same order.
      if (grid.with_loss) {
        for (const ResultCell& cell : row.cells) out += Cell(GridLossText(cell), true);
      }
      out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n";
    const std::vector<std::string> limits = GridLimits(grid, unit);
    if (!limits.empty()) {
      out +=
          "<p class=\"limited\">*: limited by a window or an idle receiver, as thruvex noted: the figure is not "
          "the link's.</p>\n<ul class=\"limited\">\n";
      for (const std::string& limit : limits) out += "<li>" + Escape(limit) + "</li>\n";
      out += "</ul>\n";
    }
    const std::vector<std::string> splits = GridSplits(grid, unit);
    if (!splits.empty()) {
      out += "<p class=\"split\">" + Escape(kSplitsHeading) + "</p>\n<ul class=\"split\">\n";
      for (const std::string& split : splits) out += "<li>" + Escape(split) + "</li>\n";
      out += "</ul>\n";
    }
    if (GridHasUncounted(grid)) out += "<p class=\"sent\">" + Escape(kUncountedNote) + ".</p>\n";
  }
  return out;
}

// The table for two sets of results, used by ToHtml under the verdict and by MeshGateHtml for its
// links. It shows the verdicts that `r` already holds and judges nothing itself; what it decides
// is which row and which cell to colour.
std::string CompareSection(const CompareResult& r, RateUnit unit) {
  std::string out = "<table id=\"comparison\">\n";
  // With links, one column names the link where otherwise two name the end and the direction, so
  // there are 14 headings against 15. The cells of each row below branch on the same flag and must
  // keep the same order as these headings.
  if (r.links)
    out += Head({"protocol", "block", "link", "base n", "base median", "base min", "base max", "new n", "new median",
                 "new min", "new max", "ratio", "loss base &gt; new", "verdict"});
  else
    out += Head({"protocol", "end", "dir", "block", "base n", "base median", "base min", "base max", "new n",
                 "new median", "new min", "new max", "ratio", "loss base &gt; new", "verdict"});
  out += "<tbody>\n";
  for (const Comparison& row : r.rows) {
    // Without a threshold no row fails, whatever its verdict says. With one, each verdict other
    // than kPass and kNotCompared fails, so a verdict added to the enum counts as a failure here
    // until it is excepted. MeshGateHtml repeats this test for its cells and has to stay in step.
    const bool failing = r.gate.fail_below && row.verdict != Verdict::kPass && row.verdict != Verdict::kNotCompared;
    const std::string protocol = ProtocolName(row.protocol);
    std::string loss;
    // Left empty when neither side has a loss figure. When just one has, the other shows as "-",
    // so a loss that appears on one side alone can still be seen.
    if (row.base.median_loss || row.next.median_loss) {
      const auto pct = [](const std::optional<double>& v) { return v ? NumberText(*v) + "%" : std::string("-"); };
      loss = pct(row.base.median_loss) + " > " + pct(row.next.median_loss);
    }
    const std::string ratio = row.ratio ? RatioText(*row.ratio, r.gate, 3) + (row.flagged ? "*" : "") : "-";
    // The cell that fails the row is marked: the ratio, the new figure that is
    // missing, or the loss.
    const auto marked = [failing](const std::string& text, bool fails) {
      return std::string(failing && fails ? "<td class=\"n fail\">" : "<td class=\"n\">") + Escape(text) + "</td>";
    };
    // A row that both fails and is flagged gets the failure's colour; the star and the text of the
    // flag in the verdict cell still tell of the other.
    out += failing ? "<tr class=\"fail\">" : row.flagged ? "<tr class=\"limited\">" : "<tr>";
    out += Cell(protocol.empty() ? "?" : protocol) +
           (r.links ? Cell(row.label, true) + Cell(LinkName(row))
                    : Cell(EndName(row.measured_by)) + Cell(DirectionLabel(row.measured_by, row.direction)) +
                          Cell(row.label, true)) +
           Cell(std::to_string(row.base.results.size()), true) + Cell(Rate(row.base.median, unit), true) +
           Cell(Rate(row.base.min, unit), true) + Cell(Rate(row.base.max, unit), true) +
           marked(std::to_string(row.next.results.size()), row.verdict == Verdict::kMissing) +
           marked(Rate(row.next.median, unit), row.verdict == Verdict::kMissing) +
           Cell(Rate(row.next.min, unit), true) + Cell(Rate(row.next.max, unit), true) +
           marked(ratio, row.verdict == Verdict::kBelow) + marked(loss, row.verdict == Verdict::kLossRise);
    // Without a threshold the verdict text stays empty, since nothing was judged, and the cell can
    // then hold the flag alone. That is why the separator differs: "* " opens an otherwise empty
    // cell, " * " follows a verdict.
    std::string verdict = r.gate.fail_below ? (failing ? "FAIL " : "") + VerdictName(row.verdict) : "";
    if (row.flagged) verdict += (verdict.empty() ? "* " : " * ") + FlagText(row);
    out += "<td class=\"verdict\">" + Escape(verdict) + "</td></tr>\n";
  }
  return out + "</tbody>\n</table>\n";
}

// gnuplot's SVG as an element of the page: without the XML declaration and
// document type before it.
std::string InlineSvg(const std::string& svg) {
  // An empty text, which is what PageSvg returns when there is no plot, has no "<svg" either and
  // ends in the sentence below. A found element goes in as markup, without Escape, from its first
  // tag to the end of the text.
  const size_t start = svg.find("<svg");
  if (start == std::string::npos) return "<p>No plot: there is no figure to draw, or gnuplot could not draw it.</p>\n";
  return "<figure>\n" + svg.substr(start) + "</figure>\n";
}

// The template with its slots filled in one pass, so that no text put in
// (an input's name, the plot) is ever taken for a slot.
std::string Filled(const std::vector<std::pair<std::string_view, std::string>>& slots) {
  std::string page;
  std::string_view rest = kTemplate;
  // Each round copies the text before the next brace and then drops at least one character, the
  // brace itself or a whole slot, so the loop ends. The search goes on in the template alone,
  // behind the slot, and does not look at the text just put in.
  for (size_t open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
    page.append(rest.substr(0, open));
    rest.remove_prefix(open);
    bool filled = false;
    // The names include both braces, so no name can be the beginning of another and their order
    // does not matter. {title} stands twice in the template and is filled both times. A slot that
    // is not in the list would stay on the page as written, so callers pass an empty text for one
    // they do not use.
    for (const auto& [name, text] : slots) {
      if (!rest.starts_with(name)) continue;
      page += text;
      rest.remove_prefix(name.size());
      filled = true;
      break;
    }
    // The style sheet is full of braces that open no slot: at "body { font-family" no name fits,
    // so the brace is copied and the search goes on after it. The text handed over for a slot must
    // already be escaped, or be markup on purpose.
    if (!filled) {
      page += '{';  // CSS
      rest.remove_prefix(1);
    }
  }
  return page.append(rest);
}

std::string MatrixInputs(const MatrixSet& set) {
  // A set, because one file can supply several cells: it is then listed once, and the list comes
  // out sorted by name, whatever the order of the matrices.
  std::set<std::string> files;
  for (const Matrix& m : set.matrices) {
    for (const MatrixCell& c : m.cells) {
      if (!c.file.empty() && c.result != nullptr) files.insert(c.result->input);
    }
  }
  std::string out = "<ul>\n";
  for (const std::string& file : files) out += "<li><code>" + Escape(file) + "</code></li>\n";
  out += "</ul>\n";
  std::string problems;
  for (const MeshHost& h : set.hosts) {
    if (!h.problem.empty()) problems += "<li>" + Escape(h.name) + ": " + Escape(h.problem) + "</li>\n";
  }
  // The link page names them at its top.
  if (!problems.empty() && set.by_client)
    out += "<p>Hosts that could not take part:</p>\n<ul class=\"errors\">\n" + problems + "</ul>\n";
  return out;
}

// The mesh summary that the matrix page starts with: the line, the times
// recorded, the reasons once each.
std::string MeshLead(const MatrixSet& set) {
  // Without mesh.json nothing tells whether the mesh is whole: no pass.
  const bool short_of = set.summary.missing > 0 || !set.summary.without_file.empty();
  // Something missing is tested first, so a mesh with gaps reads as failed even when its hosts are
  // known by name only. A pass needs both: nothing missing and a summary that is not named_only.
  std::string out = std::string("<p class=\"verdict ") +
                    (short_of                 ? "fail"
                     : set.summary.named_only ? "unknown"
                                              : "pass") +
                    "\" id=\"mesh\">" + Escape(SummaryLine(set.summary)) + "</p>\n";
  // Either time may be empty and is then left out together with its word: with the end alone the
  // line reads "Measured to ... (UTC)."
  if (!set.started.empty() || !set.ended.empty())
    out += "<p id=\"times\">Measured" + (set.started.empty() ? "" : " from " + Escape(set.started)) +
           (set.ended.empty() ? "" : " to " + Escape(set.ended)) + " (UTC).</p>\n";
  if (!set.summary.reasons.empty()) {
    out += "<ul class=\"errors\" id=\"reasons\">\n";
    for (const std::string& reason : set.summary.reasons) out += "<li>" + Escape(reason) + "</li>\n";
    out += "</ul>\n";
  }
  return out;
}

// The link matrices as tables, side by side where the page is wide enough.
std::string LinkTables(const MatrixSet& set, RateUnit unit) {
  // Every matrix is square over the same hosts, in the order of set.hosts: the row index is the
  // sender and the column index the receiver, and both the headings and At rely on that order.
  const size_t n = set.hosts.size();
  std::string out = "<div class=\"matrices\">\n";
  bool marked = false;
  for (size_t k = 0; k < set.matrices.size(); ++k) {
    const Matrix& m = set.matrices[k];
    // The highest figure picks the scale of the whole matrix. Cells without a rate are passed
    // over, and a matrix without any figure asks for the scale of 0.
    double highest = 0;
    for (const MatrixCell& c : m.cells) {
      if (const std::optional<double> rate = CellRate(c)) highest = std::max(highest, *rate);
    }
    const Scale scale = ScaleFor(highest, unit);
    out += "<section>\n<h3>" + Escape(MatrixTitle(m)) + " (" + Escape(scale.name) +
           (m.protocol == Protocol::kUdp ? ", loss" : "") + ")</h3>\n";
    out +=
        "<table class=\"matrix\" id=\"matrix" + std::to_string(k + 1) + "\">\n<thead><tr><th>sender \\ receiver</th>";
    for (const MeshHost& h : set.hosts) out += "<th>" + Escape(h.name) + "</th>";
    out += "</tr></thead>\n<tbody>\n";
    std::string notes;
    for (size_t r = 0; r < n; ++r) {
      out += "<tr><th>" + Escape(set.hosts[r].name) + "</th>";
      for (size_t c = 0; c < n; ++c) {
        // The attribute carries its own leading space, so that it can be set straight after the
        // closing quote of the class and vanish entirely when the cell names no client.
        const MatrixCell& cell = set.At(m, r, c);
        // Which pair and phase measured it, on hovering.
        const std::string from =
            cell.client.empty() ? "" : " title=\"" + Escape(cell.client + "'s " + DirectionName(cell.phase)) + "\"";
        switch (cell.state) {
          case CellState::kMeasured: {
            // A measured cell must have both a result and a rate: neither is tested before it is
            // dereferenced. Whoever sets the state to kMeasured has to keep to that, in
            // MatrixTables as well.
            std::string text = ScaledText(*CellRate(cell), scale);
            if (NotTheLinks(*cell.result)) {
              // Set by a starred cell of any matrix and read after the last one, so that the star
              // is explained once for the page rather than under each table.
              marked = true;
              text += "*";
            }
            if (cell.result->loss_percent) text += " (" + std::to_string(*cell.result->loss_percent) + "%)";
            out += std::string("<td class=\"n") + (NotTheLinks(*cell.result) ? " limited" : "") + "\"" + from + ">" +
                   Escape(text) + "</td>";
            break;
          }
          case CellState::kFailed: out += "<td class=\"gap missing\"" + from + ">failed</td>"; break;
          case CellState::kMissing: out += "<td class=\"gap missing\"" + from + ">missing</td>"; break;
          default: out += "<td class=\"none\">.</td>";
        }
        const std::string pair = set.hosts[r].name + " to " + set.hosts[c].name + ": ";
        // The reason of a cell with pair_missing is not noted here, as MeshLead already gives the
        // reasons of the summary at the top of the page. MatrixTables has no such test, since its
        // page does not start with MeshLead.
        if (!cell.reason.empty() && !cell.pair_missing)
          notes += "<li>" + Escape(pair + CellStateName(cell.state) + ": " + cell.reason) + "</li>\n";
        if (!cell.errors.empty()) notes += "<li>" + Escape(pair + "errors: " + cell.errors) + "</li>\n";
        if (cell.state == CellState::kMeasured && cell.result->limited_by)
          notes += "<li>" + Escape(pair + "limited by " + LimitText(*cell.result, unit)) + "</li>\n";
        // Not tied to the state, so a cell can add several lines to the list: its reason, its
        // errors, its limit and this comment, one after the other.
        if (!cell.comment.empty()) notes += "<li>" + Escape(pair + cell.comment) + "</li>\n";
      }
      out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n";
    if (!notes.empty()) out += "<ul class=\"errors\">\n" + notes + "</ul>\n";
    out += "</section>\n";
  }
  out += "</div>\n";
  if (marked) out += "<p>*: limited by a window or an idle receiver, as thruvex noted: not the link's figure.</p>\n";
  return out +
         "<p>Rows send, columns receive. Each link is measured by one pair: the sender's Tx when it ran the client, "
         "else the receiver's Rx (the cell's tooltip, --csv and --json name which). .: not measured (the host "
         "itself, or no pair of the two hosts ran).</p>\n";
}

// The counterpart of LinkTables for a set that is arranged by client: the row is the client and
// the column the server, and a matrix holds one direction. Which of the two hosts sent the data
// thus depends on m.direction, and the sentence under the heading says so.
std::string MatrixTables(const MatrixSet& set, RateUnit unit) {
  const size_t n = set.hosts.size();
  std::string out;
  bool marked = false;
  for (size_t k = 0; k < set.matrices.size(); ++k) {
    const Matrix& m = set.matrices[k];
    double highest = 0;
    for (const MatrixCell& c : m.cells) {
      // The state is tested before the result is touched, so cells that failed or are missing need
      // no result. The rate behind a measured cell has to be there.
      if (c.state == CellState::kMeasured) highest = std::max(highest, *MeasuredRate(*c.result));
    }
    const Scale scale = ScaleFor(highest, unit);
    out += "<h2>" + Escape(MatrixTitle(m, true)) + " (" + Escape(scale.name) + ")</h2>\n<p>Data sent from " +
           (m.direction == Direction::kTx ? "the row's host to the column's" : "the column's host to the row's") +
           ", as the row's client measured it.</p>\n";
    out += "<table class=\"matrix\" id=\"matrix" + std::to_string(k + 1) + "\">\n<thead><tr><th>client \\ server</th>";
    for (const MeshHost& h : set.hosts) out += "<th>" + Escape(h.name) + "</th>";
    out += "</tr></thead>\n<tbody>\n";
    std::string notes;
    for (size_t r = 0; r < n; ++r) {
      out += "<tr><th>" + Escape(set.hosts[r].name) + "</th>";
      for (size_t c = 0; c < n; ++c) {
        const MatrixCell& cell = set.At(m, r, c);
        switch (cell.state) {
          case CellState::kMeasured:
            if (NotTheLinks(*cell.result)) {
              marked = true;
              out += "<td class=\"n limited\">" + Escape(ScaledText(*MeasuredRate(*cell.result), scale)) + "*</td>";
            } else {
              out += "<td class=\"n\">" + Escape(ScaledText(*MeasuredRate(*cell.result), scale)) + "</td>";
            }
            break;
          case CellState::kFailed: out += "<td class=\"gap\">failed</td>"; break;
          // Shown as "-" here, where LinkTables writes "missing"; the legend under the tables
          // explains this page's signs and must be changed together with them.
          case CellState::kMissing: out += "<td class=\"gap\">-</td>"; break;
          default: out += "<td class=\"none\">.</td>";
        }
        const std::string pair = set.hosts[r].name + " to " + set.hosts[c].name + ": ";
        if (!cell.reason.empty())
          notes += "<li>" + Escape(pair + CellStateName(cell.state) + ": " + cell.reason) + "</li>\n";
        if (!cell.errors.empty()) notes += "<li>" + Escape(pair + "errors: " + cell.errors) + "</li>\n";
        if (cell.state == CellState::kMeasured && cell.result->limited_by)
          notes += "<li>" + Escape(pair + "limited by " + LimitText(*cell.result, unit)) + "</li>\n";
      }
      out += "</tr>\n";
    }
    out += "</tbody>\n</table>\n";
    if (!notes.empty()) out += "<ul class=\"errors\">\n" + notes + "</ul>\n";
  }
  if (marked) out += "<p>*: limited by a window or an idle receiver, as thruvex noted: not the link's figure.</p>\n";
  return out +
         "<p>-: missing, failed: no figure that counts, .: not measured (the host itself, or no client on the row's "
         "host ran against the column's).</p>\n";
}

}  // namespace

std::string ToHtml(const std::vector<Input>& inputs, const CompareResult* compared, RateUnit unit,
                   const std::string& svg) {
  std::string title = "thruvex report:";
  for (const Input& input : inputs) title += " " + input.name;
  // Cut to 197 bytes and three dots, 200 in all, before the title is escaped: cutting afterwards
  // could split an entity such as &amp;. A UTF-8 character cut in two does no harm, as Escape
  // turns its leftover bytes into U+FFFD.
  if (title.size() > 200) title = title.substr(0, 197) + "...";
  std::string lead;
  if (compared != nullptr) {
    // The order of the tests matters: trouble comes before the count of failures, so a comparison
    // that had trouble is not shown as a pass just because no row failed. Without a threshold the
    // result is neutral, neither pass nor fail.
    const char* kind = !compared->trouble.empty()   ? "trouble"
                       : !compared->gate.fail_below ? "compared"
                       : compared->failing > 0      ? "fail"
                                                    : "pass";
    lead = std::string("<p class=\"verdict ") + kind + "\" id=\"verdict\">" + Escape(compared->summary) + "</p>\n";
    for (const std::string& warning : compared->warnings) lead += "<p class=\"warning\">" + Escape(warning) + "</p>\n";
    lead += CompareSection(*compared, unit);
  }
  // When comparing, each input's lines and tables name its side.
  std::vector<ResultGrid> grids;
  // The side is written into the grid's own input name, before the grids are used, so that the
  // summary lines and the table headings both carry it. As in InputList it follows from the
  // position, which needs the base inputs to come first.
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (ResultGrid& grid : ResultGrids(inputs[i])) {
      if (compared != nullptr) grid.input.insert(0, i < compared->base_names.size() ? "base: " : "new: ");
      grids.push_back(std::move(grid));
    }
  }
  return Filled({{"{title}", Escape(title)},
                 {"{lead}", lead},
                 {"{summary}", Summaries(grids, unit)},
                 {"{plot}", InlineSvg(svg)},
                 {"{tables}", ResultTables(grids, unit)},
                 {"{inputs}", InputList(inputs, compared)}});
}

// by_client decides the form of the whole page: with it the tables are by client and server and
// there is no lead; without it the page opens with the state of the mesh and shows one table of
// links per matrix.
std::string MatrixHtml(const MatrixSet& set, RateUnit unit, const std::string& svg) {
  std::string title = "thruvex matrix";
  if (!set.source.empty()) title += ": " + set.source;
  if (title.size() > 200) title = title.substr(0, 197) + "...";
  return Filled({{"{title}", Escape(title)},
                 {"{lead}", set.by_client ? "" : MeshLead(set)},
                 {"{summary}", ""},
                 {"{plot}", InlineSvg(svg)},
                 {"{tables}", set.by_client ? MatrixTables(set, unit) : LinkTables(set, unit)},
                 {"{inputs}", MatrixInputs(set)}});
}

namespace {

std::string VerdictLead(const CompareResult& r) {
  const char* kind = !r.trouble.empty() ? "trouble" : !r.gate.fail_below ? "compared" : r.failing > 0 ? "fail" : "pass";
  std::string lead = std::string("<p class=\"verdict ") + kind + "\" id=\"verdict\">" + Escape(r.summary) + "</p>\n";
  for (const std::string& warning : r.warnings) lead += "<p class=\"warning\">" + Escape(warning) + "</p>\n";
  return lead;
}

// Rows of a protocol and block size: [from, to) of `rows`, which are in that order.
template <typename Row, typename KeyOf>
std::vector<std::pair<size_t, size_t>> Groups(const std::vector<Row>& rows, KeyOf key) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    // A row whose key differs from that of the group's first row opens a new, empty range, and the
    // line after it stretches the last range over row i. Keys A A B give [0,2) and [2,3). Equal
    // keys must be adjacent: A B A would make three groups.
    if (out.empty() || key(rows[out.back().first]) != key(rows[i])) out.emplace_back(i, i);
    out.back().second = i + 1;
  }
  return out;
}

std::string SideList(const CompareResult& r) {
  std::string out = "<ul>\n";
  for (const std::string& name : r.base_names) out += "<li>base: <code>" + Escape(name) + "</code></li>\n";
  for (const std::string& name : r.new_names) out += "<li>new: <code>" + Escape(name) + "</code></li>\n";
  return out + "</ul>\n";
}

}  // namespace

// The page puts the verdict first, then its warnings and the pairs that were missed, then the
// ratio matrices, all in the lead slot; the full table of the same rows follows in the tables
// slot, for the figures behind the ratios.
std::string MeshGateHtml(const MeshComparison& compared, RateUnit unit) {
  const CompareResult& r = compared.result;
  const std::vector<std::string>& hosts = compared.hosts;
  std::string lead = VerdictLead(r);
  // A mesh that missed pairs has links without figures: said before the ratios.
  for (const std::string& line : compared.incomplete) lead += "<p class=\"warning\">" + Escape(line) + "</p>\n";
  // A ratio matrix per protocol and block size: rows the sender, columns the receiver.
  const auto groups =
      Groups(r.rows, [](const Comparison& row) { return std::tie(row.protocol, row.block_size, row.label); });
  for (size_t g = 0; g < groups.size(); ++g) {
    // A group holds at least one row, so its first one exists, and its protocol and label speak
    // for the whole group because both are part of the key.
    const Comparison& first = r.rows[groups[g].first];
    lead += "<h2>" + Escape(ProtocolName(first.protocol) + " " + first.label) +
            ": ratio new/base per link</h2>\n<table class=\"matrix\" id=\"ratios" + std::to_string(g + 1) +
            "\">\n<thead><tr><th>sender \\ receiver</th>";
    for (const std::string& h : hosts) lead += "<th>" + Escape(h) + "</th>";
    lead += "</tr></thead>\n<tbody>\n";
    for (const std::string& sender : hosts) {
      lead += "<tr><th>" + Escape(sender) + "</th>";
      for (const std::string& receiver : hosts) {
        const Comparison* row = nullptr;
        // The search stays within the group, or the ratio of another block size could land in this
        // matrix. The row is looked up by the names of both hosts, so these must be spelled as in
        // `hosts`; if two rows named the same link, the later one would show.
        for (size_t i = groups[g].first; i < groups[g].second; ++i) {
          if (r.rows[i].source == sender && r.rows[i].destination == receiver) row = &r.rows[i];
        }
        if (row == nullptr) {
          lead += "<td class=\"none\">.</td>";
          continue;
        }
        const bool failing =
            r.gate.fail_below && row->verdict != Verdict::kPass && row->verdict != Verdict::kNotCompared;
        // A ratio is shown whenever there is one. Without it, kMissing reads as "lost" and any
        // other verdict as "-", which the legend below tells apart.
        std::string text = row->ratio ? RatioText(*row->ratio, r.gate, 2) + (row->flagged ? "*" : "")
                           : row->verdict == Verdict::kMissing ? "lost"
                                                               : "-";
        // A change of 0 is left out to keep the cell short. The plus sign is added by hand for a
        // rise, so that it cannot be taken for the loss itself; a fall goes to NumberText as the
        // negative number it is.
        if (row->loss_rise && *row->loss_rise != 0)
          text += " (loss " + std::string(*row->loss_rise > 0 ? "+" : "") + NumberText(*row->loss_rise) + ")";
        lead += std::string(failing ? "<td class=\"n fail\" title=\"" : "<td class=\"n\" title=\"") +
                Escape(VerdictName(row->verdict)) + "\">" + Escape(text) + "</td>";
      }
      lead += "</tr>\n";
    }
    lead += "</tbody>\n</table>\n";
  }
  lead +=
      "<p>Ratio of the medians new/base of the data the row's host sent to the column's; lost: base has a "
      "figure and new lacks one, -: nothing to compare, .: no such link.</p>\n";
  std::string title = "thruvex gate:";
  for (const std::string& name : r.new_names) title += " " + name;
  if (title.size() > 200) title = title.substr(0, 197) + "...";
  return Filled({{"{title}", Escape(title)},
                 {"{lead}", lead},
                 {"{summary}", ""},
                 {"{plot}", ""},
                 {"{tables}", "<h2>Links</h2>\n" + CompareSection(r, unit)},
                 {"{inputs}", SideList(r)}});
}

std::string HistoryHtml(const History& h, RateUnit unit, const std::string& svg) {
  const std::vector<HistoryRow> rows = HistoryRows(h);
  // The verdict first: what fell, what went missing, what loses more.
  std::string lead;
  const std::vector<VerdictPart> verdict = HistoryVerdict(h, rows);
  // The one quiet outcome is a single part without links. Two parts, or one part that names a
  // link, raise the alarm, and the class is then the same for all the parts, so a part without
  // links is also shown as failed.
  const bool alarm = verdict.size() != 1 || !verdict[0].links.empty();
  for (const VerdictPart& part : verdict) {
    lead += std::string("<p class=\"verdict ") + (alarm ? "fail" : "pass") + "\">" + Escape(part.heading) +
            (part.links.empty() ? "" : ":") + "</p>\n";
    if (part.links.empty()) continue;
    lead += "<ul class=\"summary\">\n";
    for (const std::string& link : part.links) lead += "<li>" + Escape(link) + "</li>\n";
    lead += "</ul>\n";
  }
  if (h.series.empty()) lead += "<p>No link measured in any run.</p>\n";
  // Passed to HistoryScale and read only after it: it decides on the two loss columns, in the
  // heading and again in each row. Both places must test the same value, or the run columns would
  // shift against their headings.
  bool udp = false;
  const Scale scale = HistoryScale(h, unit, udp);
  // Then the charts, then the table: a row per link, worst first, a column
  // per run.
  std::string tables = "<h2>Links (" + Escape(scale.name) + "), worst first</h2>\n<table id=\"history\">\n";
  tables += "<thead><tr><th>link</th><th>last</th><th>median</th><th>ratio</th>";
  if (udp) tables += "<th>loss</th><th>median loss</th>";
  for (size_t r = 0; r < h.runs.size(); ++r)
    tables += "<th title=\"" + Escape(h.runs[r].time) + "\">" + Escape(h.runs[r].name) + "</th>";
  tables += "</tr></thead>\n<tbody>\n";
  for (const HistoryRow& row : rows) {
    const HistorySeries& series = h.series[row.series];
    // A link without a figure in the last run counts as slow, and so does one whose ratio is below
    // kHistorySlow. One that has a last figure but no ratio, with nothing to be held against, is
    // not marked.
    const bool slow = !row.last || (row.ratio && *row.ratio < kHistorySlow);
    const auto gap = [](const std::string& text) { return "<td class=\"gap\">" + Escape(text) + "</td>"; };
    // Where there is no last figure, in_last tells the two reasons apart: "failed" when the last
    // run did try the link, "-" when it did not measure it, as the line under the table explains.
    tables += std::string(slow ? "<tr class=\"fail\">" : "<tr>") + Cell(HistoryLinkName(series.key)) +
              (row.last ? Cell(ScaledText(*row.last, scale), true) : gap(row.in_last ? "failed" : "-")) +
              (row.median ? Cell(ScaledText(*row.median, scale), true) : gap("-")) +
              (row.ratio ? Cell(HistoryRatioText(*row.ratio), true) : gap("-"));
    if (udp) {
      const auto loss = [](const std::optional<double>& l) { return l ? NumberText(*l) + "%" : std::string("-"); };
      // A risen loss marks its own cell and leaves the row's colour alone, which depends on the
      // rate: a link can keep its speed and still lose more.
      tables += (LossRose(row) ? "<td class=\"n fail\">" + Escape(loss(row.last_loss)) + "</td>"
                               : Cell(loss(row.last_loss), true)) +
                Cell(loss(row.median_loss), true);
    }
    // One cell per run, also where the series has no point, so that the columns stay under their
    // headings. A point's `run` is an index into h.runs; a run without a point keeps the "-".
    for (size_t r = 0; r < h.runs.size(); ++r) {
      std::string text = "-";
      for (const HistoryPoint& p : series.points) {
        if (p.run != r) continue;
        text = p.rate ? ScaledText(*p.rate, scale) : "failed";
        if (p.rate && p.loss) text += " " + NumberText(*p.loss) + "%";
      }
      // The text itself tells which kind of cell it is, so these two words must stay the same as
      // the ones set above; a changed word would lose the mark of a gap.
      tables += text == "failed" || text == "-" ? gap(text) : Cell(text, true);
    }
    tables += "</tr>\n";
  }
  tables += "</tbody>\n</table>\n";
  tables += "<p>-: the run did not measure the link, failed: it did, without a figure that counts.</p>\n";
  std::string runs = "<ul>\n";
  for (const HistoryRun& run : h.runs) runs += "<li><code>" + Escape(run.name) + "</code></li>\n";
  runs += "</ul>\n";
  std::string title = "thruvex history";
  if (!h.source.empty()) title += ": " + h.source;
  if (title.size() > 200) title = title.substr(0, 197) + "...";
  return Filled({{"{title}", Escape(title)},
                 {"{lead}", lead},
                 {"{summary}", ""},
                 {"{plot}", InlineSvg(svg)},
                 {"{tables}", tables},
                 {"{inputs}", runs}});
}

}  // namespace thruvex::report
