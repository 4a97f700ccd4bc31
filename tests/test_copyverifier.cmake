# The check of a new copy judges the clips of the cache and video tests.
add_dependencies(test_copyverifier test_mediacache_media test_video_media)
