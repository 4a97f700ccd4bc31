# Writes the package's compressed documents at build time: changelog.Debian.gz from the changelog
# (its entries signed by the package's maintainer; a build of another version than the latest
# entry's gets an entry of its own on top) and each man page given, as gzip -9n makes them (no name
# or time stamp inside, so the same sources give the same bytes).
# A man page whose name ends in .in is a template: its line @QD_MAN_SETTINGS@ becomes the text of
# MAN_SETTINGS, and the page is also written uncompressed (for a look, or a check).
# Arguments: -DCHANGELOG=... -DVERSION=<debian version> -DMAINTAINER=... -DGIT=<description>
#            -DMAN_PAGES=<a;b> -DMAN_SETTINGS=<file> -DOUTPUT_DIR=... -DGZIP=...
file(READ "${CHANGELOG}" text)
string(REPLACE "@QD_PACKAGE_MAINTAINER@" "${MAINTAINER}" text "${text}")
string(REGEX MATCH "^queue-display \\(([^)]+)\\)" top "${text}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  string(TIMESTAMP now "%a, %d %b %Y %H:%M:%S +0000" UTC)
  if(GIT)
    set(from " from git ${GIT}")
  else()
    set(from "")
  endif()
  set(text "queue-display (${VERSION}) unstable; urgency=medium\n\n  * A build of version ${VERSION}${from}.\n\n -- ${MAINTAINER}  ${now}\n\n${text}")
endif()
file(WRITE "${OUTPUT_DIR}/changelog.Debian" "${text}")
execute_process(COMMAND "${GZIP}" -9nf "${OUTPUT_DIR}/changelog.Debian" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on the changelog")
endif()
foreach(page IN LISTS MAN_PAGES)
  get_filename_component(name "${page}" NAME)
  if(name MATCHES "\\.in$")
    string(REGEX REPLACE "\\.in$" "" name "${name}")
    file(READ "${page}" template)
    file(READ "${MAN_SETTINGS}" settings_text)
    string(REPLACE "@QD_MAN_SETTINGS@\n" "${settings_text}" template "${template}")
    file(WRITE "${OUTPUT_DIR}/${name}" "${template}")
    set(page "${OUTPUT_DIR}/${name}")
  endif()
  execute_process(COMMAND "${GZIP}" -9nc "${page}" OUTPUT_FILE "${OUTPUT_DIR}/${name}.gz" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
