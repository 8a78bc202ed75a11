# Results in real use: queued clients, logs kept on Ctrl-C, and whole lines
# when both protocols are served at once. The queue cases wait a minute or
# more, so they run apart and in parallel.
thruvex_test(results_test results_test.cpp support/tcp_support.cpp TIMEOUT 240)
target_link_libraries(results_test PRIVATE udp_testsupport)
