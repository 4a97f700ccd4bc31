# The Debian package: `cpack -G DEB` in a Release build (scripts/make-package does both) gives
# queue-display_<version>_<arch>.deb with the stripped display, the demo server, the sample
# configuration, the systemd user unit and the session autostart entry, installed below /usr.
# The shared libraries it links are declared by dpkg-shlibdeps; what it loads at run time (the QML
# modules, the GStreamer plugins, the espeak-ng voices) is declared here.
set(QD_PACKAGE_MAINTAINER "queue-display developers <queue-display@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME queue-display)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Waiting-room display of a clinic's queue")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Shows the called tokens with their rooms beside the branch name and a looping advertisement "
    "video, and announces due tokens by speech in English and Arabic. All data comes from the "
    "clinic's web server. Includes a demo server to try it without one.")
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
include(CPack)
