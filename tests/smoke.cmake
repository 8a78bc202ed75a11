thruvex_test(smoke_test smoke_test.cpp TIMEOUT 60)
