#pragma once

#include "screen/announcementoptions.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class Controller;
class SpeechEngine;

// The speech and highlight sequence of the screen's _speak: the five engine settings before every
// utterance, then the English or the Arabic steps, which speak the text and move the highlight of
// the announced entry in the model. It holds the screen's speech engine and its fixed voice
// settings; every speak() is a sequence of its own, and several may be in flight at once.
//
// The sequence reads the model afresh at each step, through the lookup it was given. An engine
// request answered with an error, or a setColor outside the flags, ends that sequence with the
// exception. When this object is taken down (with the screen) while a sequence waits for the
// engine, that sequence ends there, quietly (OwnerGuard).
class SpeechSequence : public QObject
{
    Q_OBJECT
public:
    // The shared model as it stands; nullptr when there is none to read.
    using ModelLookup = std::function<Controller *()>;

    explicit SpeechSequence(ModelLookup model, QObject *parent = nullptr);
    ~SpeechSequence() override;

    SpeechEngine *engine() const { return m_engine.get(); }
    void setEngine(std::unique_ptr<SpeechEngine> engine);
    double volume() const { return m_options.volume; }
    double pitch() const { return m_pitch; }
    const AnnouncementVoice &options() const { return m_options; }
    void setOptions(const AnnouncementVoice &options) { m_options = options; }

    // Speaks text with the English ("0") or the Arabic ("1") voice; any other language flag speaks
    // nothing. The kind "init" (the welcome) leaves the highlight alone on the English branch; for
    // any other kind the English entry's flag is set when its utterance starts on the engine (not
    // while it waits behind another), or, for one that gives way without being spoken, when its
    // answer comes, so that the flags move in the same order either way.
    // Runs without pause up to its first engine request and goes on as the engine answers.
    QCoro::Task<> speak(QString text, QString kind, qint64 index, QString languageFlag);

private:
    QCoro::Task<> steps(QString text, QString kind, qint64 index, QString languageFlag);
    // The five engine settings, one request at a time, each answer waited for.
    QCoro::Task<> applySettings(QString language);
    SpeechEngine &engineToUse() const;
    Controller &modelToUse() const;

    ModelLookup m_model;
    std::unique_ptr<SpeechEngine> m_engine;
    AnnouncementVoice m_options;
    const double m_pitch = 0.8;
};
