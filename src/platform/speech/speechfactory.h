#pragma once

#include "platform/config.h"

#include <QString>
#include <memory>

class SpeechEngine;

// The speech engine named by the configuration ("espeak" or "qt"), or the default of the
// operating system: espeak-ng on Linux, Qt TextToSpeech on Windows and macOS. An unknown name is
// written to the diagnostic log and the default is used.
std::unique_ptr<SpeechEngine> makeSpeechEngine(const DisplayConfig &config);

// Starts the set-up of the engine makeSpeechEngine(config) will make, where it has one that can
// run ahead on a thread of its own (espeak-ng's data and voices), so that making the engine does
// not hold the UI thread. Nothing for the others.
void prepareSpeechEngine(const DisplayConfig &config);

// "espeak" on Linux (when built with espeak-ng), else "qt".
QString defaultSpeechEngineName();
