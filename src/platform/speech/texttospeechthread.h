#pragma once

#include <QList>
#include <QLocale>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <optional>

class QTextToSpeech;
class QThread;

// What a Qt TextToSpeech backend told about itself once it was made.
struct TextToSpeechFacts
{
    QString engine;        // the plugin in use ("sapi", ...)
    QString error;         // not empty: the backend failed at its start
    QLocale defaultLocale; // the locale it started with (its default voice)
    QList<QLocale> locales;
    QStringList voices; // the voices of the default locale
};

// One utterance for the backend: the locale to speak it in and Qt's values of the settings.
struct TextToSpeechRequest
{
    quint64 id = 0;
    QString text;
    QLocale locale;
    double volume = 1.0, pitch = 0.0, rate = 0.0;
};

// The QTextToSpeech of the process, made and used only on a thread of its own: a backend that
// hangs in its start (Qt 6.4.2's SAPI plugin on a system without working voices loops for ever)
// holds that thread, never the UI thread. Its answers come as signals, queued to the receiver.
class TextToSpeechWorker : public QObject
{
    Q_OBJECT
public:
    // Run on the worker's thread. make() returns what made() then tells.
    TextToSpeechFacts make(const QString &engineName);
    void say(const TextToSpeechRequest &request);
    void stop();

signals:
    void made(const TextToSpeechFacts &facts);
    // Before the backend is asked to say request id: the voice it will speak with.
    void voiceChosen(quint64 id, const QString &voiceName);
    // The backend's state (QTextToSpeech::State) and, in Error, its error text.
    void stateChanged(int state, const QString &error);

private:
    QTextToSpeech *m_tts = nullptr; // a child of this worker
};

// The thread and its worker. Making starts at once; the owner learns of its end by the worker's
// made() signal. When the last owner lets go, the thread is ended and joined, unless the backend
// never came back from its start: then thread and worker are left to the end of the process
// (a thread cannot be stopped from outside safely), with the worker's signals disconnected.
class TextToSpeechThread
{
public:
    explicit TextToSpeechThread(const QString &engineName);
    ~TextToSpeechThread();
    TextToSpeechThread(const TextToSpeechThread &) = delete;
    TextToSpeechThread &operator=(const TextToSpeechThread &) = delete;

    TextToSpeechWorker *worker() const { return m_worker; }
    // Whether the backend has come back from its start (read from any thread).
    bool hasReturned() const { return m_shared->returned.load(); }
    // The facts once the backend has been made (before the worker's made() is emitted), else
    // nothing. Connect to made() first, then read this: one of the two tells.
    std::optional<TextToSpeechFacts> facts() const;
    void say(const TextToSpeechRequest &request);
    void stop();
    // The backend is not waited for any more: its thread runs at the lowest priority from now on
    // (a backend stuck in its start may spin there: Qt 6.4.2's SAPI plugin on Wine uses a core).
    void giveUp();

private:
    QThread *m_thread = nullptr;
    TextToSpeechWorker *m_worker = nullptr;
    struct Shared
    {
        std::atomic<bool> returned{false};
        mutable QMutex mutex;
        std::optional<TextToSpeechFacts> facts;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};
