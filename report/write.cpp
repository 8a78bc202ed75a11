// Writing the results: JSON (with nlohmann::json) and CSV, one record per
// block size, direction and measuring end.
#include <cmath>
#include <nlohmann/json.hpp>

#include "report.h"

namespace thruvex::report {
namespace {

using json = nlohmann::ordered_json;

// Bytes that are no UTF-8 (a file name can hold any) become U+FFFD instead of
// ending the program.
std::string Dump(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

json Number(double value) {
  // Integral figures (Byte/s, and many others) are written without a fraction.
  if (std::floor(value) == value && std::fabs(value) < 9007199254740992.0) return static_cast<int64_t>(value);
  return value;
}

json OrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

json Record(const Measurement& m) {
  json r;
  r["input"] = m.input;
  r["line"] = m.line;
  r["run"] = m.run ? json(*m.run) : json(nullptr);
  r["protocol"] = OrNull(ProtocolName(m.protocol));
  r["measured_by"] = EndName(m.measured_by);
  r["direction"] = DirectionName(m.direction);
  r["label"] = m.label;
  r["block_size"] = m.block_size;
  r["block_size_exact"] = m.block_size_exact;
  r["status"] = StatusName(m.status);
  r["figure"] = m.figure ? json(m.figure->text) : json(nullptr);
  r["bytes_per_second"] = m.figure && m.figure->bytes_per_second ? Number(*m.figure->bytes_per_second) : json(nullptr);
  r["loss_percent"] = m.loss_percent ? json(*m.loss_percent) : json(nullptr);
  return r;
}

// RFC 4180: a field with a comma, a quote or a line end goes in quotes, its
// quotes doubled.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A JSON scalar as a CSV field: null is empty, strings go without JSON quotes.
std::string CsvValue(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return CsvField(value.get<std::string>());
  return Dump(value, -1);
}

constexpr const char* kColumns[] = {"input",       "line",        "run",
                                    "protocol",    "measured_by", "direction",
                                    "label",       "block_size",  "block_size_exact",
                                    "status",      "figure",      "bytes_per_second",
                                    "loss_percent"};

}  // namespace

std::string NumberText(double value) { return Dump(Number(value), -1); }

std::string ToJson(const std::vector<Input>& inputs) {
  json doc;
  doc["inputs"] = json::array();
  doc["results"] = json::array();
  for (const Input& input : inputs) {
    json errors = json::array();
    for (const ErrorReport& e : input.errors) errors.push_back({{"line", e.line}, {"text", e.text}});
    doc["inputs"].push_back({{"name", input.name}, {"version", OrNull(input.version)}, {"errors", errors}});
    for (const Measurement& m : input.results) doc["results"].push_back(Record(m));
  }
  return Dump(doc, 2) + "\n";
}

std::string ToCsv(const std::vector<Input>& inputs) {
  std::string out;
  for (const char* column : kColumns) out += std::string(column == kColumns[0] ? "" : ",") + column;
  out += "\n";
  for (const Input& input : inputs) {
    for (const Measurement& m : input.results) {
      const json r = Record(m);
      for (const char* column : kColumns) out += std::string(column == kColumns[0] ? "" : ",") + CsvValue(r.at(column));
      out += "\n";
    }
  }
  return out;
}

}  // namespace thruvex::report
