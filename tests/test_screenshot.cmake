# The screenshot is taken of a real window on the X server that scripts/test starts (xvfb-run).
set_tests_properties(test_screenshot PROPERTIES TIMEOUT 180
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_MEDIA_BACKEND=gstreamer;QD_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")

# The row separators again with the scene drawn by Qt Quick's software renderer.
add_test(NAME test_screenshot_software_scene COMMAND test_screenshot rowSeparatorsAtEverySize)
set_tests_properties(test_screenshot_software_scene PROPERTIES TIMEOUT 180
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_MEDIA_BACKEND=gstreamer;QD_TEST_SCENE_RENDERER=software;QD_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")
qd_own_cache_folder(test_screenshot_software_scene)
