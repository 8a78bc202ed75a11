// Test support: matching program output against regular expressions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tvtest {

// `text` with every character that regular expressions treat specially escaped.
std::string Lit(const std::string& text);

// The match (0) and its capture groups (1, 2, ...) when the whole of `text`
// matches `pattern`; nothing otherwise.
std::optional<std::vector<std::string>> MatchAll(const std::string& text, const std::string& pattern);

// `err` without the notes that a UDP receiving end writes when its own
// socket queue dropped datagrams (a full-speed phase on a busy host), so that
// tests about other things see only what they are about.
std::string WithoutDropNotes(const std::string& err);

}  // namespace tvtest
