# The UDP benchmark: the real server against a fake client, the real client
# against a fake server, both real ends together, and the silent-peer limit.
add_library(udp_testsupport STATIC support/udp_support.cpp)
target_compile_options(udp_testsupport PRIVATE -Wall -Wextra)
target_link_libraries(udp_testsupport PUBLIC thruvex_testsupport)

thruvex_test(udp_server_test udp_server_test.cpp TIMEOUT 120)
thruvex_test(udp_client_test udp_client_test.cpp TIMEOUT 120)
thruvex_test(udp_e2e_test udp_e2e_test.cpp TIMEOUT 120)
thruvex_test(udp_silent_test udp_silent_test.cpp TIMEOUT 300)
# Stands in for the system's send(), in a process of its own.
thruvex_test(udp_counters_test udp_counters_test.cpp)
target_link_libraries(udp_counters_test PRIVATE ${CMAKE_DL_LIBS})
foreach(t udp_server_test udp_client_test udp_e2e_test udp_silent_test udp_counters_test)
  target_link_libraries(${t} PRIVATE udp_testsupport)
endforeach()
