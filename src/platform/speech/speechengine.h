#pragma once

#include <QCoroTask>
#include <QString>

// The display's speech engine. Every request is answered once, asynchronously (never before the
// caller's co_await has suspended). speak() is answered when its utterance has ended while
// wait-for-completion is on, and as soon as it has been queued while it is off.
//
// The display's own units: volume 0..1; pitch a factor (1.0 normal, 0.8 a little lower);
// rate 0..1 with 0.5 normal. Each backend maps them onto its own scale and clamps.
//
// The engine never cuts an utterance off: a speak request made while another one is being spoken
// waits its turn, with the settings in force when it was made. Failures are thrown from the task.
class SpeechEngine
{
public:
    virtual ~SpeechEngine() = default;

    virtual QCoro::Task<> setVolume(double volume) = 0;
    virtual QCoro::Task<> setPitch(double pitch) = 0;
    virtual QCoro::Task<> setRate(double rate) = 0;
    virtual QCoro::Task<> awaitSpeakCompletion(bool on) = 0;
    virtual QCoro::Task<> setLanguage(QString languageTag) = 0;
    virtual QCoro::Task<> speak(QString text) = 0;
};
