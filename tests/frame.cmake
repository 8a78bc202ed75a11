# Tests of the benchmark frame: pure parts, clock, control message routines,
# the command line end to end and the servers' listening.
thruvex_test(frame_units_test frame_units_test.cpp TIMEOUT 30)
thruvex_test(frame_alarm_test frame_alarm_test.cpp TIMEOUT 30)
thruvex_test(frame_io_test frame_io_test.cpp TIMEOUT 30)
thruvex_test(frame_cli_test frame_cli_test.cpp TIMEOUT 90)
thruvex_test(frame_server_test frame_server_test.cpp TIMEOUT 90)
thruvex_test(notes_units_test notes_units_test.cpp TIMEOUT 30)
