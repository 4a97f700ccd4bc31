#include "platform/speech/queuedspeechengine.h"

#include "platform/diaglog.h"
#include "platform/speech/speechtext.h"

#include <QTimer>
#include <qcorosignal.h>
#include <qcorotimer.h>
#include <stdexcept>

void SpeechCompletion::finishLater(std::string error)
{
    if (m_finishing)
        return;
    m_finishing = true;
    m_error = std::move(error);
    QTimer::singleShot(0, this, [this] {
        m_done = true;
        emit finished();
    });
}

namespace speech {

QCoro::Task<> answerOnNextTurn(QString reason)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!reason.isEmpty())
        throw std::runtime_error(reason.toStdString());
}

QCoro::Task<> awaitCompletion(std::shared_ptr<SpeechCompletion> completion)
{
    if (!completion->isDone())
        co_await qCoro(completion.get(), &SpeechCompletion::finished);
    if (!completion->error().empty())
        throw std::runtime_error(completion->error());
}

} // namespace speech

namespace {

QString quoted(const QString &text)
{
    constexpr int shown = 60;
    return QLatin1Char('"') + (text.size() > shown ? text.left(shown) + QStringLiteral("...") : text) +
           QLatin1Char('"');
}

} // namespace

using speech::answerOnNextTurn;
using speech::awaitCompletion;

QueuedSpeechEngine::QueuedSpeechEngine(QObject *parent) : QObject(parent) {}

QueuedSpeechEngine::~QueuedSpeechEngine()
{
    abandonAll(QStringLiteral("the speech engine was shut down"));
}

QCoro::Task<> QueuedSpeechEngine::setVolume(double volume)
{
    m_settings.volume = volume;
    return answerOnNextTurn(m_unavailable);
}

QCoro::Task<> QueuedSpeechEngine::setPitch(double pitch)
{
    m_settings.pitch = pitch;
    return answerOnNextTurn(m_unavailable);
}

QCoro::Task<> QueuedSpeechEngine::setRate(double rate)
{
    m_settings.rate = rate;
    return answerOnNextTurn(m_unavailable);
}

QCoro::Task<> QueuedSpeechEngine::awaitSpeakCompletion(bool on)
{
    m_settings.waitForCompletion = on;
    return answerOnNextTurn(m_unavailable);
}

QCoro::Task<> QueuedSpeechEngine::setLanguage(QString languageTag)
{
    m_settings.languageTag = std::move(languageTag);
    return answerOnNextTurn(m_unavailable);
}

QCoro::Task<> QueuedSpeechEngine::speak(QString text)
{
    if (!m_unavailable.isEmpty())
        return answerOnNextTurn(m_unavailable);

    Pending pending{std::make_shared<UtteranceRecord>(), std::make_shared<SpeechCompletion>()};
    UtteranceRecord &record = *pending.record;
    record.requested.start();
    record.id = ++m_nextId;
    record.settings = m_settings;
    record.text = speechtext::cutAtWordBoundary(text);
    if (record.text.size() < text.size())
        qCWarning(lcSpeech).noquote()
            << QStringLiteral("speech: a text of %1 characters is cut to its first %2, at a word boundary:")
                   .arg(text.size())
                   .arg(record.text.size())
            << quoted(record.text);
    record.languageTag = languageForText(record.text, record.settings.languageTag);

    if (int(m_queue.size()) >= m_maxPending) {
        qCWarning(lcSpeech).noquote()
            << QStringLiteral("speech: line full (%1 utterances waiting), dropped").arg(m_queue.size())
            << record.settings.languageTag << quoted(record.text);
        emit utteranceDropped(record);
        return answerOnNextTurn(QStringLiteral("speech line full: utterance dropped: ") + record.text);
    }

    const bool wait = record.settings.waitForCompletion;
    auto completion = pending.completion;
    m_queue.push_back(std::move(pending));
    scheduleNext();
    if (!wait)
        return answerOnNextTurn({});
    return awaitCompletion(std::move(completion));
}

QString QueuedSpeechEngine::languageForText(const QString &text, const QString &languageTag)
{
    const QChar::Script script = speechtext::dominantScript(text);
    const VoiceChoice asked = voiceChoice(languageTag);
    if (speechtext::languageReads(asked.language, script))
        return languageTag;
    const QString other = speechtext::languageOfScript(script);
    const VoiceChoice instead = other.isEmpty() ? VoiceChoice{} : voiceChoice(other);
    const bool found = !instead.name.isEmpty() && instead.name != asked.name &&
                       speechtext::languageReads(instead.language, script);
    const QString pair =
        asked.name + QStringLiteral(" -> ") + (found ? instead.name : speechtext::scriptName(script));
    if (!m_reportedVoicePairs.contains(pair)) {
        m_reportedVoicePairs.insert(pair);
        if (found)
            qCInfo(lcSpeech).noquote()
                << QStringLiteral(
                       "speech: text in %1 script, which the voice %2 for %3 cannot read, is spoken "
                       "by the voice %4 (%5)")
                       .arg(speechtext::scriptName(script), asked.name, languageTag, instead.name, other);
        else
            qCWarning(lcSpeech).noquote()
                << QStringLiteral("speech: text in %1 script, which the voice %2 for %3 cannot read, has no "
                                  "voice of its own here; %2 speaks it")
                       .arg(speechtext::scriptName(script), asked.name, languageTag);
    }
    return found ? other : languageTag;
}

UtteranceRecord *QueuedSpeechEngine::currentUtterance() const
{
    return m_current ? m_current->record.get() : nullptr;
}

void QueuedSpeechEngine::scheduleNext()
{
    if (m_nextScheduled || m_current || m_queue.empty())
        return;
    m_nextScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_nextScheduled = false;
        startNext();
    });
}

void QueuedSpeechEngine::startNext()
{
    if (m_current || m_queue.empty())
        return;
    m_current = std::make_unique<Pending>(std::move(m_queue.front()));
    m_queue.pop_front();
    m_currentStarted = false;
    beginUtterance(*m_current->record);
}

void QueuedSpeechEngine::markUtteranceStarted()
{
    if (!m_current || m_currentStarted)
        return;
    m_currentStarted = true;
    UtteranceRecord &record = *m_current->record;
    record.startDelayNs = record.requested.nsecsElapsed();
    emit utteranceStarted(record);
}

void QueuedSpeechEngine::finishUtterance(const QString &error)
{
    if (!m_current)
        return;
    std::unique_ptr<Pending> done = std::move(m_current);
    if (error.isEmpty()) {
        emit utteranceEnded(*done->record);
        done->completion->finishLater();
    } else {
        qCWarning(lcSpeech).noquote() << "speech: utterance failed:" << error << quoted(done->record->text);
        emit utteranceFailed(*done->record, error);
        done->completion->finishLater(error.toStdString());
    }
    scheduleNext();
}

void QueuedSpeechEngine::setUnavailable(const QString &reason)
{
    m_unavailable = reason;
    qCWarning(lcSpeech).noquote() << "speech:" << reason;
}

void QueuedSpeechEngine::abandonAll(const QString &reason)
{
    const std::string why = reason.toStdString();
    if (m_current) {
        m_current->completion->finishLater(why);
        m_current.reset();
    }
    for (Pending &pending : m_queue)
        pending.completion->finishLater(why);
    m_queue.clear();
}
