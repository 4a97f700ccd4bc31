# The video tests play real H.264 clips, made here by ffmpeg at build time (never committed), from
# the local test server; the picture is drawn only on a real X server (xvfb-run), not offscreen.
set(QD_TEST_MEDIA_DIR "${CMAKE_BINARY_DIR}/test-media")
set(_qd_make_video "${CMAKE_SOURCE_DIR}/scripts/make-test-video")
# name size fps seconds pattern
set(_qd_clips
  "short 320x180 30 1.5 smptebars"
  "long 320x180 30 12 smptebars"
  "two 320x180 30 2 testsrc"
  "solid 320x180 30 4 color=c=0x20C040"
  "green 320x180 30 1 color=c=0x20C040"
  "blue 320x180 30 1 color=c=0x2050E0")
set(_qd_clip_files)
foreach(_qd_clip ${_qd_clips})
  separate_arguments(_qd_clip_args UNIX_COMMAND "${_qd_clip}")
  list(GET _qd_clip_args 0 _qd_clip_name)
  list(SUBLIST _qd_clip_args 1 -1 _qd_clip_params)
  set(_qd_clip_file "${QD_TEST_MEDIA_DIR}/${_qd_clip_name}.mp4")
  add_custom_command(OUTPUT "${_qd_clip_file}"
    COMMAND bash "${_qd_make_video}" "${_qd_clip_file}" ${_qd_clip_params}
    DEPENDS "${_qd_make_video}"
    COMMENT "Making the test video ${_qd_clip_name}.mp4"
    VERBATIM)
  list(APPEND _qd_clip_files "${_qd_clip_file}")
endforeach()
add_custom_target(test_video_media DEPENDS ${_qd_clip_files})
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
