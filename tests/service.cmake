# A server run as a service and clients run by scripts: stop signals, output
# that cannot be written, closed descriptors, a restart at once, the log as it
# grows.
thruvex_test(service_test service_test.cpp support/tcp_support.cpp TIMEOUT 90)
target_link_libraries(service_test PRIVATE udp_testsupport)
