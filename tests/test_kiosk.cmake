# The window and the service notifications are checked on the built display, started as a process
# of its own under an X server that the test starts.
add_dependencies(${test_name} queue-display)
set_tests_properties(${test_name} PROPERTIES TIMEOUT 240)
