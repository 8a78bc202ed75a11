# Install layout test: `cmake --install` of the build tree into a fresh prefix
# must lay down exactly the program, its manual page and the server's systemd
# unit (and thruvex-report with its page, when it is built), the installed
# programs must run, and the unit must start the installed program.
#
# Included by tests/CMakeLists.txt, this file registers the test; run by CTest
# as a script (cmake -P), the same file performs the check.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME install_layout
           COMMAND "${CMAKE_COMMAND}" "-DBUILD_DIR=${CMAKE_BINARY_DIR}" "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}"
                   "-DBINDIR=${CMAKE_INSTALL_BINDIR}" "-DMANDIR=${CMAKE_INSTALL_MANDIR}"
                   "-DREPORT=$<TARGET_EXISTS:thruvex-report>" -P
                   "${CMAKE_CURRENT_LIST_FILE}")
  set_tests_properties(install_layout PROPERTIES TIMEOUT 120)
  return()
endif()

string(RANDOM LENGTH 8 tag)
set(prefix "${WORK_DIR}/install-layout-${tag}")
file(REMOVE_RECURSE "${prefix}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  file(REMOVE_RECURSE "${prefix}")
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

set(problems "")

# Exactly these files, nothing more (no test binaries, no GoogleTest).
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
set(expected "${BINDIR}/thruvex" "${MANDIR}/man1/thruvex.1" "lib/systemd/system/thruvex.service")
if(REPORT)
  list(APPEND expected "${BINDIR}/thruvex-report" "${MANDIR}/man1/thruvex-report.1")
endif()
list(SORT expected)
if(NOT installed STREQUAL expected)
  string(APPEND problems "installed files: '${installed}', expected: '${expected}'\n")
endif()

# The page is the program's section 1 page.
if(EXISTS "${prefix}/${MANDIR}/man1/thruvex.1")
  file(STRINGS "${prefix}/${MANDIR}/man1/thruvex.1" header REGEX "^\\.TH ")
  if(NOT header MATCHES "^\\.TH THRUVEX 1 ")
    string(APPEND problems "thruvex.1 has no '.TH THRUVEX 1' header: '${header}'\n")
  endif()
endif()

# The installed program runs: without arguments it prints the banner and the
# usage text and ends with status 1.
if(EXISTS "${prefix}/${BINDIR}/thruvex")
  execute_process(COMMAND "${prefix}/${BINDIR}/thruvex" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 30)
  if(NOT status EQUAL 1)
    string(APPEND problems "installed thruvex ended with '${status}', expected 1; stderr: ${err}\n")
  endif()
  if(NOT out MATCHES "THRUVEX - Network Throughput Benchmark, Version 1\\.33")
    string(APPEND problems "installed thruvex printed no banner:\n${out}\n")
  endif()
  if(NOT out MATCHES "Usage: thruvex \\[options\\] \\[<server>\\]")
    string(APPEND problems "installed thruvex printed no usage text:\n${out}\n")
  endif()
endif()

# The unit starts the server from where it was installed, whatever the prefix.
set(unit "${prefix}/lib/systemd/system/thruvex.service")
if(EXISTS "${unit}")
  file(STRINGS "${unit}" exec REGEX "^ExecStart=")
  if(NOT exec STREQUAL "ExecStart=${prefix}/${BINDIR}/thruvex -s")
    string(APPEND problems "thruvex.service has '${exec}', expected 'ExecStart=${prefix}/${BINDIR}/thruvex -s'\n")
  endif()
endif()

# The report tool: its page is its own, and it runs.
if(REPORT AND EXISTS "${prefix}/${MANDIR}/man1/thruvex-report.1")
  file(STRINGS "${prefix}/${MANDIR}/man1/thruvex-report.1" header REGEX "^\\.TH ")
  if(NOT header MATCHES "^\\.TH THRUVEX-REPORT 1 ")
    string(APPEND problems "thruvex-report.1 has no '.TH THRUVEX-REPORT 1' header: '${header}'\n")
  endif()
endif()
if(REPORT AND EXISTS "${prefix}/${BINDIR}/thruvex-report")
  execute_process(COMMAND "${prefix}/${BINDIR}/thruvex-report" --version RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 30)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^thruvex-report \\(thruvex\\) 1\\.33\n")
    string(APPEND problems "installed thruvex-report --version ended with '${status}': ${out}${err}\n")
  endif()
endif()

file(REMOVE_RECURSE "${prefix}")
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
message(STATUS "install layout: ${installed}")
