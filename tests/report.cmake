# thruvex-report: reading the committed fixtures (real thruvex output) and
# malformed input, its agreement with the benchmark's own formatting, the
# command line with plots and comparisons, and live runs piped into it.
if(TARGET thruvex-report)
  thruvex_test(report_read_test report_read_test.cpp TIMEOUT 30)
  thruvex_test(report_cli_test report_cli_test.cpp TIMEOUT 60)
  thruvex_test(report_e2e_test report_e2e_test.cpp TIMEOUT 90)
  foreach(t report_read_test report_cli_test report_e2e_test)
    target_link_libraries(${t} PRIVATE thruvex_report_core)
    target_compile_definitions(${t} PRIVATE REPORT_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/report_fixtures"
                                            REPORT_BINARY="$<TARGET_FILE:thruvex-report>")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND THRUVEX_SANITIZE MATCHES "address")
      # As for the support library: GCC under AddressSanitizer misreads <regex>.
      target_compile_options(${t} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endforeach()
  add_dependencies(report_cli_test thruvex-report)
  add_dependencies(report_e2e_test thruvex-report)
endif()
