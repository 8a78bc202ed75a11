// Test support: output patterns. <regex> is compiled here only.
#include "patterns.h"

#include <regex>

namespace tvtest {

std::string Lit(const std::string& text) {
  static const std::string kSpecial = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::vector<std::string>> MatchAll(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(pattern))) return std::nullopt;
  std::vector<std::string> groups;
  // A group that took no part in the match still adds an empty string, so indexes keep to the
  // pattern's group numbers.
  for (const auto& g : m) groups.push_back(g.str());
  return groups;
}

std::string WithoutDropNotes(const std::string& err) {
  static const std::regex note(
      "thruvex: (Rx [0-9]+k?|Receiving [0-9]+k? from [0-9.]+): this host's socket queue dropped [0-9]+ "
      "(of the [0-9]+ datagrams lost \\(the network lost [0-9]+\\)|datagrams); run both ends with -w [0-9]+[km]?, "
      "or give the receiver a quieter CPU");
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    // `end` lies past the newline, so kept lines keep theirs; a last line without one runs to the
    // end of `err`.
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string line = err.substr(at, end - at);
    // The note has no newline in it and must match the whole line.
    const std::string bare = !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
    if (!std::regex_match(bare, note)) kept += line;
    at = end;
  }
  return kept;
}

}  // namespace tvtest
