/*
 * Runs a QTextToSpeech on its own thread and passes requests to it as queued calls. The
 * constructor posts make() before any say() or stop() can be posted, and the worker's event loop
 * takes them in that order, so a request made early waits until the backend exists. The facts
 * travel back two ways, stored under a mutex and sent with made().
 */
#include "platform/speech/texttospeechthread.h"

#include <QTextToSpeech>
#include <QThread>
#include <QVoice>

TextToSpeechFacts TextToSpeechWorker::make(const QString &engineName)
{
    m_tts = engineName.isEmpty() ? new QTextToSpeech(this) : new QTextToSpeech(engineName, this);
    TextToSpeechFacts facts;
    facts.engine = m_tts->engine();
    if (m_tts->state() == QTextToSpeech::Error) {
        facts.error = m_tts->errorString();
    } else {
        facts.defaultLocale = m_tts->locale();
        facts.locales = m_tts->availableLocales();
        const QList<QVoice> voices = m_tts->availableVoices();
        for (const QVoice &voice : voices)
            facts.voices.append(voice.name());
    }
    // Connected after the facts are read: an error already present by then is told by facts.error,
    // and later ones by stateChanged.
    connect(m_tts, &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State state) {
        emit stateChanged(int(state), state == QTextToSpeech::Error ? m_tts->errorString() : QString());
    });
    return facts;
}

void TextToSpeechWorker::say(const TextToSpeechRequest &request)
{
    if (!m_tts)
        return;
    if (m_tts->locale() != request.locale)
        m_tts->setLocale(request.locale);
    // Read after the locale is set, since a change of locale can change the voice.
    emit voiceChosen(request.id, m_tts->voice().name());
    m_tts->setVolume(request.volume);
    m_tts->setPitch(request.pitch);
    m_tts->setRate(request.rate);
    m_tts->say(request.text);
}

void TextToSpeechWorker::stop()
{
    if (m_tts)
        m_tts->stop(QTextToSpeech::BoundaryHint::Word);
}

TextToSpeechThread::TextToSpeechThread(const QString &engineName)
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("speech"));
    m_worker = new TextToSpeechWorker;
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
    // The lambda holds its own reference to the shared block, so make() can still store its result
    // if the owner is destroyed meanwhile.
    QMetaObject::invokeMethod(
        m_worker,
        [worker = m_worker, engineName, shared = m_shared] {
            TextToSpeechFacts facts = worker->make(engineName);
            {
                QMutexLocker lock(&shared->mutex);
                shared->facts = facts;
            }
            // Set after the facts are stored, so whoever sees hasReturned() true also finds
            // facts().
            shared->returned.store(true);
            emit worker->made(facts);
        },
        Qt::QueuedConnection);
}

TextToSpeechThread::~TextToSpeechThread()
{
    QObject::disconnect(m_worker, nullptr, nullptr, nullptr);
    m_thread->quit();
    // hasReturned() is tested first, so that a backend stuck in its start does not cost the five
    // seconds' wait.
    if (hasReturned() && m_thread->wait(5000)) {
        delete m_thread; // the worker (and its QTextToSpeech) went with the thread's end
        return;
    }
    // Still inside the backend: thread and worker stay until the process ends (the thread ends
    // its loop by itself should the backend ever come back).
}

std::optional<TextToSpeechFacts> TextToSpeechThread::facts() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->facts;
}

void TextToSpeechThread::say(const TextToSpeechRequest &request)
{
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, request] { worker->say(request); }, Qt::QueuedConnection);
}

void TextToSpeechThread::stop()
{
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->stop(); }, Qt::QueuedConnection);
}

void TextToSpeechThread::giveUp()
{
    if (!hasReturned())
        m_thread->setPriority(QThread::IdlePriority);
}
