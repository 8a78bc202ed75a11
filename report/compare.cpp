// Comparing two runs: one row per protocol, measuring end, direction and
// block size, with both figures and their ratio, and the regression gate.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "report.h"

namespace thruvex::report {
namespace {

using Key = std::tuple<Protocol, End, Direction, int64_t, std::string>;

Key KeyOf(const Measurement& m) { return {m.protocol, m.measured_by, m.direction, m.block_size, m.label}; }

std::optional<double> Rate(const Measurement* m) {
  if (m == nullptr || !m->figure) return std::nullopt;
  return m->figure->bytes_per_second;
}

// The figure as printed, with the loss for UDP; "(failed)", "missing" or "-".
std::string Shown(const Measurement* m) {
  if (m == nullptr) return "-";
  std::string text = m->figure ? m->figure->text : m->status == Status::kFailed ? "(failed)" : "missing";
  if (m->loss_percent) text += " (" + std::to_string(*m->loss_percent) + "%)";
  return text;
}

// As the results are written: integral rates without a fraction.
nlohmann::ordered_json JsonNumber(double value) {
  if (std::floor(value) == value && std::fabs(value) < 9007199254740992.0) return static_cast<int64_t>(value);
  return value;
}

std::string RatioText(const std::optional<double>& ratio) {
  if (!ratio) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", *ratio);
  return text;
}

}  // namespace

std::vector<Comparison> Compare(const Input& base, const Input& next) {
  // The n-th result of a key in one input pairs with the n-th of the same key
  // in the other, so repeated runs line up in order.
  std::vector<Comparison> rows;
  std::map<Key, std::vector<size_t>> base_rows;
  for (const Measurement& m : base.results) {
    Comparison row{m.protocol, m.measured_by, m.direction, m.label, m.block_size, &m, nullptr, std::nullopt};
    base_rows[KeyOf(m)].push_back(rows.size());
    rows.push_back(row);
  }
  std::map<Key, size_t> taken;
  for (const Measurement& m : next.results) {
    const Key key = KeyOf(m);
    const auto found = base_rows.find(key);
    size_t& used = taken[key];
    if (found != base_rows.end() && used < found->second.size()) {
      rows[found->second[used++]].next = &m;
      continue;
    }
    rows.push_back({m.protocol, m.measured_by, m.direction, m.label, m.block_size, nullptr, &m, std::nullopt});
  }
  for (Comparison& row : rows) {
    const std::optional<double> a = Rate(row.base), b = Rate(row.next);
    if (a && b && *a != 0) row.ratio = *b / *a;
  }
  return rows;
}

bool BelowGate(const Comparison& row, double ratio) {
  if (row.ratio) return *row.ratio < ratio;
  const std::optional<double> base = Rate(row.base);
  return base && *base > 0 && !Rate(row.next);
}

std::string CompareTable(const std::vector<Comparison>& rows) {
  std::vector<std::vector<std::string>> cells{{"protocol", "end", "dir", "block", "base", "new", "ratio"}};
  for (const Comparison& row : rows) {
    const std::string protocol = ProtocolName(row.protocol);
    cells.push_back({protocol.empty() ? "?" : protocol, EndName(row.measured_by), DirectionName(row.direction),
                     row.label, Shown(row.base), Shown(row.next), RatioText(row.ratio)});
  }
  std::vector<size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string out;
  for (const auto& line : cells) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      // Figures and ratios read best right-aligned, the names left-aligned.
      const std::string pad(widths[i] - line[i].size(), ' ');
      text += (i == 0 ? "" : "  ") + (i >= 4 ? pad + line[i] : line[i] + pad);
    }
    out += text.substr(0, text.find_last_not_of(' ') + 1) + "\n";
  }
  return out;
}

std::string CompareCsv(const std::vector<Comparison>& rows) {
  std::string out =
      "protocol,measured_by,direction,label,block_size,base_figure,base_bytes_per_second,new_figure,"
      "new_bytes_per_second,ratio\n";
  const auto figure = [](const Measurement* m) { return m && m->figure ? m->figure->text : std::string(); };
  const auto rate = [](const Measurement* m) {
    const std::optional<double> r = Rate(m);
    return r ? NumberText(*r) : std::string();
  };
  for (const Comparison& row : rows) {
    out += ProtocolName(row.protocol) + "," + EndName(row.measured_by) + "," + DirectionName(row.direction) + "," +
           row.label + "," + std::to_string(row.block_size) + "," + figure(row.base) + "," + rate(row.base) + "," +
           figure(row.next) + "," + rate(row.next) + "," + (row.ratio ? NumberText(*row.ratio) : "") + "\n";
  }
  return out;
}

std::string CompareJson(const std::vector<Comparison>& rows, const std::string& base, const std::string& next) {
  using json = nlohmann::ordered_json;
  const auto side = [](const Measurement* m) -> json {
    if (m == nullptr) return nullptr;
    const std::optional<double> r = Rate(m);
    return {{"line", m->line},
            {"status", StatusName(m->status)},
            {"figure", m->figure ? json(m->figure->text) : json(nullptr)},
            {"bytes_per_second", r ? JsonNumber(*r) : json(nullptr)},
            {"loss_percent", m->loss_percent ? json(*m->loss_percent) : json(nullptr)}};
  };
  json list = json::array();
  for (const Comparison& row : rows) {
    const std::string protocol = ProtocolName(row.protocol);
    list.push_back({{"protocol", protocol.empty() ? json(nullptr) : json(protocol)},
                    {"measured_by", EndName(row.measured_by)},
                    {"direction", DirectionName(row.direction)},
                    {"label", row.label},
                    {"block_size", row.block_size},
                    {"base", side(row.base)},
                    {"new", side(row.next)},
                    {"ratio", row.ratio ? json(*row.ratio) : json(nullptr)}});
  }
  const json doc{{"base", base}, {"new", next}, {"rows", list}};
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace thruvex::report
