// Result formatting: block size labels and throughput figures.
#include <cstdio>

#include "thruvex.h"

namespace thruvex {

Label PacketSize(int32_t n) {
  Label label{};
  // 64-bit arithmetic so that the kilobyte rounding of the largest sizes
  // cannot overflow; the result is the same as in 32 bits everywhere else.
  const int64_t value = n;
  const int64_t rest = value % 1024;
  if (rest == 0 || rest == 1023) {
    std::snprintf(label.text, sizeof label.text, "%2lldk", static_cast<long long>((value + 512) / 1024));
  } else {
    std::snprintf(label.text, sizeof label.text, "%lld", static_cast<long long>(value));
  }
  return label;
}

std::string FormatResult(int64_t count, long elapsed, int32_t format) {
  constexpr double kPerKilo = 0.0009765625;  // exactly 1/1024
  if (format == 0) {
    // The unit follows the amount of data moved, not the rate.
    if (count < 61440)
      format = 1;
    else if (count < 62914560)
      format = 2;
    else if (count < INT64_C(6442450944))
      format = 3;
    else
      format = 4;
  }
  const double bytes = static_cast<double>(count);
  const double units = static_cast<double>(elapsed);  // 1/1024 s, so bytes/units is KByte/s
  char text[64];
  switch (format) {
    case 1: std::snprintf(text, sizeof text, " %0.0f Byte/s", bytes * 1024.0 / units); break;
    case 2: std::snprintf(text, sizeof text, " %0.2f KByte/s", bytes / units); break;
    case 3: std::snprintf(text, sizeof text, " %0.2f MByte/s", bytes / units * kPerKilo); break;
    case 4: std::snprintf(text, sizeof text, " %0.3f GByte/s", bytes / units * kPerKilo * kPerKilo); break;
    default: return {};
  }
  return text;
}

void print_result(int64_t count, long elapsed) { std::fputs(FormatResult(count, elapsed, nFormat).c_str(), stdout); }

void PrintMeasured(long elapsed, int64_t bytes, const char* failed) {
  if (elapsed == kFailedMeasurement)
    std::fputs(failed, stdout);
  else
    print_result(bytes, elapsed);
}

}  // namespace thruvex
