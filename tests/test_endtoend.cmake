# The end-to-end run starts the built display and the built demo server as processes of their own:
# building the test builds both, and one pass over the two-item fixture takes about 40 s. The status
# endpoint's part (a server outage and its recovery, hostile clients for 35 s, a real Prometheus)
# brings the whole run to about two and a half minutes.
foreach(_qd_e2e_target queue-display queue-display-demo-server)
  if(TARGET ${_qd_e2e_target})
    add_dependencies(${test_name} ${_qd_e2e_target})
  endif()
endforeach()
set_tests_properties(${test_name} PROPERTIES TIMEOUT 600 LABELS "endtoend")
# The cache against the demo server keeps one of the video tests' clips.
add_dependencies(${test_name} test_video_media)
# The demo server's simulated queue is checked directly, with a clock chosen by the test.
target_sources(${test_name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/demo-server/simulation.cpp)
