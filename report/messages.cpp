// thruvex-report's messages: the one place that prints them, on standard
// error, with the program's name; the exit statuses beside them.
#include <cstdio>
#include <string>

#include "report.h"

namespace thruvex::report {

// Messages quote file names and inputs: SafeText keeps their control
// characters off the terminal.
int Trouble(const std::string& message) {
  std::fprintf(stderr, "thruvex-report: %s\n", SafeText(message).c_str());
  return kTrouble;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "thruvex-report: %s\nTry 'thruvex-report --help' for more information.\n",
               SafeText(message).c_str());
  return kTrouble;
}

// The report of a fault, for routines that answer with success.
bool Refuse(const std::string& message) {
  Trouble(message);
  return false;
}

}  // namespace thruvex::report
