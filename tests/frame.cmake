# Tests of the benchmark frame: pure parts, clock, control message routines,
# the command line end to end and the servers' listening.
thruvex_test(frame_units_test frame_units_test.cpp TIMEOUT 30)
thruvex_test(frame_alarm_test frame_alarm_test.cpp TIMEOUT 30)
thruvex_test(frame_io_test frame_io_test.cpp TIMEOUT 30)
thruvex_test(frame_cli_test frame_cli_test.cpp TIMEOUT 90)
thruvex_test(frame_server_test frame_server_test.cpp TIMEOUT 90)
thruvex_test(notes_units_test notes_units_test.cpp TIMEOUT 30)
# A gethostbyname that waits before it looks up, put in front of the system's
# with LD_PRELOAD: stop signals during a slow lookup. Built without the
# sanitizers, which the program under test brings along.
add_library(thruvex_slow_lookup MODULE support/slow_lookup.cpp)
target_compile_options(thruvex_slow_lookup PRIVATE -Wall -Wextra -fno-sanitize=all)
target_link_options(thruvex_slow_lookup PRIVATE -fno-sanitize=all)
target_link_libraries(thruvex_slow_lookup PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(frame_cli_test PRIVATE THRUVEX_SLOW_LOOKUP="$<TARGET_FILE:thruvex_slow_lookup>")
add_dependencies(frame_cli_test thruvex_slow_lookup)
