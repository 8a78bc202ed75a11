# -w and the UDP drop notes end to end on loopback: the buffers each socket
# really gets, and a receive queue that runs over.
thruvex_test(window_test window_test.cpp TIMEOUT 120)
target_link_libraries(window_test PRIVATE udp_testsupport)
