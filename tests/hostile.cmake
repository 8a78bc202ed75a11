# Peers that try to hold or break the other end: each case waits out a bound
# of a minute or more, so they run apart and in parallel.
thruvex_test(hostile_test hostile_test.cpp support/tcp_support.cpp TIMEOUT 200)
target_link_libraries(hostile_test PRIVATE udp_testsupport)
