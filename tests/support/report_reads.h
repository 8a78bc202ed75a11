// Test support for the end-to-end tests whose real output the report tool
// must read: the reader in process, on a run's standard output followed by
// its standard error. The test target links thruvex_report_core.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "report.h"

namespace tvtest {

// The capture is taken as input, and the one phase measured `by` that end
// in `direction` at `label` carries the limit that its note named.
inline void ExpectReportReads(const std::string& capture, thruvex::report::End by, thruvex::report::Direction direction,
                              const std::string& label, thruvex::report::Limit limit) {
  const thruvex::report::ReadResult r = thruvex::report::ReadOutput("capture", capture);
  ASSERT_FALSE(r.error) << r.error->what << "\n" << capture;
  int phases = 0;
  for (const thruvex::report::Measurement& m : r.input.results) {
    if (m.measured_by != by || m.direction != direction || m.label != label) continue;
    ++phases;
    ASSERT_TRUE(m.limited_by) << capture;
    EXPECT_EQ(*m.limited_by, limit) << capture;
  }
  EXPECT_EQ(phases, 1) << capture;
}

}  // namespace tvtest
