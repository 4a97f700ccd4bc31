# The cache tests keep real H.264 clips, made here by ffmpeg at build time (never committed): two
# different videos of the same size class, for a video that changes on the server.
set(QD_CACHE_MEDIA_DIR "${CMAKE_BINARY_DIR}/test-media")
set(_qd_cache_clip_files)
# name size fps seconds pattern (a few hundred kB each)
foreach(_qd_cache_clip "cache-a 640x360 30 4 testsrc2" "cache-b 640x360 30 3 mandelbrot")
  separate_arguments(_qd_cache_clip_args UNIX_COMMAND "${_qd_cache_clip}")
  list(GET _qd_cache_clip_args 0 _qd_cache_clip_name)
  list(SUBLIST _qd_cache_clip_args 1 -1 _qd_cache_clip_params)
  set(_qd_cache_clip_file "${QD_CACHE_MEDIA_DIR}/${_qd_cache_clip_name}.mp4")
  add_custom_command(OUTPUT "${_qd_cache_clip_file}"
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/make-test-video" "${_qd_cache_clip_file}" ${_qd_cache_clip_params}
    DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make-test-video"
    COMMENT "Making the test video ${_qd_cache_clip_name}.mp4"
    VERBATIM)
  list(APPEND _qd_cache_clip_files "${_qd_cache_clip_file}")
endforeach()
add_custom_target(test_mediacache_media DEPENDS ${_qd_cache_clip_files})
add_dependencies(test_mediacache test_mediacache_media)
target_compile_definitions(test_mediacache PRIVATE QD_CACHE_MEDIA_DIR="${QD_CACHE_MEDIA_DIR}")
set_tests_properties(test_mediacache PROPERTIES TIMEOUT 300)
