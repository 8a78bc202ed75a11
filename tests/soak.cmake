# The hostile-peer soak against one server serving TCP and UDP. It runs where
# it can find something: the 64-bit build and the AddressSanitizer and
# UndefinedBehaviorSanitizer build (the 32-bit and ThreadSanitizer builds add
# nothing that the other tests of those builds do not cover).
if(NOT THRUVEX_M32 AND NOT THRUVEX_SANITIZE MATCHES "thread")
  thruvex_test(soak_test soak_test.cpp tcp_support.cpp TIMEOUT 300)
  target_link_libraries(soak_test PRIVATE udp_testsupport)
endif()
