#pragma once

#include "platform/speech/pcmplayer.h"
#include "platform/speech/queuedspeechengine.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <memory>

class EspeakService;

// The speech engine on Linux: libespeak-ng synthesizes on one worker thread shared by the whole
// process (espeak-ng is not thread-safe), and the samples play through PcmPlayer (silently, with
// their real duration, where there is no audio output).
//
// Units: volume 0..1 -> espeak volume 0..100; pitch factor (1.0 normal) -> espeak pitch 0..100
// around 50; rate 0..1 (0.5 normal) -> 80..175..350 words per minute. Values are clamped.
class EspeakEngine final : public QueuedSpeechEngine
{
    Q_OBJECT
public:
    struct Voice
    {
        QString name;                         // e.g. "English (Great Britain)"
        QString identifier;                   // e.g. "gmw/en"
        QList<QPair<int, QString>> languages; // (priority, language), a lower number is preferred
    };

    explicit EspeakEngine(PcmPlayer::Output output = PcmPlayer::Output::Automatic, QObject *parent = nullptr);
    ~EspeakEngine() override;

    int sampleRate() const;
    bool isSilentOutput() const;
    QList<Voice> voices() const;
    // The voice for a language tag such as "en-IN" or "ar-kw": one for exactly that language and
    // region, else one for the language, else the default voice.
    QString voiceFor(const QString &languageTag) const;
    QString defaultVoiceName() const;
    // The voice of the utterance spoken last (empty before the first).
    QString lastVoiceName() const { return m_lastVoiceName; }

    // A debugging aid: writes text as spoken with the current settings and the voice for
    // languageTag (that very voice, whatever the script of the text), after the call chime when chime
    // is set, to a 16-bit mono WAV file. Answers with the sample count; does not touch the line of
    // utterances (it waits its turn on the synthesis thread only).
    QCoro::Task<qint64> synthesizeToWav(QString text, QString languageTag, QString path, bool chime = false);

    static const Voice *chooseVoice(const QList<Voice> &voices, const QString &languageTag);
    // Starts espeak-ng's one set-up of the process (its data files and voice list) on a thread of
    // its own, so that the first engine made finds it done instead of doing it on the caller's
    // thread. Once; later calls and engines made meanwhile wait for that set-up.
    static void setUpInBackground();
    static int espeakVolume(double volume);
    static int espeakPitch(double pitch);
    static int espeakRate(double rate);

    VoiceChoice voiceChoice(const QString &languageTag) const override;
    QString engineName() const override { return QStringLiteral("espeak-ng"); }
    bool hasAudioOutput() const override { return !isSilentOutput(); }

protected:
    void beginUtterance(UtteranceRecord &utterance) override;
    // The time limit is kept on the synthesized audio: the speech ends with the last word that
    // ends within it.
    bool cutsByAudio() const override { return true; }
    // A call's chime comes before its words, in the same audio.
    double chimeSeconds() const override;
    double estimatedCharactersPerSecond(double rate) const override;

private:
    // A language tag as the voices name theirs: lower case, "-" between its parts.
    static QString normalizedTag(const QString &tag);
    void onChunk(quint64 job, const QByteArray &pcm);
    void onSynthesized(quint64 job, qint64 samples, const QString &error, qint64 cutCharacters);
    void onDrained();

    std::shared_ptr<EspeakService> m_service;
    PcmPlayer *m_player = nullptr;
    quint64 m_currentJob = 0;
    bool m_synthesizing = false; // m_currentJob is still on the synthesis thread
    QString m_lastVoiceName;
};
