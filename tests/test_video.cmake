# The video tests play real H.264 clips (qd_test_clips) from the local test server; the picture is
# drawn only on a real X server (xvfb-run), not offscreen. name size fps seconds pattern [sound]
qd_test_clips(test_video_media
  "short 320x180 30 1.5 smptebars"
  "long 320x180 30 12 smptebars"
  "two 320x180 30 2 testsrc"
  "sound 320x180 30 2 testsrc sine"
  "solid 320x180 30 4 color=c=0x20C040"
  "green 320x180 30 1 color=c=0x20C040"
  "green-sound 320x180 30 2 color=c=0x20C040 sine"
  "blue 320x180 30 1 color=c=0x2050E0"
  "wide 640x360 30 2 testsrc2"
  "four-three 480x360 30 2 testsrc2")
add_dependencies(test_video test_video_media)

set_tests_properties(test_video PROPERTIES TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_MEDIA_BACKEND=gstreamer;QD_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")

# The screen tests of the native window again with the scene drawn by Qt Quick's software
# renderer, the display's choice where the only OpenGL is a software one.
add_test(NAME test_video_software_scene COMMAND test_video
  thePictureIsCentredInABlackSurround aSolidClipShowsOnlyInsideTheAreaAndFollowsIt
  aShortClipKeepsChangingAcrossItsLoops anUnopenedVideoLeavesThePanelBackground
  aBrokenVideoLeavesTheScreenWorking)
set_tests_properties(test_video_software_scene PROPERTIES TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;QT_MEDIA_BACKEND=gstreamer;QD_TEST_SCENE_RENDERER=software;QD_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output")
qd_own_cache_folder(test_video_software_scene)
