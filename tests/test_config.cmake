# The table of settings is checked against the sample config and the docs of the source tree.
target_compile_definitions(${test_name} PRIVATE QD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
