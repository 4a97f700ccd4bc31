/*
 * Records speech requests and answers them from a coroutine, then builds fixtures that put this
 * engine behind a screen state or behind a bare speech sequence and cycle. The setters and both
 * speak calls end in request(), which numbers and stores the request, tells its observers, waits
 * on the event loop and then answers or throws. Speak requests also share one time line, so that
 * utterances queue up. SpeechTimeline hooks into the arrival of requests to merge them with the
 * console lines.
 */
#include "support/fakespeechengine.h"

#include "platform/trace.h"
#include "screen/hospitalDisplay.h"

#include <QTimer>
#include <algorithm>
#include <qcorosignal.h>
#include <qcorotimer.h>
#include <stdexcept>

FakeSpeechEngine::FakeSpeechEngine(QObject *parent) : QObject(parent)
{
    m_clock.start();
}

FakeSpeechEngine::~FakeSpeechEngine() = default;

QCoro::Task<> FakeSpeechEngine::setVolume(double volume)
{
    return request(QStringLiteral("setVolume"), trace::real(volume), answerDelay);
}

QCoro::Task<> FakeSpeechEngine::setPitch(double pitch)
{
    return request(QStringLiteral("setPitch"), trace::real(pitch), answerDelay);
}

QCoro::Task<> FakeSpeechEngine::setRate(double rate)
{
    return request(QStringLiteral("setRate"), trace::real(rate), answerDelay);
}

QCoro::Task<> FakeSpeechEngine::awaitSpeakCompletion(bool on)
{
    m_completionOn = on;
    return request(QStringLiteral("awaitSpeakCompletion"),
                   on ? QStringLiteral("true") : QStringLiteral("false"), answerDelay);
}

QCoro::Task<> FakeSpeechEngine::setLanguage(QString languageTag)
{
    return request(QStringLiteral("setLanguage"), languageTag, answerDelay);
}

QCoro::Task<> FakeSpeechEngine::speak(QString text)
{
    return speakCall(std::move(text), {});
}

QCoro::Task<> FakeSpeechEngine::speakCall(QString text, CallOptions options)
{
    // One utterance after the other: this one starts when the engine is free.
    const qint64 now = m_clock.elapsed();
    // With utteranceTime 100, a call at 0 ms occupies the engine until 100. A second at 30 ms
    // starts at 100 and ends at 200, so with completion on it is answered after 170 ms.
    const qint64 start = std::max(now, m_speakingUntilMs);
    m_speakingUntilMs = start + utteranceTime.count();
    const auto delay = m_completionOn ? std::chrono::milliseconds(m_speakingUntilMs - now) : answerDelay;
    const QString name = QStringLiteral("speak");
    // Only looks ahead to the number this request will get; request() does the counting.
    const int nth = m_counts[name] + 1;
    const bool fails = m_failures.count(name) && m_failures[name].count(nth);
    // Scheduled before the request is recorded, so that it comes before what a test schedules when
    // it sees the request.
    if (options.started && !fails)
        QTimer::singleShot(std::chrono::milliseconds(start - now), this, std::move(options.started));
    QCoro::Task<> answer = request(name, text, delay);
    // request() runs at once up to its first co_await, so its record is already the last one. The
    // chime is added afterwards: beforeAnswer can see it, onRequest cannot.
    m_requests.last().chime = options.chime;
    return answer;
}

// Numbers run from the engine's creation: clear() empties the list of requests but leaves the
// counts alone.
void FakeSpeechEngine::failRequest(const QString &name, int nth)
{
    m_failures[name].insert(nth);
}

void FakeSpeechEngine::releaseHeld()
{
    // Lifted before the signal, so requests whose delay ends later are not held either.
    m_held.clear();
    emit released();
}

QStringList FakeSpeechEngine::requestTexts() const
{
    QStringList texts;
    for (const Request &r : m_requests)
        texts << r.text();
    return texts;
}

QStringList FakeSpeechEngine::valuesOf(const QString &name) const
{
    QStringList values;
    for (const Request &r : m_requests)
        if (r.name == name)
            values << r.value;
    return values;
}

// The strings are taken by value because the coroutine still needs them after the caller's own
// have gone.
QCoro::Task<> FakeSpeechEngine::request(QString name, QString value, std::chrono::milliseconds delay)
{
    // Read before the increment, so a request does not count itself: the first has 0 outstanding,
    // a second made before the first is answered has 1.
    Request record{name, value, m_unanswered};
    ++m_unanswered;
    const int nth = ++m_counts[name];
    record.failed = m_failures.count(name) && m_failures[name].count(nth);
    const int index = int(m_requests.size());
    m_requests << record;
    if (onRequest)
        onRequest(record);
    emit requested(index);

    // The engine may be destroyed during either wait, so the pointer is checked after each one
    // before members are touched.
    QPointer<FakeSpeechEngine> self(this);
    // Always answered later on the event loop, never before the caller has suspended.
    co_await QCoro::sleepFor(delay);
    if (!self)
        co_return;
    if (self->m_held.contains(name)) {
        ++self->m_heldCount;
        co_await qCoro(self.data(), &FakeSpeechEngine::released);
        if (!self)
            co_return;
        --self->m_heldCount;
    }
    // clear() may have shortened the list during the wait; the request is then still answered,
    // without a record to mark.
    if (index < self->m_requests.size()) {
        Request &stored = self->m_requests[index];
        if (self->beforeAnswer)
            self->beforeAnswer(stored);
        stored.answered = true;
    }
    // Lowered for failing requests too, since an error is also an answer.
    --self->m_unanswered;
    emit self->answered(index);
    // The task carries the exception to whoever awaits it.
    if (record.failed)
        throw std::runtime_error("speech engine: " + name.toStdString() + " request " + std::to_string(nth) +
                                 " failed");
}

// The returned function captures this, so the source has to outlive it. configure runs before the
// engine is handed over, which lets holds and failures set there apply from the very first
// request.
AppContext::SpeechEngineMaker FakeEngineSource::maker()
{
    return [this]() -> std::unique_ptr<SpeechEngine> {
        auto made = std::make_unique<FakeSpeechEngine>();
        engine = made.get();
        if (configure)
            configure(made.get());
        return made;
    };
}

ScreenStateFixture::ScreenStateFixture(const QString &baseUrl, bool withEngine)
    : ScreenStateFixture(testConfig(baseUrl), withEngine)
{
}

// The engine maker hands out engines from source, which is made after the wiring: the maker reads
// it only when the screen state asks for its engine, below.
ScreenStateFixture::ScreenStateFixture(DisplayConfig config, bool withEngine)
    : AppWiring(std::move(config), std::make_shared<RecordingPreferenceStore>(),
                withEngine ? AppContext::SpeechEngineMaker([this] { return source.maker()(); })
                           : AppContext::SpeechEngineMaker{})
{
    state = std::make_unique<HospitalScreenState>();
    state->setApp(context.get());
}

// The screen state goes before the wiring below it.
ScreenStateFixture::~ScreenStateFixture()
{
    state.reset();
}

// The cycle's speak routine refers to speech, which is declared before cycle and therefore built
// first and destroyed last.
AnnouncementFixture::AnnouncementFixture(const QString &baseUrl)
    : AppWiring(testConfig(baseUrl), std::make_shared<RecordingPreferenceStore>(), {}),
      speech([this] { return model(); }),
      cycle([this] { return model(); },
            [this](QString text, QString kind, qint64 index, QString languageFlag) {
                return speech.speak(std::move(text), std::move(kind), index, std::move(languageFlag));
            })
{
    auto engine = std::make_unique<FakeSpeechEngine>();
    // Noted before the move, which leaves the local pointer empty.
    m_engine = engine.get();
    speech.setEngine(std::move(engine));
}

AnnouncementFixture::~AnnouncementFixture() = default;

SpeechTimeline::SpeechTimeline(FakeSpeechEngine *engine)
{
    if (!engine)
        return;
    // Lines printed before this request are collected first, otherwise they would appear after it.
    // This takes the engine's single onRequest slot, replacing an earlier handler.
    engine->onRequest = [this](const FakeSpeechEngine::Request &r) {
        takeLines();
        m_events << QStringLiteral("engine ") + r.text();
    };
}

// Continues where the last call ended: with 3 lines taken and 5 captured, it appends those at
// index 3 and 4.
void SpeechTimeline::takeLines()
{
    const QStringList all = m_capture.lines();
    for (; m_linesTaken < all.size(); ++m_linesTaken)
        m_events << all[m_linesTaken];
}

QStringList SpeechTimeline::events()
{
    // Picks up lines printed since the last request.
    takeLines();
    return m_events;
}
