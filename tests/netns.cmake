# Two-host tests: server and client in network namespaces of their own,
# joined by a veth link (netns/testbed.sh). They need root and skip without
# it. They take minutes and find nothing new in the 32-bit and sanitizer
# builds, so only the default 64-bit build has them.
if(NOT THRUVEX_SANITIZE AND NOT THRUVEX_M32)
  # The delayed link's hold (netns/testbed.sh delay): a small C program.
  enable_language(C)
  add_executable(netns_hold netns/hold.c)
  target_compile_options(netns_hold PRIVATE -Wall -Wextra)
  add_executable(netns_test netns_test.cpp support/netns_support.cpp support/tcp_support.cpp)
  target_compile_options(netns_test PRIVATE -Wall -Wextra)
  target_compile_definitions(netns_test PRIVATE THRUVEX_TESTBED="${CMAKE_CURRENT_SOURCE_DIR}/netns/testbed.sh"
                             THRUVEX_HOLD="$<TARGET_FILE:netns_hold>")
  add_dependencies(netns_test netns_hold)
  target_link_libraries(netns_test PRIVATE udp_testsupport)
  # Where the report tool is built, its reader reads what the delayed link's runs printed.
  if(TARGET thruvex_report_core)
    target_link_libraries(netns_test PRIVATE thruvex_report_core)
    target_compile_definitions(netns_test PRIVATE NETNS_READS_REPORT=1)
  endif()
  # Each bed is named after its test process and removes itself; the sweeps
  # before and after remove the beds of test processes that were killed.
  add_test(NAME netns_sweep_before COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/netns/testbed.sh sweep thruvex)
  add_test(NAME netns_sweep_after COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/netns/testbed.sh sweep thruvex)
  set_tests_properties(netns_sweep_before PROPERTIES FIXTURES_SETUP netns)
  set_tests_properties(netns_sweep_after PROPERTIES FIXTURES_CLEANUP netns)
  gtest_discover_tests(netns_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 400 FIXTURES_REQUIRED netns)
endif()
