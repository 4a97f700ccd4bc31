# Clips whose frames show their own number (make-test-video framebits), played by the native video
# window and read back from the X screen (xvfb-run); not on the offscreen platform.
qd_test_clips(test_videoframes_media
  "frames 320x180 30 2 framebits"
  "frames-sound 320x180 30 2 framebits sine"
  "frames-four-three 1440x1080 30 4 framebits sine"
  "frames-wide 1920x1080 30 4 framebits sine"
  "frames-long-sound 320x180 30 4 framebits sine")
add_dependencies(test_videoframes test_videoframes_media)
# Alone: it reads the screen every half millisecond and holds every frame to its time, which a
# machine shared with other tests (two cores) does not always give the display.
set_tests_properties(test_videoframes PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_MEDIA_BACKEND=gstreamer;QD_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")
