#pragma once

#include "platform/config.h"

#include <memory>

class SpeechEngine;

// The speech engine named by the configuration ("espeak" or "qt"), or the default of the
// operating system: espeak-ng on Linux, Qt TextToSpeech on Windows and macOS.
std::unique_ptr<SpeechEngine> makeSpeechEngine(const DisplayConfig &config);
