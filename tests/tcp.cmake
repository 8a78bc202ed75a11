# TCP benchmark tests: the server against a fake client, the client against a
# fake server, real client and server together, and the minute-long cases
# (silent peers, the whole default table) apart so that they run in parallel.
thruvex_test(tcp_server_test tcp_server_test.cpp support/tcp_support.cpp TIMEOUT 90)
thruvex_test(tcp_client_test tcp_client_test.cpp support/tcp_support.cpp TIMEOUT 90)
thruvex_test(tcp_e2e_test tcp_e2e_test.cpp support/tcp_support.cpp TIMEOUT 90)
thruvex_test(tcp_long_test tcp_long_test.cpp support/tcp_support.cpp TIMEOUT 300)
