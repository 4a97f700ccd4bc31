#pragma once

#include <QString>

// The display's version: the project's (CMake's project version) and the git description of the
// sources it was built from ("81e3d92", "v0.1.0-3-g81e3d92-dirty"; empty outside a git checkout).
const char *displayVersion();
const char *gitDescription();
// "queue-display 0.1.0 (git 81e3d92)", as --version prints it and the first log line carries it.
QString versionLine();
