# The cycle speaks through espeak-ng at the real length of each utterance: two passes for each of
# four messages and three passes after an outage, about two and a half minutes in all.
set_tests_properties(${test_name} PROPERTIES TIMEOUT 420)
