# The panel with its copy of the video: the clips of the video tests, in a real window under the
# X server that scripts/test starts (xvfb-run); several minutes of looping in all.
add_dependencies(test_videocache test_video_media)
set_tests_properties(test_videocache PROPERTIES TIMEOUT 600
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_MEDIA_BACKEND=gstreamer;QD_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")
