# The hostile-peer soak against one server serving TCP and UDP. It runs where
# it can find something: the 64-bit build, the AddressSanitizer and
# UndefinedBehaviorSanitizer build, and the ThreadSanitizer build (both
# servers print and serve at once). The 32-bit build adds nothing that the
# other tests of that build do not cover.
if(NOT THRUVEX_M32)
  thruvex_test(soak_test soak_test.cpp support/tcp_support.cpp TIMEOUT 300)
  target_link_libraries(soak_test PRIVATE udp_testsupport)
endif()
