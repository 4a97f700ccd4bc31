# The screenshot is taken of a real window on the X server that scripts/test starts (xvfb-run).
set_tests_properties(test_screenshot PROPERTIES TIMEOUT 180
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_MEDIA_BACKEND=gstreamer;QD_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")
