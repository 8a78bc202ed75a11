# -w and the UDP drop notes end to end on loopback: the buffers each socket
# really gets, and a receive queue that runs over.
thruvex_test(window_test window_test.cpp TIMEOUT 120)
target_link_libraries(window_test PRIVATE udp_testsupport)
# Where the report tool is built, its reader reads what these runs printed.
if(TARGET thruvex_report_core)
  target_link_libraries(window_test PRIVATE thruvex_report_core)
  target_compile_definitions(window_test PRIVATE WINDOW_READS_REPORT=1)
endif()
