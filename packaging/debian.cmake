# The Debian package: `cpack -G DEB` in a Release build (scripts/make-package does both) gives
# queue-display_<version>-<revision>_<arch>.deb with the stripped display, the demo server, the
# sample configuration, the systemd user unit and the session autostart entry, the alert rules and
# the Grafana dashboard, installed below /usr; the copyright, the changelog, the man pages and the
# lintian overrides where Debian keeps them.
# The shared libraries it links are declared by dpkg-shlibdeps; what it loads at run time (the QML
# modules, the GStreamer plugins, the espeak-ng voices) is declared here.
set(QD_PACKAGE_MAINTAINER "queue-display developers <queue-display@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME queue-display)
set(CPACK_PACKAGE_VERSION "${QD_DISPLAY_VERSION}")
# The package's own revision: the Debian version is <version>-<revision>, with a changelog entry in
# packaging/debian/changelog.
set(QD_PACKAGE_REVISION 1 CACHE STRING "The Debian revision of the package")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${QD_PACKAGE_REVISION}")
set(QD_DEBIAN_VERSION "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Waiting-room display of a clinic's queue")
# Lines of at most 80 columns, as Debian's tools show them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Shows the called tokens with their rooms beside the branch name and a\n"
    "looping advertisement video, and announces due tokens by speech in English\n"
    "and Arabic. All data comes from the clinic's web server.\n"
    "\n"
    "It runs unattended as a systemd user unit, restarts itself when a new\n"
    "version is installed, and answers a read-only status endpoint for\n"
    "Prometheus (alert rules and a Grafana dashboard included). A demo server\n"
    "lets it be tried without the clinic's.")
set(CPACK_PACKAGE_CONTACT "${QD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtmultimedia, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, gstreamer1.0-x, espeak-ng-data")
# x264enc (gst-plugins-ugly) encodes the copy of the advertisement prepared for the screen; without
# it the kept copy plays scaled at every frame.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-ugly")
# For speechEngine=qt (speech-dispatcher) only.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-speech-speechd-plugin")

# The documents Debian asks of a package: copyright, changelog.Debian.gz, a man page for each
# program, and the lintian overrides with their reasons.
find_program(QD_GZIP gzip REQUIRED)
# The display's man page is written from packaging/man/queue-display.1.in, its SETTINGS section
# from the settings table (by a small program of its own, run at build time).
add_executable(queue-display-man-settings packaging/man/settings-roff.cpp src/platform/settingstable.cpp)
target_include_directories(queue-display-man-settings PRIVATE "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(queue-display-man-settings PRIVATE Qt6::Core)
set(QD_MAN_PAGES
    "${PROJECT_SOURCE_DIR}/packaging/man/queue-display.1.in"
    "${PROJECT_SOURCE_DIR}/packaging/man/queue-display-demo-server.1")
set(QD_PACKAGE_DOCS "${CMAKE_BINARY_DIR}/package-docs")
file(MAKE_DIRECTORY "${QD_PACKAGE_DOCS}")
add_custom_command(
  OUTPUT "${QD_PACKAGE_DOCS}/changelog.Debian.gz" "${QD_PACKAGE_DOCS}/queue-display.1.gz"
         "${QD_PACKAGE_DOCS}/queue-display-demo-server.1.gz" "${QD_PACKAGE_DOCS}/queue-display.1"
  COMMAND queue-display-man-settings > "${QD_PACKAGE_DOCS}/settings.roff"
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${PROJECT_SOURCE_DIR}/packaging/debian/changelog
          -DVERSION=${QD_DEBIAN_VERSION} -DMAINTAINER=${QD_PACKAGE_MAINTAINER} -DGZIP=${QD_GZIP}
          "-DMAN_PAGES=${QD_MAN_PAGES}" -DMAN_SETTINGS=${QD_PACKAGE_DOCS}/settings.roff
          -DOUTPUT_DIR=${QD_PACKAGE_DOCS} -P ${PROJECT_SOURCE_DIR}/packaging/debian/make-docs.cmake
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/debian/changelog" "${PROJECT_SOURCE_DIR}/packaging/debian/make-docs.cmake"
          ${QD_MAN_PAGES} queue-display-man-settings
  COMMENT "The package's changelog and man pages"
  VERBATIM)
add_custom_target(queue_display_package_docs ALL
  DEPENDS "${QD_PACKAGE_DOCS}/changelog.Debian.gz" "${QD_PACKAGE_DOCS}/queue-display.1.gz")
include(GNUInstallDirs)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright" "${QD_PACKAGE_DOCS}/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${QD_PACKAGE_DOCS}/queue-display.1.gz" "${QD_PACKAGE_DOCS}/queue-display-demo-server.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME queue-display)

include(CPack)
