#pragma once

#include "controller/controller.h"
#include "platform/config.h"
#include "platform/speech/speechengine.h"
#include "screen/announcementcycle.h"
#include "screen/speechsequence.h"
#include "shell/appwiring.h"
#include "support/testutil.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>

class HospitalScreenState;

// A speech engine for a machine without a sound card. It records every request in order and
// answers each one later on the event loop, never at once. A speak request takes utteranceTime
// and utterances follow one another, as on a real engine (a call's start is told when its turn
// comes); while wait-for-completion is on, the
// speak request is answered when its utterance has ended. Requests can be made to fail, or be
// held back until the test releases them.
class FakeSpeechEngine : public QObject, public SpeechEngine
{
    Q_OBJECT
public:
    struct Request
    {
        QString name;  // "setVolume", "setPitch", "setRate", "awaitSpeakCompletion", "setLanguage", "speak"
        QString value; // reals in the console's text form, truth values as true/false
        int outstandingAtArrival = 0; // requests made earlier and not answered yet
        bool answered = false;
        bool failed = false;
        bool chime = false; // a call's speak request that asked for the chime
        // "name value", as the tests compare it.
        QString text() const { return name + u' ' + value; }
    };

    explicit FakeSpeechEngine(QObject *parent = nullptr);
    ~FakeSpeechEngine() override;

    QCoro::Task<> setVolume(double volume) override;
    QCoro::Task<> setPitch(double pitch) override;
    QCoro::Task<> setRate(double rate) override;
    QCoro::Task<> awaitSpeakCompletion(bool on) override;
    QCoro::Task<> setLanguage(QString languageTag) override;
    QCoro::Task<> speak(QString text) override;
    // The speak request, recorded as "speak"; its start is told when its utterance would begin
    // (on a later turn of the event loop, after the utterances before it), never for a speak
    // request made to fail.
    QCoro::Task<> speakCall(QString text, CallOptions options) override;

    // How long after the request a settings request is answered (0: on the next turn of the loop).
    std::chrono::milliseconds answerDelay{0};
    // How long one utterance takes.
    std::chrono::milliseconds utteranceTime{0};

    // The nth request (1 for the first) called name is answered with an error.
    void failRequest(const QString &name, int nth = 1);
    // Requests called name are not answered until releaseHeld() (or until the hold is lifted).
    void hold(const QString &name) { m_held.insert(name); }
    // Lifts every hold and answers the requests held so far.
    void releaseHeld();
    int heldCount() const { return m_heldCount; }

    // Called when a request arrives, before anything is answered.
    std::function<void(const Request &)> onRequest;
    // Called right before a request is answered.
    std::function<void(const Request &)> beforeAnswer;

    const QList<Request> &requests() const { return m_requests; }
    QStringList requestTexts() const;
    // The values of the requests called name, in order.
    QStringList valuesOf(const QString &name) const;
    int unanswered() const { return m_unanswered; }
    void clear() { m_requests.clear(); }

signals:
    void requested(int index);
    void answered(int index);
    void released();

private:
    QCoro::Task<> request(QString name, QString value, std::chrono::milliseconds delay);

    QList<Request> m_requests;
    std::map<QString, std::set<int>> m_failures; // name -> the numbers of the requests to fail
    std::map<QString, int> m_counts;
    QSet<QString> m_held;
    int m_heldCount = 0;
    int m_unanswered = 0;
    bool m_completionOn = false;
    QElapsedTimer m_clock;
    qint64 m_speakingUntilMs = 0;
};

// Hands the screen a new FakeSpeechEngine and keeps a guarded pointer to the latest one.
struct FakeEngineSource
{
    QPointer<FakeSpeechEngine> engine;
    std::function<void(FakeSpeechEngine *)> configure;
    AppContext::SpeechEngineMaker maker();
};

// A screen state without QML, wired as the application wires it (the standard model slot and
// context, the model talking to baseUrl over the real network), with a fake speech engine.
struct ScreenStateFixture : AppWiring
{
    explicit ScreenStateFixture(const QString &baseUrl, bool withEngine = true);
    // With every setting of config.
    explicit ScreenStateFixture(DisplayConfig config, bool withEngine = true);
    ~ScreenStateFixture();

    Controller *model() const { return slot->read(); }
    FakeSpeechEngine *engine() const { return source.engine; }

    FakeEngineSource source;
    std::unique_ptr<HospitalScreenState> state;
};

// The announcement cycle and the speech sequence on their own, without the screen state, over the
// standard wiring (the model talking to baseUrl over the real network) and wired to each other as
// the screen state wires them: the cycle's speak routine is the sequence's speak, and the sequence
// speaks through a fake engine.
struct AnnouncementFixture : AppWiring
{
    explicit AnnouncementFixture(const QString &baseUrl);
    ~AnnouncementFixture();

    Controller *model() const { return slot->read(); }
    FakeSpeechEngine *engine() const { return m_engine; }

    SpeechSequence speech;
    AnnouncementCycle cycle;

private:
    QPointer<FakeSpeechEngine> m_engine;
};

// The console lines and the engine requests merged into one timeline, in the order they happened.
// Engine requests read "engine <name> <value>".
class SpeechTimeline
{
public:
    explicit SpeechTimeline(FakeSpeechEngine *engine);
    QStringList events();
    // The console lines only.
    QStringList lines() const { return m_capture.lines(); }
    TraceCapture &capture() { return m_capture; }

private:
    void takeLines();
    TraceCapture m_capture;
    QStringList m_events;
    qsizetype m_linesTaken = 0;
};
