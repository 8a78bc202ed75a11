// The units of thruvex's printed figures and the rule of its block size
// labels: the four units with their multipliers and decimals, and which block
// sizes a label stands for. thruvex formats its figures and labels with them,
// and the report tool reads them back with the same.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace thruvex::units {

struct Unit {
  std::string_view name;  // as printed after the number
  int64_t bytes;          // bytes per unit: binary multiples
  int decimals;           // digits after the decimal point
};

// In the order of the -B, -K, -M and -G switches.
inline constexpr std::array<Unit, 4> kUnits{{
    {"Byte/s", 1, 0},
    {"KByte/s", INT64_C(1024), 2},
    {"MByte/s", INT64_C(1024) * 1024, 2},
    {"GByte/s", INT64_C(1024) * 1024 * 1024, 3},
}};

inline constexpr int64_t kBytesPerMiB = INT64_C(1024) * 1024;

// A block size is labelled in kilobytes ("Nk", rounded, at least two columns
// wide, so " 1k" and "32k") when it is a multiple of 1024 or one byte below
// one, and in bytes otherwise ("1500").
constexpr bool LabelledInKilobytes(int64_t size) {
  const int64_t rest = size % 1024;
  return rest == 0 || rest == 1023;
}

// The size a label "Nk" reads as. The label is also printed for one byte less
// (the default 32767-byte block reads "32k"), so it is not exact.
constexpr int64_t KilobyteLabelSize(int64_t n) { return n * 1024; }

}  // namespace thruvex::units
