/*
 * Keeps a line of speech requests and hands them one at a time to a backend that makes the sound.
 * speakCall() fixes a request's settings, language, cut and expected length, then queues or
 * refuses it. scheduleNext() passes the front one to beginUtterance() on a later turn of the event
 * loop, and the backend's finishUtterance() settles it and schedules the next. Each finished
 * utterance also feeds the measured speaking rates, which set the cuts and time estimates of later
 * requests. The state has no lock, so calls must come from the thread that runs the event loop.
 */
#include "platform/speech/queuedspeechengine.h"

#include "platform/diaglog.h"
#include "platform/speech/speechtext.h"

#include <QTimer>
#include <algorithm>
#include <cmath>
#include <qcorosignal.h>
#include <qcorotimer.h>
#include <stdexcept>

void SpeechCompletion::finishLater(std::string error)
{
    // The first outcome wins: a later call changes neither the error nor the time of the answer.
    // isDone() stays false until the timer fires.
    if (m_finishing)
        return;
    m_finishing = true;
    m_error = std::move(error);
    // With this as the timer's context, nothing fires if the completion is destroyed first. m_done
    // is set before the signal so that whoever looks from a slot sees it done.
    QTimer::singleShot(0, this, [this] {
        m_done = true;
        emit finished();
    });
}

namespace speech {

QCoro::Task<> answerOnNextTurn(QString reason)
{
    // reason is taken by value, so the coroutine still has it after the suspension.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!reason.isEmpty())
        throw std::runtime_error(reason.toStdString());
}

QCoro::Task<> awaitCompletion(std::shared_ptr<SpeechCompletion> completion)
{
    // finished() is emitted only once, so waiting for it after it has fired would never end.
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
    // This is a plain function that returns a task, so the value is stored before the caller
    // awaits anything. A speak request made right after it already uses the new value.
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
    return speakCall(std::move(text), {});
}

QCoro::Task<> QueuedSpeechEngine::speakCall(QString text, CallOptions options)
{
    // Refused before a record exists: no id is used, no count changes and no signal is emitted.
    if (!m_unavailable.isEmpty())
        return answerOnNextTurn(m_unavailable);

    Pending pending{std::make_shared<UtteranceRecord>(), std::make_shared<SpeechCompletion>(),
                    std::move(options.started)};
    UtteranceRecord &record = *pending.record;
    // From here on record.chime means that a chime will play, not merely that one was asked for.
    record.chime = options.chime && chimeSeconds() > 0;
    if (options.chime && !record.chime && !m_reportedNoChime) {
        m_reportedNoChime = true;
        qCInfo(lcSpeech).noquote() << QStringLiteral(
                                          "speech: %1 plays no call chime; calls are spoken without it")
                                          .arg(engineName());
    }
    record.requested.start();
    record.id = ++m_nextId;
    record.settings = m_settings;
    record.requestedLength = text.size();
    // The floor keeps a zero or negative limit from giving an empty time budget.
    const double maxSeconds = std::max(0.1, m_limits.maxUtteranceSeconds);
    // At most what the fastest speech says in the time; the backend that measures its audio finds
    // the last word within the time itself.
    record.text = speechtext::cutAtWordBoundary(text, speechtext::charactersWithin(maxSeconds));
    // The language comes before the rate, because rates are measured per language and the one
    // spoken may differ from the one set.
    record.languageTag = languageForText(record.text, record.settings.languageTag);
    const double perSecond = charactersPerSecond(record.languageTag, record.settings.rate);
    if (!cutsByAudio()) {
        // With a limit of 20 s and 15 characters a second, the text is cut to at most 300
        // characters. At least one is allowed even when the product rounds down to 0.
        record.text = speechtext::cutAtWordBoundary(
            record.text, std::max<qsizetype>(1, qsizetype(maxSeconds * perSecond)));
        reportCut(record);
    }
    // 150 characters at 15 a second are expected to take 10 s. The minimum matters for backends
    // that cut on their audio, whose text may still be too long here.
    record.expectedSeconds = std::min(maxSeconds, double(record.text.size()) / perSecond);
    // The chime is part of the call's time on the line.
    if (record.chime)
        record.expectedSeconds += chimeSeconds();

    // The new request is not in the queue yet, so it cannot be chosen to give way, however long it
    // is. The first pass frees time; the second, run only when the line is full, frees a place.
    makeRoom(false);
    if (int(m_queue.size()) >= m_maxPending)
        makeRoom(true);
    if (int(m_queue.size()) >= m_maxPending) {
        qCWarning(lcSpeech).noquote()
            << QStringLiteral("speech: line full (%1 utterances waiting), dropped").arg(m_queue.size())
            << record.settings.languageTag << quoted(record.text);
        ++m_counts.dropped;
        emit utteranceDropped(record);
        return answerOnNextTurn(QStringLiteral("speech line full: utterance dropped: ") + record.text);
    }

    // Both are read before pending is moved from. The record reference stays valid, since the move
    // only hands over the pointer to it.
    const bool wait = record.settings.waitForCompletion;
    auto completion = pending.completion;
    m_queue.push_back(std::move(pending));
    scheduleNext();
    // A caller that does not wait hears only that the request was queued; a later failure reaches
    // it through utteranceFailed() alone.
    if (!wait)
        return answerOnNextTurn({});
    return awaitCompletion(std::move(completion));
}

double QueuedSpeechEngine::secondsAhead() const
{
    double ahead = 0;
    if (m_current) {
        const UtteranceRecord &current = *m_current->record;
        // An utterance that overruns its estimate counts as 0, not as negative time. With 6 s
        // expected, 2 s spoken and 5 s waiting, the result is 9.
        ahead += std::max(0.0, current.expectedSeconds - current.secondsSpoken());
    }
    for (const Pending &pending : m_queue)
        ahead += pending.record->expectedSeconds;
    return ahead;
}

void QueuedSpeechEngine::makeRoom(bool full)
{
    double ahead = secondsAhead();
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        const bool needed = full ? int(m_queue.size()) >= m_maxPending : ahead > m_limits.maxUtteranceSeconds;
        if (!needed)
            return;
        // Short utterances are stepped over, so a long message behind them can still be reached.
        if (it->record->expectedSeconds > m_limits.longUtteranceSeconds) {
            const double before = ahead;
            ahead -= it->record->expectedSeconds;
            // Taken out before the erase, because giveWay() still needs the record and the
            // completion.
            Pending gone = std::move(*it);
            it = m_queue.erase(it);
            giveWay(gone, before);
            if (full)
                return;
        } else {
            ++it;
        }
    }
}

void QueuedSpeechEngine::giveWay(Pending &pending, double ahead)
{
    UtteranceRecord &record = *pending.record;
    // Set before the signal, so that a slot can tell this from a drop off a full line.
    record.gaveWay = true;
    ++m_counts.gaveWay;
    qCInfo(lcSpeech).noquote()
        << QStringLiteral("speech: a long message (%1 s) gives way to the speech after it, which would "
                          "wait %2 s; it is not spoken:")
               .arg(record.expectedSeconds, 0, 'f', 1)
               .arg(ahead, 0, 'f', 1)
        << record.settings.languageTag << quoted(record.text);
    emit utteranceDropped(record);
    // Answered as ended: the sequence that asked for it goes on, and its highlight moves on.
    pending.completion->finishLater();
}

QString QueuedSpeechEngine::rateKey(const QString &languageTag, double rate)
{
    // Rate 0.5 for "en-IN" gives "en-in@50". Rates that round to the same hundredth share one
    // measurement.
    return languageTag.toLower() + QLatin1Char('@') + QString::number(std::lround(rate * 100));
}

double QueuedSpeechEngine::estimatedCharactersPerSecond(double rate) const
{
    // About 15 characters a second at the normal rate, twice as many at the fastest, half at the
    // slowest: on the quick side, so that the first cut of a voice is never too long.
    const double r = std::isfinite(rate) ? std::clamp(rate, 0.0, 1.0) : 0.5;
    // A rate of 0.75 gives 15 times the square root of 2, about 21. A rate that is not finite
    // counts as normal, since clamping would let NaN through.
    return 15.0 * std::pow(2.0, (r - 0.5) * 2.0);
}

double QueuedSpeechEngine::charactersPerSecond(const QString &languageTag, double rate) const
{
    const auto found = m_measuredRates.constFind(rateKey(languageTag, rate));
    const double perSecond =
        found != m_measuredRates.constEnd() ? *found : estimatedCharactersPerSecond(rate);
    // The lower bound keeps speakCall() from dividing by zero or by a tiny rate.
    return std::clamp(perSecond, 1.0, speechtext::fastestCharactersPerSecond);
}

void QueuedSpeechEngine::measureRate(const UtteranceRecord &utterance)
{
    // Long enough to tell the voice's pace from its start and its pauses.
    const double seconds =
        utterance.durationSeconds() > 0 ? utterance.durationSeconds() : utterance.secondsSpoken();
    // Short utterances leave the table as it is, so the estimate or the earlier measurement stays
    // in force.
    if (utterance.text.size() < 20 || seconds < 1.0)
        return;
    // Stopped at the limit, it had more to say than it did: its pace was slower than that.
    const double measured = double(utterance.text.size()) / seconds * (utterance.stoppedAtLimit ? 0.75 : 1.0);
    const QString key = rateKey(utterance.languageTag, utterance.settings.rate);
    const auto found = m_measuredRates.find(key);
    // The first measurement replaces the estimate outright; later ones count for half. 15 followed
    // by 11 gives 13.
    if (found == m_measuredRates.end())
        m_measuredRates.insert(key, measured);
    else
        *found = (*found + measured) / 2;
}

void QueuedSpeechEngine::cutCurrentText(qsizetype characters)
{
    if (!m_current)
        return;
    UtteranceRecord &record = *m_current->record;
    // requestedLength stays as it was, which is how reportCut() and finishUtterance() recognise a
    // cut. The argument counts code points, while text.size() counts UTF-16 units.
    record.text = speechtext::firstCharacters(record.text, characters);
}

void QueuedSpeechEngine::reportCut(const UtteranceRecord &utterance)
{
    if (utterance.text.size() >= utterance.requestedLength)
        return;
    const size_t key =
        qHash(utterance.text) ^ (qHash(utterance.languageTag) * 31u) ^ size_t(utterance.requestedLength);
    if (m_reportedCuts.contains(key))
        return;
    // Bounds the memory used; after the clear, a cut already logged may be logged once more.
    if (m_reportedCuts.size() >= 1024)
        m_reportedCuts.clear();
    m_reportedCuts.insert(key);
    qCWarning(lcSpeech).noquote()
        << QStringLiteral("speech: a text of %1 characters is cut to its first %2, at a word boundary, "
                          "to be spoken within %3 s:")
               .arg(utterance.requestedLength)
               .arg(utterance.text.size())
               .arg(m_limits.maxUtteranceSeconds)
        << utterance.languageTag << quoted(utterance.text);
}

QString QueuedSpeechEngine::languageForText(const QString &text, const QString &languageTag)
{
    const QChar::Script script = speechtext::dominantScript(text);
    const VoiceChoice asked = voiceChoice(languageTag);
    if (speechtext::languageReads(asked.language, script))
        return languageTag;
    const QString other = speechtext::languageOfScript(script);
    const VoiceChoice instead = other.isEmpty() ? VoiceChoice{} : voiceChoice(other);
    // voiceChoice() may fall back to some other voice, so a name alone proves nothing: the voice
    // must differ from the first and be able to read the script.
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
    // Starting on a later turn keeps beginUtterance() from running inside speakCall() or inside
    // the backend's own call to finishUtterance().
    QTimer::singleShot(0, this, [this] {
        m_nextScheduled = false;
        startNext();
    });
}

void QueuedSpeechEngine::startNext()
{
    // Checked again because abandonAll() may have emptied the queue since the timer was set.
    if (m_current || m_queue.empty())
        return;
    // m_current is set before beginUtterance(), so the backend can already use currentUtterance()
    // and the mark and finish calls from within it.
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
    // Includes the time spent waiting in line. From here on secondsSpoken() runs, and
    // secondsAhead() shrinks with it.
    record.startDelayNs = record.requested.nsecsElapsed();
    emit utteranceStarted(record);
    // A slot may have finished the utterance, hence the second check. The callback is moved to a
    // local so that it outlives m_current if it ends the utterance itself.
    if (m_current && m_current->started) {
        const std::function<void()> started = std::move(m_current->started);
        m_current->started = nullptr;
        started();
    }
}

void QueuedSpeechEngine::finishUtterance(const QString &error)
{
    if (!m_current)
        return;
    // Taken out first, so slots see the engine idle and a repeated call finds nothing to finish.
    std::unique_ptr<Pending> done = std::move(m_current);
    if (error.isEmpty()) {
        ++(done->record->silent ? m_counts.silent : m_counts.spoken);
        if (done->record->text.size() < done->record->requestedLength || done->record->stoppedAtLimit)
            ++m_counts.cut;
        // Only utterances that ended without an error teach the rate; a failed one may have
        // stopped anywhere in its text.
        measureRate(*done->record);
        emit utteranceEnded(*done->record);
        done->completion->finishLater();
    } else {
        qCWarning(lcSpeech).noquote() << "speech: utterance failed:" << error << quoted(done->record->text);
        ++m_counts.failed;
        emit utteranceFailed(*done->record, error);
        done->completion->finishLater(error.toStdString());
    }
    scheduleNext();
}

void QueuedSpeechEngine::setUnavailable(const QString &reason)
{
    // Only later requests are refused; those already queued stay in line.
    m_unavailable = reason;
    qCWarning(lcSpeech).noquote() << "speech:" << reason;
}

void QueuedSpeechEngine::abandonAll(const QString &reason)
{
    const std::string why = reason.toStdString();
    if (m_current) {
        // Waiting callers hold their own reference to the completion, so the error reaches them
        // after the queue is gone. No signal is emitted and no count changes.
        m_current->completion->finishLater(why);
        m_current.reset();
    }
    for (Pending &pending : m_queue)
        pending.completion->finishLater(why);
    m_queue.clear();
}
