# thruvex-report: reading the committed fixtures (real thruvex output) and
# malformed input, every form of the printed format written by thruvex and
# read back, the command line with plots and comparisons, live runs piped
# into it, the matrix of a fleet's results, thruvex's phase notes, and the
# report page.
if(TARGET thruvex-report)
  thruvex_test(report_read_test report_read_test.cpp TIMEOUT 30)
  # The printed format both ways: what thruvex writes, read back by the tool.
  thruvex_test(report_roundtrip_test report_roundtrip_test.cpp TIMEOUT 30)
  thruvex_test(report_cli_test report_cli_test.cpp TIMEOUT 60)
  thruvex_test(report_e2e_test report_e2e_test.cpp TIMEOUT 90)
  # --matrix on a committed fleet's results.
  thruvex_test(report_matrix_test report_matrix_test.cpp TIMEOUT 60)
  # thruvex's phase notes: read, attached, and what the outputs and the gate make of them.
  thruvex_test(report_notes_test report_notes_test.cpp TIMEOUT 60)
  # A fleet's dated runs: the latest, the gate between meshes, each link's history.
  thruvex_test(report_runs_test report_runs_test.cpp TIMEOUT 60)
  # The page, also in headless Chromium when it is installed.
  thruvex_test(report_page_test report_page_test.cpp TIMEOUT 300)
  foreach(t report_read_test report_roundtrip_test report_cli_test report_e2e_test report_matrix_test report_notes_test report_page_test report_runs_test)
    target_link_libraries(${t} PRIVATE thruvex_report_core)
    target_compile_definitions(${t} PRIVATE REPORT_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/report_fixtures"
                                            REPORT_BINARY="$<TARGET_FILE:thruvex-report>")
    if(THRUVEX_SANITIZE)
      # A sanitizer reserves terabytes of address space: no memory limit then.
      target_compile_definitions(${t} PRIVATE REPORT_SANITIZED=1)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND THRUVEX_SANITIZE MATCHES "address")
      # As for the support library: GCC under AddressSanitizer misreads <regex>.
      target_compile_options(${t} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endforeach()
  add_dependencies(report_cli_test thruvex-report)
  add_dependencies(report_e2e_test thruvex-report)
  add_dependencies(report_matrix_test thruvex-report)
  add_dependencies(report_notes_test thruvex-report)
  add_dependencies(report_page_test thruvex-report)
  add_dependencies(report_runs_test thruvex-report)
endif()
