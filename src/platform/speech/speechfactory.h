#pragma once

#include "platform/config.h"

#include <QString>
#include <memory>

class SpeechEngine;

// The speech engine named by the configuration ("espeak" or "qt"), or the default of the
// operating system: espeak-ng on Linux, Qt TextToSpeech on Windows and macOS. An unknown name is
// written to the diagnostic log and the default is used.
std::unique_ptr<SpeechEngine> makeSpeechEngine(const DisplayConfig &config);

// "espeak" on Linux (when built with espeak-ng), else "qt".
QString defaultSpeechEngineName();
