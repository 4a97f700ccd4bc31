# The command line is checked on the built display, started as a process of its own.
add_dependencies(${test_name} queue-display)
