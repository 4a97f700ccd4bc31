# Writes the display's version source: the project's version and the git description of the
# sources (`git describe --tags --always --dirty`; empty outside a git checkout). Run at every
# build; the file is rewritten only when its text changes, so nothing is rebuilt for nothing.
# Arguments: -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=...
set(description "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --always --dirty
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE description
                  ERROR_QUIET
                  RESULT_VARIABLE result
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    set(description "")
  endif()
endif()
set(text "// Written by cmake/version.cmake at build time.
#include \"platform/version.h\"

const char *displayVersion()
{
    return \"${VERSION}\";
}

const char *gitDescription()
{
    return \"${description}\";
}
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
