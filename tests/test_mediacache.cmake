# The cache tests keep real H.264 clips (qd_test_clips): two different videos of the same size
# class, for a video that changes on the server. name size fps seconds pattern (a few hundred kB each)
qd_test_clips(test_mediacache_media "cache-a 640x360 30 4 testsrc2" "cache-b 640x360 30 3 mandelbrot")
add_dependencies(test_mediacache test_mediacache_media)
set_tests_properties(test_mediacache PROPERTIES TIMEOUT 300)
