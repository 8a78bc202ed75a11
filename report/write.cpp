// Writing the results: JSON (with nlohmann::json) and CSV, one record per
// block size, direction and measuring end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// The bound is 2^53: below it a double holds every integer exactly and the cast to int64_t fits.
// So 5.0 is written 5 and 5.5 stays 5.5. NaN and infinity fail the test and stay doubles, which
// the library writes as null.
json Number(double value) {
  // Integral figures (Byte/s, and many others) are written without a fraction.
  if (std::floor(value) == value && std::fabs(value) < 9007199254740992.0) return static_cast<int64_t>(value);
  return value;
}

// A rate to the digits that its printed figure holds: "159.42 MByte/s" has
// five, so 167163985.92 byte/s is written 167160000.
json Rounded(const Measurement& m, double factor) {
  // A missing rate becomes null, not 0, so that it cannot be taken for a measured standstill.
  if (!m.figure || !m.figure->bytes_per_second) return nullptr;
  // The factor comes before the rounding, so bits keep as many digits as bytes: 167163985.92
  // byte/s times 8 is 1337311887.36, written 1337300000 with five digits.
  return Number(RoundToDigits(*m.figure->bytes_per_second * factor, SignificantDigits(*m.figure)));
}

// The JSON type keeps insertion order, so the order of these lines is also the order of the CSV
// columns. Every key is set for every measurement, with null for what is absent; a key set only
// sometimes would shift CSV rows against the header.
json Record(const Measurement& m) {
  json r;
  r["input"] = m.input;
  r["line"] = m.line;
  r["run"] = m.run ? json(*m.run) : json(nullptr);
  r["run_key"] = OrNull(m.run_key);
  r["protocol"] = OrNull(ProtocolName(m.protocol));
  r["measured_by"] = EndName(m.measured_by);
  r["direction"] = DirectionName(m.direction);
  r["label"] = m.label;
  r["block_size"] = m.block_size;
  r["block_size_exact"] = m.block_size_exact;
  r["status"] = StatusName(m.status);
  r["figure"] = m.figure ? json(m.figure->text) : json(nullptr);
  r["bytes_per_second"] = Rounded(m, 1);
  r["bits_per_second"] = Rounded(m, 8);
  r["loss_percent"] = m.loss_percent ? json(*m.loss_percent) : json(nullptr);
  r["error"] = OrNull(Joined(m.errors));
  // Inserts its fields at this point, so moving the call moves their columns too.
  AddNoteFields(r, &m);
  r["peer"] = OrNull(m.peer);
  r["note"] = OrNull(Joined(m.notes));
  r["paced_bits_per_second"] = m.paced_bits_per_second ? Number(*m.paced_bits_per_second) : json(nullptr);
  return r;
}

// A JSON scalar as a CSV field: null is empty, strings go without JSON quotes.
std::string CsvValue(const json& value) {
  // Without this case a null would be dumped as the word null. Strings need CsvField for its
  // quoting rules; numbers and booleans are written as in the JSON.
  if (value.is_null()) return "";
  if (value.is_string()) return CsvField(value.get<std::string>());
  return Dump(value, -1);
}

}  // namespace

// Accepts a null measurement and then sets the same keys to null, so that records with and without
// a measurement have the same fields in the same order.
void AddNoteFields(json& record, const Measurement* m) {
  // What thruvex's notes said held the phase back; null when nothing.
  record["limited_by"] = m != nullptr && m->limited_by ? json(LimitName(*m->limited_by)) : json(nullptr);
  record["bound_bits_per_second"] =
      m != nullptr && m->bound_bits_per_second ? Number(*m->bound_bits_per_second) : json(nullptr);
  record["round_trip_ms"] = m != nullptr && m->round_trip_ms ? json(*m->round_trip_ms) : json(nullptr);
  record["idle_seconds"] = m != nullptr && m->idle_seconds ? json(*m->idle_seconds) : json(nullptr);
  record["host_drops"] = m != nullptr && m->host_drops ? json(*m->host_drops) : json(nullptr);
  record["network_drops"] = m != nullptr && m->network_drops ? json(*m->network_drops) : json(nullptr);
}

// Only the keys of the record are used, not its values. The leading text holds columns already
// joined by commas, without one at its end: "a,b" before a key c gives "a,b,c".
std::string CsvHeader(const json& record, std::string_view leading) {
  std::string out(leading);
  for (const auto& [key, value] : record.items()) out += (out.empty() ? "" : ",") + key;
  return out + "\n";
}

// Goes through the JSON writer, so figures in text look as they do in the documents: 12.0 is "12"
// and 12.5 is "12.5".
std::string NumberText(double value) { return Dump(Number(value), -1); }

json OrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// pass for a control character.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Empty text is not a number, nor is one with a sign or space. The length is not limited, so a
// conversion afterwards can still overflow.
bool IsDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Returns the bytes of the character that starts at this index, or 0 if no valid one does. The
// index must be inside the text. Lead bytes 0xC0 and 0xC1 could only start overlong forms and
// those above 0xF4 lie beyond Unicode, so both give 0.
size_t Utf8Length(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  const size_t length = c < 0x80                 ? 1
                        : c >= 0xC2 && c <= 0xDF ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
  // Each following byte must have the form 10xxxxxx; a character cut off by the end of the text
  // counts as invalid.
  for (size_t k = 1; length > 0 && k < length; ++k) {
    if (at + k >= text.size() || (static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
  }
  if (length >= 3) {
    // No overlong forms, surrogates or code points above U+10FFFF.
    const auto second = static_cast<unsigned char>(text[at + 1]);
    // Examples of what is refused: E0 9F BF is U+07FF in one byte too many, ED A0 80 is the
    // surrogate U+D800, and F4 90 80 80 would be U+110000.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F))
      return 0;
  }
  return length;
}

// Makes text printable on one line: control characters become visible escapes, invalid bytes
// become U+FFFD, and other characters are copied whole.
std::string SafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = Utf8Length(text, i);
    char escape[8];
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken one is still found.
      ++i;
    } else if (length == 1 && (c < 0x20 || c == 0x7f)) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
      ++i;
    } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += escape;
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// RFC 4180: a field with a comma, a quote or a line end goes in quotes, its
// quotes doubled. SafeText leaves no line end in it.
std::string CsvField(std::string_view text) {
  // Escaping comes first, so the search and the quoting work on the text that is really written.
  // The field a,"b" becomes "a,""b""" in the output.
  std::string safe = SafeText(text);
  if (safe.find_first_of(",\"\r\n") == std::string::npos) return safe;
  std::string out = "\"";
  for (char c : safe) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The %e format puts one digit before the point, so digits - 1 decimals give the wanted total:
// 167163985.92 to five digits prints as 1.6716e+08 and reads back as 167160000. Zero and
// non-finite values are returned as they are, and fewer than one digit counts as one.
double RoundToDigits(double value, int digits) {
  if (value == 0 || !std::isfinite(value)) return value;
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", std::max(digits, 1) - 1, value);
  return std::strtod(text, nullptr);
}

int SignificantDigits(const Figure& figure) {
  const std::string_view number = std::string_view(figure.text).substr(0, figure.text.find(' '));
  int digits = 0;
  bool leading = true;
  for (char c : number) {
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++digits;
  }
  return std::max(digits, 1);
}

// Byte units step by 1024 and bit units by 1000, but per_unit is in bytes per second for both, so
// ScaledText divides without knowing the unit: 125000000 byte/s is 1 Gbit/s. The lists run from
// large to small, as the first match wins, and the absolute value gives negative rates the same
// unit.
Scale ScaleFor(double bytes_per_second, RateUnit unit) {
  if (unit == RateUnit::kByte) {
    const Scale scales[] = {{"GByte/s", 1073741824.0}, {"MByte/s", 1048576.0}, {"KByte/s", 1024.0}};
    for (const Scale& s : scales) {
      if (std::fabs(bytes_per_second) >= s.per_unit) return s;
    }
    return {"Byte/s", 1};
  }
  const double bits = bytes_per_second * 8;
  const Scale scales[] = {{"Gbit/s", 1e9 / 8}, {"Mbit/s", 1e6 / 8}, {"kbit/s", 1e3 / 8}};
  for (const Scale& s : scales) {
    if (std::fabs(bits) >= s.per_unit * 8) return s;
  }
  // Also the unit for 0, which reaches none of the thresholds.
  return {"bit/s", 1.0 / 8};
}

// Fewer decimals for larger values keep about four digits: 9.415, 94.15, 941.5, 9415. The name of
// the unit is left to the caller, as the table has it in the column heading.
std::string ScaledText(double bytes_per_second, const Scale& scale) {
  const double value = bytes_per_second / scale.per_unit;
  const double size = std::fabs(value);
  const int decimals = size >= 1000 ? 0 : size >= 100 ? 1 : size >= 10 ? 2 : 3;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string RateText(double bytes_per_second, RateUnit unit) {
  const Scale s = ScaleFor(bytes_per_second, unit);
  return ScaledText(bytes_per_second, s) + " " + s.name;
}

// Each kind of document has its own schema version, so one can change without the others. A new
// kind needs a case here, or its head gets an empty name and version 0.
DocumentKindInfo KindInfo(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::kResults: return {"results", 2};
    case DocumentKind::kComparison: return {"comparison", 2};
    case DocumentKind::kMeshComparison: return {"mesh_comparison", 2};
    case DocumentKind::kLinkMatrices: return {"link_matrices", 4};
    case DocumentKind::kClientMatrices: return {"client_matrices", 3};
    case DocumentKind::kHistory: return {"history", 2};
  }
  return {"", 0};
}

// Insertion order is kept, so these keys stand first and a reader can tell kind and version before
// the content that the caller adds.
json DocumentHead(DocumentKind kind) {
  const DocumentKindInfo info = KindInfo(kind);
  json doc;
  doc["kind"] = info.name;
  doc["schema_version"] = info.schema_version;
  doc["tool"] = "thruvex-report";
  doc["tool_version"] = THRUVEX_VERSION;
  return doc;
}

std::string ToJson(const std::vector<Input>& inputs) {
  json doc = DocumentHead(DocumentKind::kResults);
  // Created up front so that without inputs or results the document still holds empty arrays
  // instead of lacking the keys.
  doc["inputs"] = json::array();
  doc["results"] = json::array();
  for (const Input& input : inputs) {
    json errors = json::array();
    for (const ErrorReport& e : input.errors) errors.push_back({{"line", e.line}, {"text", e.text}});
    json notes = json::array();
    for (const NoteReport& n : input.notes)
      notes.push_back({{"line", n.line}, {"text", n.note.text}, {"attached", n.attached}});
    json failed = json::array();
    for (const FailedRun& run : input.failed_runs)
      failed.push_back({{"run", run.run}, {"line", run.line}, {"error", Joined(run.errors)}});
    doc["inputs"].push_back({{"name", input.name},
                             {"version", OrNull(input.version)},
                             {"errors", errors},
                             {"notes", notes},
                             {"failed_runs", failed}});
    // Results of all inputs go into one flat list; the input field of each record says where it
    // came from.
    for (const Measurement& m : input.results) doc["results"].push_back(Record(m));
  }
  return Dump(doc, 2) + "\n";
}

std::string ToCsv(const std::vector<Input>& inputs) {
  // The column of -r follows the others only where a run was paced, so that
  // the table of unpaced runs keeps its columns.
  bool paced = false;
  // All inputs are searched before anything is written, because the header comes first: one paced
  // run anywhere gives every row the column.
  for (const Input& input : inputs)
    for (const Measurement& m : input.results) paced = paced || m.paced_bits_per_second.has_value();
  // Header and rows both pass through here, so they lose the column together. The record is taken
  // by value, so the erasing works on a copy.
  const auto columns = [paced](json record) {
    if (!paced) record.erase("paced_bits_per_second");
    return record;
  };
  // A default measurement supplies the keys, so the header is there even without results.
  std::string out = CsvHeader(columns(Record(Measurement{})));
  for (const Input& input : inputs) {
    for (const Measurement& m : input.results) {
      // A flag and not a test for empty text decides on the comma, since a null first field is
      // itself empty and must still be followed by one.
      bool first = true;
      const json record = columns(Record(m));
      for (const auto& [key, value] : record.items()) {
        out += (first ? "" : ",") + CsvValue(value);
        first = false;
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace thruvex::report
