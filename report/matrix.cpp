// A fleet's mesh as matrices: mesh.json and the pair file names read, each
// pair's client output placed in link matrices per protocol and block size
// (rows the sending host, columns the receiving one) or, by client, a Tx and
// an Rx matrix (rows the client, columns the server), every cell without a
// figure marked with why; written as text, CSV, JSON and Prometheus metrics.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "report.h"
#include "units.h"

namespace thruvex::report {
namespace {

using json = nlohmann::ordered_json;

// The match is exact and in lower case, so "TCP" or an empty name gives nothing, which ParseMesh
// and ParsePairName turn into their own error texts.
std::optional<Protocol> ProtocolOf(std::string_view name) {
  if (name == "tcp") return Protocol::kTcp;
  if (name == "udp") return Protocol::kUdp;
  return std::nullopt;
}

// A string field that may be null or absent; false when it is of another type.
bool OptionalString(const json& object, const char* key, std::string& out) {
  // A null or absent field leaves `out` as the caller set it, so ParseMesh's fresh strings stay
  // empty and stand for "not given". The type is checked before get, which throws for a value that
  // is not a string.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Why a client's record holds no figure that counts.
std::string FailedReason(const Measurement& m) {
  // PairCell comes here with a record whose rate does not count, so the last branch catches a
  // record with none of the three statuses named before it. The record's errors follow whichever
  // text was chosen.
  std::string reason = m.status == Status::kFailed        ? "the client printed (failed)"
                       : m.status == Status::kInterrupted ? "interrupted"
                       : m.status == Status::kMissing     ? "the client printed no figure"
                                                          : "the figure is not a number";
  if (!m.errors.empty()) reason += ": " + Joined(m.errors);
  return reason;
}

// The record of a cell among a pair's runs: the median of those whose figure
// counts (Median's rule), else the first.
const Measurement* CellRecord(const std::vector<const Measurement*>& records) {
  // The result points at one of the caller's records and is no copy. For runs at 110, 90 and 100
  // the list is sorted to 90, 100, 110 and MedianIndex says which place in it to take.
  std::vector<const Measurement*> counting;
  for (const Measurement* m : records) {
    // Records without a rate must be dropped before the sort, because its comparison dereferences
    // MeasuredRate of both sides.
    if (MeasuredRate(*m)) counting.push_back(m);
  }
  // With no figure that counts, the first record is still handed back so that PairCell can say why
  // it failed; null means that there was no record at all.
  if (counting.empty()) return records.empty() ? nullptr : records.front();
  // Stable, so that runs of equal rate keep their order and the same input gives the same record
  // each time.
  std::stable_sort(counting.begin(), counting.end(),
                   [](const Measurement* a, const Measurement* b) { return *MeasuredRate(*a) < *MeasuredRate(*b); });
  return counting[MedianIndex(counting.size())];
}

// The cell's rate times `factor` (1 for bytes, 8 for bits), with no more digits than the client
// printed. Rounding comes after the factor: a rate of 123731968 from a three-digit figure gives
// 124000000 bytes, but 989855744 bits give 990000000, not 8 times 124000000. A cell without a
// figure that counts gives null.
json Rounded(const MatrixCell& c, double factor) {
  if (c.state != CellState::kMeasured || c.result == nullptr || !c.result->figure) return nullptr;
  const std::optional<double> rate = MeasuredRate(*c.result);
  if (!rate) return nullptr;
  const double value = RoundToDigits(*rate * factor, SignificantDigits(*c.result->figure));
  // Going through text makes JSON print the number as NumberText writes it: a text without a point
  // parses as an integer and is dumped without a trailing ".0".
  return json::parse(NumberText(value));
}

json ClientCellJson(const MatrixSet& set, const MatrixCell& c, size_t row, size_t column) {
  // A cell's figure is shown only when it counts.
  const Measurement* measured = c.state == CellState::kMeasured ? c.result : nullptr;
  // The keys and their order do not depend on the cell's state, with null for what is absent,
  // since CellsCsv takes its header from an empty cell and then writes the values of real cells in
  // the same order. The host names come from the row and column, as a cell that no pair filled
  // holds none.
  json cell = {
      {"client", set.hosts[row].name},
      {"server", set.hosts[column].name},
      {"status", CellStateName(c.state)},
      {"figure", measured != nullptr && measured->figure ? json(measured->figure->text) : json(nullptr)},
      {"bytes_per_second", Rounded(c, 1)},
      {"bits_per_second", Rounded(c, 8)},
      {"loss_percent", measured != nullptr && measured->loss_percent ? json(*measured->loss_percent) : json(nullptr)},
      {"file", OrNull(c.file)},
      {"reason", OrNull(c.reason)},
      {"errors", OrNull(c.errors)}};
  AddNoteFields(cell, measured);
  cell["note"] = measured != nullptr ? OrNull(Joined(measured->notes)) : json(nullptr);
  return cell;
}

// A -b size ("8k", "1500") as the size thruvex's label stands for and the
// label it prints; empty when it is none.
std::optional<std::pair<int64_t, std::string>> BlockLabel(const std::string& block) {
  // The suffix is cut off first, so "k" alone leaves no digits and is refused. At most nine digits
  // are taken, which keeps both stoll and the multiplication by 1024 within 64 bits.
  const bool kilobytes = block.ends_with('k') || block.ends_with('K');
  const std::string digits = kilobytes ? block.substr(0, block.size() - 1) : block;
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return {};
  const int64_t size = std::stoll(digits) * (kilobytes ? 1024 : 1);
  if (size <= 0) return {};
  if (!units::LabelledInKilobytes(size)) return std::make_pair(size, std::to_string(size));
  // Rounds up to whole kilobytes: 8192 gives (8192 + 1023) / 1024 = 8 and the label "8k", and a
  // size of 1500, were it labelled in kilobytes, would give 2 and "2k". The size returned is then
  // the one that belongs to the label, not the one typed.
  const int64_t k = (size + 1023) / 1024;
  return std::make_pair(units::KilobyteLabelSize(k), std::to_string(k) + "k");
}

}  // namespace

// Reads mesh.json in order: the top level, the hosts, then the pairs. The first fault ends the
// reading and returns an empty mesh with an error text, so a caller never gets half a mesh. The
// pairs carry file names only; their `input` is not set here, and PairCell and PairMeasured take a
// pair whose `input` is null as one without output.
MeshRead ParseMesh(std::string_view text) {
  MeshRead out;
  // The last argument turns exceptions off: text that is not JSON comes back as a discarded value,
  // which the next line tests.
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return {{}, "not JSON"};
  if (!doc.is_object()) return {{}, "not a JSON object"};
  const auto hosts = doc.find("hosts");
  const auto pairs = doc.find("pairs");
  if (hosts == doc.end() || !hosts->is_array()) return {{}, "no list of \"hosts\""};
  if (pairs == doc.end() || !pairs->is_array()) return {{}, "no list of \"pairs\""};
  if (!OptionalString(doc, "block", out.mesh.block)) return {{}, "\"block\" is not a string"};
  // Both times go through one check. An empty text passes as "not given"; anything else must be
  // readable by UtcSeconds, since the metrics convert the end time later.
  for (const auto& [key, field] : {std::pair{"started", &out.mesh.started}, {"ended", &out.mesh.ended}}) {
    if (!OptionalString(doc, key, *field) || (!field->empty() && !UtcSeconds(*field)))
      return {{}, std::string("\"") + key + "\" is not a UTC time like 2026-12-25T02:03:04Z"};
  }
  std::set<std::string> names;
  for (const json& h : *hosts) {
    MeshHost host;
    // The order of these tests matters: operator[] on a const object needs the key to exist, and
    // get<std::string> needs a string.
    if (!h.is_object() || !h.contains("name") || !h["name"].is_string() || h["name"].get<std::string>().empty())
      return {{}, "a host without a name"};
    host.name = h["name"].get<std::string>();
    // Tested before the name goes into the messages below.
    if (HasControl(host.name)) return {{}, "a host name holds a control character"};
    if (!OptionalString(h, "problem", host.problem)) return {{}, "host " + host.name + ": \"problem\" is not a string"};
    // A name must be unique because BuildMatrices finds a host's row and column by it; two hosts
    // of one name would share one index and leave the other's row empty.
    if (!names.insert(host.name).second) return {{}, "host " + host.name + " is listed twice"};
    out.mesh.hosts.push_back(std::move(host));
  }
  std::set<std::tuple<Protocol, std::string, std::string>> seen;
  for (const json& p : *pairs) {
    MeshPair pair;
    if (!p.is_object()) return {{}, "a pair that is not an object"};
    std::string protocol;
    if (!OptionalString(p, "protocol", protocol) || !OptionalString(p, "client", pair.client) ||
        !OptionalString(p, "server", pair.server) || pair.client.empty() || pair.server.empty())
      return {{}, "a pair without its protocol, client and server"};
    // Put together before the remaining checks so that their messages can name the pair, as in
    // "alpha to beta (tcp)".
    const std::string which = pair.client + " to " + pair.server + " (" + protocol + ")";
    if (HasControl(which)) return {{}, "a pair's host name holds a control character"};
    const std::optional<Protocol> known = ProtocolOf(protocol);
    if (!known) return {{}, "pair " + which + ": the protocol is neither tcp nor udp"};
    pair.protocol = *known;
    // A pair of one host with itself would land on the diagonal, which the matrices reserve for
    // CellState::kSelf.
    if (pair.client == pair.server) return {{}, "pair " + which + ": client and server are one host"};
    if (!OptionalString(p, "file", pair.file) || !OptionalString(p, "missing", pair.missing))
      return {{}, "pair " + which + ": \"file\" or \"missing\" is not a string"};
    // The file must lie in the folder of mesh.json itself.
    if (pair.file.find('/') != std::string::npos || pair.file == "." || pair.file == ".." || HasControl(pair.file))
      return {{}, "pair " + which + ": the file is not a plain file name in the folder"};
    // The errors may be a list of strings, joined here into one text, or a single string; null or
    // absent leaves them empty.
    if (const auto errors = p.find("errors"); errors != p.end() && errors->is_array()) {
      std::vector<std::string> texts;
      for (const json& e : *errors) {
        if (!e.is_string()) return {{}, "pair " + which + ": \"errors\" holds something else than text"};
        texts.push_back(e.get<std::string>());
      }
      pair.errors = Joined(texts);
    } else if (!OptionalString(p, "errors", pair.errors)) {
      return {{}, "pair " + which + ": \"errors\" is not text"};
    }
    if (!OptionalString(p, "started", pair.started) || (!pair.started.empty() && !UtcSeconds(pair.started)))
      return {{}, "pair " + which + ": \"started\" is not a UTC time like 2026-12-25T02:03:04Z"};
    // The key keeps client and server in order, so alpha to beta and beta to alpha may both be
    // listed for one protocol. BuildMatrices relies on there being at most one pair for each such
    // key, as it holds one pointer per cell.
    if (!seen.insert({pair.protocol, pair.client, pair.server}).second)
      return {{}, "pair " + which + " is listed twice"};
    out.mesh.pairs.push_back(std::move(pair));
  }
  return out;
}

// Splits a name into hosts and protocol: "out/alpha_beta_tcp.txt" loses its folder and ".txt", and
// "alpha_beta_tcp" gives alpha as client, beta as server and TCP. `error` is cleared at the start
// and set on every failing path, where the result is a default PairName, so the caller must look
// at `error` before it uses the result.
PairName ParsePairName(std::string_view name, std::string& error) {
  const size_t slash = name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::string quoted = "'" + std::string(base) + "'";
  error.clear();
  if (!base.ends_with(".txt")) {
    error = quoted + " is not named SRC_DST_PROTO.txt (the client's host, the server's and tcp or udp)";
    return {};
  }
  const std::string_view stem = base.substr(0, base.size() - 4);
  std::vector<std::string_view> parts;
  // The last piece is pushed before the loop ends and empty pieces are kept, so "alpha__tcp" gives
  // three parts with an empty second one, which is refused below.
  for (size_t from = 0;;) {
    const size_t bar = stem.find('_', from);
    parts.push_back(stem.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  // "a_b_c_tcp" could be a_b to c or a to b_c, so it is refused rather than guessed, with a
  // message of its own that points to mesh.json.
  if (parts.size() > 3) {
    error = quoted +
            " holds more than two '_': without mesh.json the client's and the server's names cannot be told apart "
            "(give the folder with its mesh.json)";
    return {};
  }
  // The count is tested first because the parts are indexed right after it. An empty protocol is
  // left to ProtocolOf.
  if (parts.size() < 3 || parts[0].empty() || parts[1].empty()) {
    error = quoted + " is not named SRC_DST_PROTO.txt (the client's host, the server's and tcp or udp)";
    return {};
  }
  const std::optional<Protocol> protocol = ProtocolOf(parts[2]);
  if (!protocol) {
    error = quoted + ": the protocol '" + std::string(parts[2]) + "' is neither tcp nor udp";
    return {};
  }
  if (parts[0] == parts[1]) {
    error = quoted + ": client and server are one host";
    return {};
  }
  return {std::string(parts[0]), std::string(parts[1]), *protocol};
}

// Seconds since 1970 of a UTC time, or nothing when the text is not exactly of that form or names
// no real date. ParseMesh uses it as a check and MatrixOpenMetrics for the value itself.
std::optional<int64_t> UtcSeconds(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, a fraction, Z.
  const auto digits = [&](size_t at, size_t count) -> std::optional<int> {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // Twenty characters is the shortest form, without a fraction, so the fixed positions read here
  // and text[19] below exist.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  size_t at = 19;
  if (text[at] == '.') {
    const size_t from = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A fraction needs one to nine digits. It is checked but not used: the result is in whole
    // seconds, cut off and not rounded.
    if (at == from || at - from > 9) return std::nullopt;
  }
  // The length is compared first, so a text that ends within its fraction is refused before
  // text[at] is read. Anything after the Z is refused as well.
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month's range is tested before the day's, since the month indexes kDays. A second of 60 is
  // let through for leap seconds and comes out as the first second of the next minute.
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 ||
      *day > kDays[static_cast<size_t>(*month - 1)] + (*month == 2 && leap ? 1 : 0) || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  // Days since 1970-01-01 of the civil date (Howard Hinnant's days_from_civil).
  const int64_t y = *year - (*month <= 2 ? 1 : 0);
  // Plain division is enough for the era because years before 1970 were refused above, so y is
  // never negative.
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  // The year is counted from March, so that a leap day falls at its end and the months need no
  // leap case: March is month 0, January 10 and February 11, both of the year before.
  const int64_t doy = (153 * (*month + (*month > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-03-01, y is 1970, era 4, yoe 370 and doy 0; doe is 135050 + 92 - 3 = 135139, and 4 *
  // 146097 + 135139 - 719468 = 59, the 31 days of January and 28 of February.
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + int64_t{*hour} * 3600 + int64_t{*minute} * 60 + *second;
}

// These words are output, not just names: they stand in the "status" of the JSON and CSV and in
// the notes of the text, so changing one changes what readers of those files see.
std::string CellStateName(CellState s) {
  switch (s) {
    case CellState::kMeasured: return "measured";
    case CellState::kFailed: return "failed";
    case CellState::kMissing: return "missing";
    case CellState::kNotMeasured: return "not measured";
    case CellState::kSelf: return "self";
  }
  return "";
}

// Tests the state before the record, because a failed cell can also point to one. LinkText and the
// metrics take their rates from here.
std::optional<double> CellRate(const MatrixCell& cell) {
  if (cell.state != CellState::kMeasured || cell.result == nullptr) return std::nullopt;
  return MeasuredRate(*cell.result);
}

// The loss counts only together with a rate: a failed cell gives none even when its record holds
// one.
std::optional<int64_t> CellLoss(const MatrixCell& cell) {
  if (cell.state != CellState::kMeasured || cell.result == nullptr) return std::nullopt;
  return cell.result->loss_percent;
}

// Two wordings: without mesh.json nobody knows which pairs should have run, so the line speaks of
// files for pairs of hosts; with it, it speaks of pairs measured and missing.
std::string SummaryLine(const MeshSummary& summary) {
  const auto pairs = [](int n) { return std::to_string(n) + (n == 1 ? " pair" : " pairs"); };
  if (summary.named_only) {
    std::string hosts;
    for (const std::string& h : summary.named_hosts) hosts += (hosts.empty() ? "" : ", ") + h;
    const std::string of = " of hosts " + hosts;
    const int n = summary.host_pairs;
    // Having a file says nothing about its figures, so this line does not claim a complete mesh as
    // the one for mesh.json does.
    if (summary.without_file.empty())
      return "no mesh.json: " + std::string(n == 1 ? "the 1 pair" : "each of the " + std::to_string(n) + " pairs") +
             of + " has a file";
    const size_t m = summary.without_file.size();
    // With files for a and b and for b and c, three pairs of hosts are possible and the line reads
    // "no mesh.json: 1 of 3 pairs of hosts a, b, c has no file: a and c". The verb follows the
    // number without a file, the noun the total.
    std::string line =
        "no mesh.json: " + std::to_string(m) + " of " + pairs(n) + of + (m == 1 ? " has" : " have") + " no file: ";
    for (size_t i = 0; i < m; ++i) line += (i == 0 ? "" : ", ") + summary.without_file[i];
    return line;
  }
  if (summary.missing == 0) return "mesh complete: " + pairs(summary.pairs) + " measured";
  return "mesh incomplete: " + std::to_string(summary.missing) + " of " + pairs(summary.pairs) + " missing";
}

std::string MatrixTitle(const Matrix& m, bool by_client) {
  // The direction is named only by client, where one protocol and size has two matrices; a link
  // matrix has its direction in its rows and columns.
  return ProtocolName(m.protocol) + " " + (m.label.empty() ? "(no block size)" : m.label) +
         (by_client ? " " + DirectionName(m.direction) : "");
}

namespace {

// The cell of one phase of a pair's client at one block size.
MatrixCell PairCell(const MeshPair& p, Direction phase, const std::string& label) {
  // Who ran and in which phase is filled in before any outcome is known, so that a missing or
  // failed cell still tells which pair it stands for. `result` points into the pair's input, so
  // the inputs must outlive the cells built from them.
  MatrixCell cell;
  cell.file = p.file;
  cell.client = p.client;
  cell.server = p.server;
  cell.phase = phase;
  cell.measured_at = p.started;
  // No output was read: the reason is the one mesh.json gave, if any. The cell returns before the
  // results are touched.
  if (p.input == nullptr) {
    cell.state = CellState::kMissing;
    cell.reason = p.missing.empty() ? "no output" : p.missing;
    return cell;
  }
  std::vector<const Measurement*> records;
  for (const Measurement& r : p.input->results) {
    // Only the client's own records count here, though an output may hold others. What is left are
    // the repeated runs of one phase and size, of which CellRecord picks one.
    if (r.measured_by == End::kClient && r.direction == phase && r.label == label) records.push_back(&r);
  }
  cell.result = CellRecord(records);
  cell.errors = p.errors;
  // Failed runs explain a cell only when it has no record: a figure from another run of the same
  // pair goes before them.
  if (cell.result == nullptr && !p.input->failed_runs.empty()) {
    // The client started and failed before it measured.
    cell.state = CellState::kFailed;
    std::vector<std::string> errors;
    for (const FailedRun& run : p.input->failed_runs) errors.insert(errors.end(), run.errors.begin(), run.errors.end());
    cell.reason = "the client's run failed: " + Joined(errors);
  } else if (cell.result == nullptr) {
    cell.state = CellState::kMissing;
    // The output was read but lacks this size or phase, for example when another pair of the
    // protocol ran a size that this one did not.
    cell.reason = label.empty() ? "the output holds no figure" : "the output holds no " + label + " line";
  } else if (MeasuredRate(*cell.result)) {
    cell.state = CellState::kMeasured;
  } else {
    cell.state = CellState::kFailed;
    // A record is there but has no rate that counts; its own status and errors say why.
    cell.reason = FailedReason(*cell.result);
  }
  return cell;
}

// Whether a pair's output holds any figure that counts.
bool PairMeasured(const MeshPair& p) {
  // One figure of any size or phase is enough, so a pair can count as measured in the summary
  // while some of its cells are missing or failed. Those cells explain themselves in the notes.
  if (p.input == nullptr) return false;
  return std::any_of(p.input->results.begin(), p.input->results.end(),
                     [](const Measurement& m) { return m.measured_by == End::kClient && MeasuredRate(m); });
}

// Why a pair has no figure at all.
std::string PairReason(const MeshPair& p) {
  // Speaks for the pair as a whole in the summary, where PairCell gives a reason for one size and
  // phase. The order is the same: no output first, then the errors of failed runs.
  if (p.input == nullptr) return p.missing.empty() ? "no output" : p.missing;
  std::vector<std::string> errors;
  for (const FailedRun& run : p.input->failed_runs) errors.insert(errors.end(), run.errors.begin(), run.errors.end());
  if (!errors.empty()) return "the client's run failed: " + Joined(errors);
  return "the output holds no figure that counts";
}

// "alpha's Tx (alpha_beta)": which end and phase measured a cell.
std::string Provenance(const MatrixCell& c) {
  return c.client + "'s " + DirectionName(c.phase) + " (" + c.client + "_" + c.server + ")";
}

// Without mesh.json the files are all there is: which hosts they name, and
// which pairs of those hosts, of each protocol they hold, no file covers (in
// either direction: each pair of hosts runs once).
void NamedOnlySummary(const Mesh& mesh, MeshSummary& summary) {
  // Sets keep the hosts sorted and once each, whatever the order of the files.
  std::set<std::string> hosts;
  std::set<Protocol> protocols;
  std::set<std::tuple<Protocol, std::string, std::string>> covered;
  for (const MeshPair& p : mesh.pairs) {
    hosts.insert(p.client);
    hosts.insert(p.server);
    protocols.insert(p.protocol);
    // The lower name goes first, so a file in either direction covers the pair. The loops below
    // take b after a in the same sorted set, so their lookup has the names in this order too.
    covered.insert({p.protocol, std::min(p.client, p.server), std::max(p.client, p.server)});
  }
  summary.named_only = true;
  summary.named_hosts.assign(hosts.begin(), hosts.end());
  for (const Protocol protocol : protocols) {
    for (auto a = hosts.begin(); a != hosts.end(); ++a) {
      for (auto b = std::next(a); b != hosts.end(); ++b) {
        // Counted once per protocol: three hosts with TCP and UDP files make six. A protocol
        // without any file adds none and is not reported as lacking files.
        ++summary.host_pairs;
        if (!covered.count({protocol, *a, *b}))
          summary.without_file.push_back(*a + " and " + *b +
                                         (protocols.size() > 1 ? " (" + ProtocolName(protocol) + ")" : ""));
      }
    }
  }
}

}  // namespace

// Builds the summary first and then the matrices, TCP before UDP and the block sizes from small to
// large. Every matrix is n by n over the same host list, row by row. The cells point into the
// results of the mesh's inputs, so those must stay in place and unchanged while the set is in use.
MatrixSet BuildMatrices(const Mesh& mesh, bool by_client) {
  MatrixSet set;
  set.by_client = by_client;
  set.started = mesh.started;
  set.ended = mesh.ended;
  set.hosts = mesh.hosts;
  // A host that only the pairs name gets a row and column too, after the listed ones and in sorted
  // order. Without this the index lookups below would insert it as 0 and put its figures in the
  // first host's cells.
  std::set<std::string> listed, others;
  for (const MeshHost& h : mesh.hosts) listed.insert(h.name);
  for (const MeshPair& p : mesh.pairs) {
    for (const std::string* name : {&p.client, &p.server}) {
      if (!listed.count(*name)) others.insert(*name);
    }
  }
  for (const std::string& name : others) set.hosts.push_back({name, ""});
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < set.hosts.size(); ++i) index[set.hosts[i].name] = i;
  const size_t n = set.hosts.size();

  // The mesh summary: a pair without any figure is missing; a host that could
  // not take part explains its pairs, once.
  std::map<std::string, std::string> problems;
  for (const MeshHost& h : set.hosts) {
    if (!h.problem.empty()) {
      problems[h.name] = h.problem;
      set.summary.reasons.push_back(h.name + ": " + h.problem);
    }
  }
  // Holds addresses of elements of mesh.pairs. The pointers `sent` and `received` below lead to
  // the same elements, so they can be looked up here.
  std::set<const MeshPair*> missing_pairs;
  for (const MeshPair& p : mesh.pairs) {
    ++set.summary.pairs;
    if (PairMeasured(p)) continue;
    ++set.summary.missing;
    missing_pairs.insert(&p);
    // When either host has a problem of its own, that line already explains the pair: a host that
    // is down among ten would else add a line for each of its pairs. The pair is still counted as
    // missing.
    if (!problems.count(p.client) && !problems.count(p.server))
      set.summary.reasons.push_back(p.client + " to " + p.server + " (" + ProtocolName(p.protocol) +
                                    "): " + PairReason(p));
  }

  if (mesh.named_only) NamedOnlySummary(mesh, set.summary);

  for (const Protocol protocol : {Protocol::kTcp, Protocol::kUdp}) {
    std::vector<const MeshPair*> pairs;
    for (const MeshPair& p : mesh.pairs) {
      if (p.protocol == protocol) pairs.push_back(&p);
    }
    // A protocol that no pair ran gets no matrix, rather than an empty one.
    if (pairs.empty()) continue;
    // The block sizes of the protocol's outputs; when none has one, the size
    // the fleet ran, so that its missing cells are still shown.
    std::map<int64_t, std::string> labels;
    for (const MeshPair* p : pairs) {
      if (p->input == nullptr) continue;
      for (const Measurement& m : p->input->results) {
        // Keyed by size so that the matrices come out in ascending order; emplace keeps the first
        // label met for a size.
        if (m.measured_by == End::kClient) labels.emplace(m.block_size, m.label);
      }
    }
    if (labels.empty()) {
      const std::optional<std::pair<int64_t, std::string>> block = BlockLabel(mesh.block);
      // With no usable block size either, one matrix with size 0 and an empty label is still made,
      // to show the missing cells. Writers take the empty label, not the 0, as the sign that there
      // is no size.
      labels.emplace(block ? block->first : 0, block ? block->second : "");
    }
    // A new matrix with its diagonal marked. Cells that no pair reaches keep the default state of
    // a MatrixCell, so the loops below fill in only what ran.
    const auto empty = [&] {
      Matrix m;
      m.protocol = protocol;
      m.cells.resize(n * n);
      for (size_t i = 0; i < n; ++i) m.cells[i * n + i].state = CellState::kSelf;
      return m;
    };
    for (const auto& [block_size, label] : labels) {
      if (by_client) {
        for (const Direction direction : {Direction::kTx, Direction::kRx}) {
          Matrix m = empty();
          m.label = label;
          m.block_size = block_size;
          m.direction = direction;
          for (const MeshPair* p : pairs) {
            // By client a pair has one place, its client's row and its server's column, in both
            // the Tx and the Rx matrix; the opposite cell stays untouched unless the reverse pair
            // ran.
            MatrixCell& cell = m.cells[index[p->client] * n + index[p->server]];
            cell = PairCell(*p, direction, label);
            m.filled += cell.state == CellState::kMeasured;
          }
          set.matrices.push_back(std::move(m));
        }
        continue;
      }
      // A to B: the Tx of pair A_B, else the Rx of pair B_A.
      Matrix m = empty();
      m.label = label;
      m.block_size = block_size;
      // Laid out like the cells, the client as row, so that both pairs that can tell about a link
      // are found without a search.
      std::vector<const MeshPair*> by_hosts(n * n, nullptr);
      for (const MeshPair* p : pairs) by_hosts[index[p->client] * n + index[p->server]] = p;
      for (size_t a = 0; a < n; ++a) {
        for (size_t b = 0; b < n; ++b) {
          if (a == b) continue;
          const MeshPair* sent = by_hosts[a * n + b];
          // In its Rx phase a client receives from its server, so for data from a to b the pair
          // with client b and server a is the one to ask. If only alpha_beta ran, its Tx fills
          // alpha to beta and its Rx fills beta to alpha.
          const MeshPair* received = by_hosts[b * n + a];
          if (sent == nullptr && received == nullptr) continue;
          std::optional<MatrixCell> tx, rx;
          if (sent != nullptr) tx = PairCell(*sent, Direction::kTx, label);
          if (received != nullptr) rx = PairCell(*received, Direction::kRx, label);
          MatrixCell& cell = m.cells[a * n + b];
          if (tx && rx) {
            // Both pairs ran: the sending client's own figure, unless only the
            // other has one.
            const bool take_rx = tx->state != CellState::kMeasured && rx->state == CellState::kMeasured;
            // When neither measured, the sending client's cell is kept, and with it that client's
            // reason.
            cell = take_rx ? *rx : *tx;
            if (tx->state == CellState::kMeasured && rx->state == CellState::kMeasured)
              cell.comment = "from " + Provenance(*tx) + ", the sending client's; " + Provenance(*rx) + " measured " +
                             rx->result->figure->text;
          } else {
            cell = tx ? *tx : *rx;
          }
          // True when every pair that could have filled this cell is missing as a whole. LinkText
          // then leaves out the cell's reason, since the summary has given it. A side that did not
          // run does not count against it.
          cell.pair_missing = cell.state != CellState::kMeasured && (tx ? missing_pairs.count(sent) > 0 : true) &&
                              (rx ? missing_pairs.count(received) > 0 : true);
          // Adds 1 for a measured cell and 0 otherwise; `filled` is written to the JSON.
          m.filled += cell.state == CellState::kMeasured;
        }
      }
      set.matrices.push_back(std::move(m));
    }
  }
  return set;
}

namespace {

// The Tx and Rx matrices by client, as --by-client writes them.
std::string ClientText(const MatrixSet& set, RateUnit unit) {
  const size_t n = set.hosts.size();
  std::string out;
  if (!set.run.empty()) out += SafeText("run " + set.run + ", read from " + set.source) + "\n";
  // Remembers across all matrices whether any "*" was printed, so that its explanation appears
  // once at the end and only when needed.
  bool marked = false;
  for (const Matrix& m : set.matrices) {
    // One scale for the whole matrix, chosen from its highest rate, so that its cells can be
    // compared as they stand. With no measured cell the scale is the one for 0.
    double highest = 0;
    for (const MatrixCell& c : m.cells) {
      if (c.state == CellState::kMeasured) highest = std::max(highest, *MeasuredRate(*c.result));
    }
    const Scale scale = ScaleFor(highest, unit);
    if (!out.empty()) out += "\n";
    out += MatrixTitle(m, true) + " (" + scale.name + "): data sent from " +
           (m.direction == Direction::kTx ? "the row's host to the column's" : "the column's host to the row's") +
           ", as the row's client measured it\n";
    std::vector<std::vector<std::string>> table;
    table.push_back({"client \\ server"});
    for (const MeshHost& h : set.hosts) table[0].push_back(SafeText(h.name));
    std::vector<std::string> notes;
    for (size_t r = 0; r < n; ++r) {
      // Each line starts with the host's name, so it has n + 1 cells like the header and `widths`,
      // and host c stands in column c + 1.
      std::vector<std::string> line{SafeText(set.hosts[r].name)};
      for (size_t c = 0; c < n; ++c) {
        const MatrixCell& cell = set.At(m, r, c);
        switch (cell.state) {
          case CellState::kMeasured:
            // A figure that is not the link's carries a "*".
            line.push_back(ScaledText(*MeasuredRate(*cell.result), scale) + (NotTheLinks(*cell.result) ? "*" : ""));
            marked = marked || NotTheLinks(*cell.result);
            break;
          case CellState::kFailed: line.push_back("failed"); break;
          case CellState::kMissing: line.push_back("-"); break;
          case CellState::kNotMeasured:
          case CellState::kSelf: line.push_back("."); break;
        }
        const std::string pair = "  " + set.hosts[r].name + " to " + set.hosts[c].name + ": ";
        // Notes go by what the cell holds and not by its state, so a measured cell can still have
        // its errors listed.
        if (!cell.reason.empty()) notes.push_back(SafeText(pair + CellStateName(cell.state) + ": " + cell.reason));
        if (!cell.errors.empty()) notes.push_back(SafeText(pair + "errors: " + cell.errors));
        if (cell.state == CellState::kMeasured && cell.result->limited_by)
          notes.push_back(SafeText(pair + "limited by " + LimitText(*cell.result, unit)));
      }
      table.push_back(std::move(line));
    }
    std::vector<size_t> widths(n + 1, 0);
    for (const auto& line : table) {
      for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
    }
    for (const auto& line : table) {
      std::string text;
      for (size_t i = 0; i < line.size(); ++i) {
        const std::string pad(widths[i] - line[i].size(), ' ');
        text += i == 0 ? line[i] + pad : "  " + pad + line[i];
      }
      // Trailing blanks are cut. For a line of blanks find_last_not_of gives npos, and npos + 1
      // wraps to 0, which leaves an empty line.
      out += text.substr(0, text.find_last_not_of(' ') + 1) + "\n";
    }
    if (!notes.empty()) {
      out += "Notes (client to server):\n";
      for (const std::string& note : notes) out += note + "\n";
    }
  }
  std::string problems;
  for (const MeshHost& h : set.hosts) {
    if (!h.problem.empty()) problems += SafeText("  " + h.name + ": " + h.problem) + "\n";
  }
  if (!problems.empty()) out += "\nHosts that could not take part:\n" + problems;
  if (marked) out += "\n*: limited by a window or an idle receiver, as thruvex noted: not the link's figure\n";
  out +=
      "\n-: missing, failed: no figure that counts, .: not measured (the host itself, or no client on the row's "
      "host ran against the column's)\n";
  return out;
}

// The CSV of the matrices: `header`, then a row per cell off the diagonal,
// the matrix's protocol, label and block size (and its direction, by client)
// before the fields of `cell_json`.
std::string CellsCsv(const MatrixSet& set, const char* leading,
                     json (*cell_json)(const MatrixSet&, const MatrixCell&, size_t, size_t)) {
  // The header is the keys of a cell, whatever the set holds.
  MatrixSet one;
  // One empty host is needed because the cell function looks up hosts[0] for both names.
  one.hosts.emplace_back();
  // `leading` names the columns that the loop writes by hand, so the two must change together:
  // three columns, and a fourth for the direction when the set is by client.
  std::string out = CsvHeader(cell_json(one, MatrixCell{}, 0, 0), leading);
  // Null becomes an empty field and a string goes through CsvField without JSON's quotes; numbers
  // are written as JSON writes them, so both outputs show the same digits.
  const auto field = [](const json& value) -> std::string {
    if (value.is_null()) return "";
    if (!value.is_string()) return value.dump();
    return CsvField(value.get<std::string>());
  };
  const size_t n = set.hosts.size();
  for (const Matrix& m : set.matrices) {
    for (size_t r = 0; r < n; ++r) {
      for (size_t c = 0; c < n; ++c) {
        if (r == c) continue;
        const json cell = cell_json(set, set.At(m, r, c), r, c);
        // A matrix without a label leaves both its label and its block size empty, instead of
        // showing the 0 that BuildMatrices stores.
        out += ProtocolName(m.protocol) + "," + field(OrNull(m.label)) + "," +
               (m.label.empty() ? "" : std::to_string(m.block_size));
        if (set.by_client) out += "," + DirectionName(m.direction);
        // Relies on ordered_json keeping the order of insertion, which makes the values line up
        // with the header's keys.
        for (const auto& [key, value] : cell.items()) out += "," + field(value);
        out += "\n";
      }
    }
  }
  return out;
}

std::string ClientCsv(const MatrixSet& set) {
  return CellsCsv(set, "protocol,label,block_size,direction", ClientCellJson);
}

std::string ClientJson(const MatrixSet& set) {
  json doc = DocumentHead(DocumentKind::kClientMatrices);
  doc["source"] = OrNull(set.source);
  doc["run"] = OrNull(set.run);
  doc["hosts"] = json::array();
  for (const MeshHost& h : set.hosts) doc["hosts"].push_back({{"name", h.name}, {"problem", OrNull(h.problem)}});
  doc["matrices"] = json::array();
  const size_t n = set.hosts.size();
  // Rows and cells follow the order of "hosts", diagonal included, so a reader can find a cell by
  // two host indexes as well as by its names.
  for (const Matrix& m : set.matrices) {
    json rows = json::array();
    for (size_t r = 0; r < n; ++r) {
      json row = json::array();
      for (size_t c = 0; c < n; ++c) row.push_back(ClientCellJson(set, set.At(m, r, c), r, c));
      rows.push_back(std::move(row));
    }
    doc["matrices"].push_back({{"protocol", ProtocolName(m.protocol)},
                               {"label", OrNull(m.label)},
                               {"block_size", m.label.empty() ? json(nullptr) : json(m.block_size)},
                               {"direction", DirectionName(m.direction)},
                               {"sent", m.direction == Direction::kTx ? "client to server" : "server to client"},
                               {"filled", m.filled},
                               {"cells", std::move(rows)}});
  }
  // With `replace`, bytes that are not UTF-8, as in a file name, become U+FFFD; by default dump
  // would throw on them and no document would be written.
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

namespace {

json LinkCellJson(const MatrixSet& set, const MatrixCell& c, size_t row, size_t column) {
  const Measurement* measured = c.state == CellState::kMeasured ? c.result : nullptr;
  // A cell filled by PairCell has its client's name, even when it is missing or failed. Without
  // one no pair ran, and the default phase must not be reported as if it had been measured.
  const bool ran = !c.client.empty();
  // As in ClientCellJson the keys must not depend on the cell, for the CSV header's sake. What is
  // added here is which pair the figure came from, as a link from a to b may be a's Tx or b's Rx.
  json cell = {
      {"source", set.hosts[row].name},
      {"destination", set.hosts[column].name},
      {"status", CellStateName(c.state)},
      {"figure", measured != nullptr && measured->figure ? json(measured->figure->text) : json(nullptr)},
      {"bytes_per_second", Rounded(c, 1)},
      {"bits_per_second", Rounded(c, 8)},
      {"loss_percent", measured != nullptr && measured->loss_percent ? json(*measured->loss_percent) : json(nullptr)},
      // The pair that measured the link and the phase of its client's run.
      {"client", ran ? json(c.client) : json(nullptr)},
      {"server", ran ? json(c.server) : json(nullptr)},
      {"phase", ran ? json(DirectionName(c.phase)) : json(nullptr)},
      {"measured_at", OrNull(c.measured_at)},
      {"file", OrNull(c.file)},
      {"reason", OrNull(c.reason)},
      {"errors", OrNull(c.errors)}};
  AddNoteFields(cell, measured);
  cell["note"] = measured != nullptr ? OrNull(Joined(measured->notes)) : json(nullptr);
  cell["comment"] = OrNull(c.comment);
  return cell;
}

// The table of one matrix, aligned: the first column left, the others right.
std::string Aligned(const std::vector<std::vector<std::string>>& table) {
  std::vector<size_t> widths;
  for (const auto& line : table) {
    // The widths grow to the longest line, so the lines need not have the same number of cells.
    // All widths must be known before the first line is written.
    widths.resize(std::max(widths.size(), line.size()), 0);
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  std::string out;
  for (const auto& line : table) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      const std::string pad(widths[i] - line[i].size(), ' ');
      // The cells "b" and "10" in columns of widths 5 and 4 give "b", four blanks, the two that
      // part the columns, two for padding and "10".
      text += i == 0 ? line[i] + pad : "  " + pad + line[i];
    }
    out += text.substr(0, text.find_last_not_of(' ') + 1) + "\n";
  }
  return out;
}

std::string LinkText(const MatrixSet& set, RateUnit unit) {
  const size_t n = set.hosts.size();
  std::string out;
  if (!set.run.empty()) out += SafeText("run " + set.run + ", read from " + set.source) + "\n";
  // The summary and its reasons come before the tables, so the tables can leave out what it has
  // explained.
  out += SummaryLine(set.summary) + "\n";
  for (const std::string& reason : set.summary.reasons) out += SafeText("  " + reason) + "\n";
  bool marked = false;
  for (const Matrix& m : set.matrices) {
    double highest = 0;
    for (const MatrixCell& c : m.cells) {
      // CellRate is empty for cells that are not measured, so they do not take part in the choice
      // of the scale.
      if (const std::optional<double> rate = CellRate(c)) highest = std::max(highest, *rate);
    }
    const Scale scale = ScaleFor(highest, unit);
    out += "\n" + MatrixTitle(m) + " (" + scale.name + (m.protocol == Protocol::kUdp ? ", loss" : "") +
           "): data sent from the row's host to the column's\n";
    std::vector<std::vector<std::string>> table;
    table.push_back({"sender \\ receiver"});
    for (const MeshHost& h : set.hosts) table[0].push_back(SafeText(h.name));
    std::vector<std::string> notes;
    for (size_t r = 0; r < n; ++r) {
      std::vector<std::string> line{SafeText(set.hosts[r].name)};
      for (size_t c = 0; c < n; ++c) {
        const MatrixCell& cell = set.At(m, r, c);
        switch (cell.state) {
          case CellState::kMeasured: {
            // A figure that is not the link's carries a "*"; UDP its loss.
            std::string text = ScaledText(*CellRate(cell), scale) + (NotTheLinks(*cell.result) ? "*" : "");
            // The loss goes by the record, not by the protocol, so a UDP figure printed without a
            // loss stands alone.
            if (cell.result->loss_percent) text += " (" + std::to_string(*cell.result->loss_percent) + "%)";
            line.push_back(text);
            marked = marked || NotTheLinks(*cell.result);
            break;
          }
          case CellState::kFailed: line.push_back("failed"); break;
          case CellState::kMissing: line.push_back("-"); break;
          case CellState::kNotMeasured:
          case CellState::kSelf: line.push_back("."); break;
        }
        const std::string pair = "  " + set.hosts[r].name + " to " + set.hosts[c].name + ": ";
        if (!cell.reason.empty() && !cell.pair_missing)
          notes.push_back(SafeText(pair + CellStateName(cell.state) + ": " + cell.reason));
        // Unlike the reason, the errors are shown even for a pair that is missing as a whole.
        if (!cell.errors.empty()) notes.push_back(SafeText(pair + "errors: " + cell.errors));
        if (cell.state == CellState::kMeasured && cell.result->limited_by)
          notes.push_back(SafeText(pair + "limited by " + LimitText(*cell.result, unit)));
        if (!cell.comment.empty()) notes.push_back(SafeText(pair + cell.comment));
      }
      table.push_back(std::move(line));
    }
    out += Aligned(table);
    if (!notes.empty()) {
      out += "Notes (sender to receiver):\n";
      for (const std::string& note : notes) out += note + "\n";
    }
  }
  if (marked) out += "\n*: limited by a window or an idle receiver, as thruvex noted: not the link's figure\n";
  out +=
      "\nEach link is measured by one pair: the sender's Tx when it ran the client, else the receiver's Rx\n"
      "(--csv and --json name which).\n"
      "-: missing, failed: no figure that counts, .: not measured (the host itself, or no pair of the two hosts "
      "ran)\n";
  return out;
}

std::string LinkCsv(const MatrixSet& set) { return CellsCsv(set, "protocol,label,block_size", LinkCellJson); }

std::string LinkJson(const MatrixSet& set) {
  json doc = DocumentHead(DocumentKind::kLinkMatrices);
  doc["source"] = OrNull(set.source);
  doc["run"] = OrNull(set.run);
  doc["started"] = OrNull(set.started);
  doc["ended"] = OrNull(set.ended);
  // The line is the same text that LinkText prints, next to the counts it was made from, so that a
  // script need not parse it.
  doc["summary"] = {{"line", SummaryLine(set.summary)},
                    {"pairs", set.summary.pairs},
                    {"missing", set.summary.missing},
                    {"reasons", set.summary.reasons}};
  doc["hosts"] = json::array();
  for (const MeshHost& h : set.hosts) doc["hosts"].push_back({{"name", h.name}, {"problem", OrNull(h.problem)}});
  doc["matrices"] = json::array();
  const size_t n = set.hosts.size();
  for (const Matrix& m : set.matrices) {
    json rows = json::array();
    for (size_t r = 0; r < n; ++r) {
      json row = json::array();
      for (size_t c = 0; c < n; ++c) row.push_back(LinkCellJson(set, set.At(m, r, c), r, c));
      rows.push_back(std::move(row));
    }
    doc["matrices"].push_back({{"protocol", ProtocolName(m.protocol)},
                               {"label", OrNull(m.label)},
                               {"block_size", m.label.empty() ? json(nullptr) : json(m.block_size)},
                               {"sent", "row to column"},
                               {"filled", m.filled},
                               {"cells", std::move(rows)}});
  }
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// A label value as the exposition format quotes it; bytes that are no UTF-8
// (a file's name can hold any), which would make the whole file unreadable
// to the collector, as U+FFFD.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // A length of 0 means that no valid sequence starts here. Just one byte is then replaced and
    // the next one tried, so the valid text after it is kept.
    const size_t length = Utf8Length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Looking at the first byte is enough: a longer UTF-8 sequence never starts with a byte below
    // 0x80, so it cannot be taken for one of these three characters.
    const char c = text[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::string MatrixText(const MatrixSet& set, RateUnit unit) {
  // The set itself carries how it was built, so the caller does not choose the layout a second
  // time.
  return set.by_client ? ClientText(set, unit) : LinkText(set, unit);
}
std::string MatrixCsv(const MatrixSet& set) { return set.by_client ? ClientCsv(set) : LinkCsv(set); }
std::string MatrixJson(const MatrixSet& set) { return set.by_client ? ClientJson(set) : LinkJson(set); }

// Meant for a set of link matrices, where the row is the source and the column the destination. In
// a set by client the Tx and Rx matrices would give samples with the same labels, and the rows of
// an Rx matrix would be receivers, not sources.
std::string MatrixOpenMetrics(const MatrixSet& set) {
  const size_t n = set.hosts.size();
  // Collected apart because the format wants all samples of a metric together below its HELP and
  // TYPE lines, while the loops go link by link.
  std::string rates, losses, ups, times;
  for (const Matrix& m : set.matrices) {
    // Without a block size there is no value for that label, so such a matrix gives no samples.
    // Its pairs still count in thruvex_mesh_pairs at the end.
    if (m.label.empty()) continue;
    const std::string protocol = m.protocol == Protocol::kUdp ? "udp" : "tcp";
    for (size_t r = 0; r < n; ++r) {
      for (size_t c = 0; c < n; ++c) {
        if (r == c) continue;
        const MatrixCell& cell = set.At(m, r, c);
        const std::optional<double> rate = CellRate(cell);
        const std::string labels = "{source=\"" + LabelValue(set.hosts[r].name) + "\",destination=\"" +
                                   LabelValue(set.hosts[c].name) + "\",protocol=\"" + protocol + "\",block_size=\"" +
                                   std::to_string(m.block_size) + "\"}";
        // Every link of the fleet has a sample here, so that a link whose
        // host is down shows as 0 rather than as a gap.
        ups += "thruvex_link_up" + labels + (rate ? " 1\n" : " 0\n");
        // From here on the link has a rate. A link that is down gets no throughput sample, since a
        // 0 there would read as a measured rate.
        if (!rate) continue;
        // Left out when the pair has no start time; the rate is still written.
        if (const std::optional<int64_t> at = cell.measured_at.empty() ? std::nullopt : UtcSeconds(cell.measured_at))
          times += "thruvex_link_measured_timestamp_seconds" + labels + " " + std::to_string(*at) + "\n";
        // Rounded to the digits the client printed, as Rounded does for the JSON, so the two
        // outputs agree.
        rates += "thruvex_link_throughput_bytes_per_second" + labels + " " +
                 NumberText(RoundToDigits(*rate, SignificantDigits(*cell.result->figure))) + "\n";
        if (m.protocol == Protocol::kUdp && cell.result->loss_percent)
          losses += "thruvex_link_loss_ratio" + labels + " " +
                    NumberText(static_cast<double>(*cell.result->loss_percent) / 100) + "\n";
      }
    }
  }
  std::string out;
  // The throughput's head is written even when no link has a rate; the other link metrics appear
  // only with samples.
  out +=
      "# HELP thruvex_link_throughput_bytes_per_second Throughput from source to destination at one block size, "
      "as the last mesh measured it.\n"
      "# TYPE thruvex_link_throughput_bytes_per_second gauge\n" +
      rates;
  if (!losses.empty())
    out +=
        "# HELP thruvex_link_loss_ratio UDP datagrams lost from source to destination, as a ratio, as the last mesh "
        "measured it.\n"
        "# TYPE thruvex_link_loss_ratio gauge\n" +
        losses;
  if (!ups.empty())
    out +=
        "# HELP thruvex_link_up 1 when the last mesh measured the link from source to destination, 0 when it was "
        "missing or failed.\n"
        "# TYPE thruvex_link_up gauge\n" +
        ups;
  if (!times.empty())
    out +=
        "# HELP thruvex_link_measured_timestamp_seconds When the last mesh measured the link, in seconds since "
        "1970.\n"
        "# TYPE thruvex_link_measured_timestamp_seconds gauge\n" +
        times;
  // Both states are written even when one is 0, so neither series has gaps. With 10 pairs of which
  // 3 are missing they read 7 and 3.
  out +=
      "# HELP thruvex_mesh_pairs Pairs of the last mesh, measured and missing.\n"
      "# TYPE thruvex_mesh_pairs gauge\n"
      "thruvex_mesh_pairs{state=\"measured\"} " +
      std::to_string(set.summary.pairs - set.summary.missing) +
      "\n"
      "thruvex_mesh_pairs{state=\"missing\"} " +
      std::to_string(set.summary.missing) + "\n";
  // A mesh without an end time, such as one that gave none in mesh.json, leaves this metric out
  // instead of writing 0, which would mean 1970.
  if (const std::optional<int64_t> ended = set.ended.empty() ? std::nullopt : UtcSeconds(set.ended))
    out +=
        "# HELP thruvex_mesh_end_timestamp_seconds When the last mesh ended, in seconds since 1970.\n"
        "# TYPE thruvex_mesh_end_timestamp_seconds gauge\n"
        "thruvex_mesh_end_timestamp_seconds " +
        std::to_string(*ended) + "\n";
  return out;
}

}  // namespace thruvex::report
