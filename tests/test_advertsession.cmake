# A real H.264 clip for the copy prepared for the screen (the real maker); the player is a fake.
qd_test_clips(test_advertsession_media "session-a 320x180 30 2 testsrc2")
add_dependencies(test_advertsession test_advertsession_media)
