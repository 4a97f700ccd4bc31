#pragma once

#include <QCoroTask>
#include <QString>
#include <functional>

// How long the display's utterances may be, and which of them give way when the speech falls
// behind the calls.
struct SpeechLimits
{
    // The longest an utterance is spoken, in seconds of speech at the rate in force: a longer text
    // is cut at the last word that ends within it. It is also the longest a new utterance waits
    // behind long messages: beyond that, the waiting long messages give way to it.
    double maxUtteranceSeconds = 20.0;
    // An utterance longer than this is a long message. It is the announcement period: the cycle
    // asks for at most one utterance a period, so utterances no longer than that never pile up.
    double longUtteranceSeconds = 7.0;
};

// What a speak request of a call asks beside its text.
struct CallOptions
{
    // A short two-tone chime before the words, part of the same utterance (engines that make their
    // own audio; the others speak the words alone).
    bool chime = false;
    // Called once, on the engine's thread, when the utterance's first sound goes out; never for an
    // utterance that is not spoken (one that gives way, or fails before any sound).
    std::function<void()> started;
};

// The display's speech engine. Every request is answered once, asynchronously (never before the
// caller's co_await has suspended). speak() is answered when its utterance has ended while
// wait-for-completion is on, and as soon as it has been queued while it is off.
//
// The display's own units: volume 0..1; pitch a factor (1.0 normal, 0.8 a little lower);
// rate 0..1 with 0.5 normal. Each backend maps them onto its own scale and clamps.
//
// The engine never cuts an utterance off: a speak request made while another one is being spoken
// waits its turn, with the settings in force when it was made. Failures are thrown from the task.
// An engine that speaks one utterance after another keeps to limits (setLimits): no utterance
// longer than their time, and long messages that give way to the calls after them.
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
    // speak() for a call: the same request, with a chime and a word when its sound starts. An
    // engine that cannot tell when its sound starts calls started at the request.
    virtual QCoro::Task<> speakCall(QString text, CallOptions options)
    {
        if (options.started)
            options.started();
        return speak(std::move(text));
    }

    // The limits of the utterances from now on; an engine that has none ignores them.
    virtual void setLimits(const SpeechLimits &limits) { Q_UNUSED(limits) }
};
