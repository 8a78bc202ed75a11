// Test support for the report tool's tests: running thruvex-report and the
// path of a committed fixture. The test target defines REPORT_BINARY and
// REPORT_FIXTURES.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace tvtest {

// thruvex-report run to its end with these arguments.
inline RunResult Report(std::vector<std::string> args) {
  args.insert(args.begin(), REPORT_BINARY);
  return RunCommand(args);
}

// A file of tests/report_fixtures.
inline std::string FixturePath(const std::string& name) { return std::string(REPORT_FIXTURES) + "/" + name; }

}  // namespace tvtest
