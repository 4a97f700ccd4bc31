# The built display and demo server, started as processes of their own, with a 720p clip.
qd_test_clips(test_memory_media "memory-720p 1280x720 30 4 testsrc2 sine")
add_dependencies(${test_name} queue-display queue-display-demo-server test_memory_media)
set_tests_properties(${test_name} PROPERTIES TIMEOUT 120)
