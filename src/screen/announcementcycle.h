#pragma once

#include "screen/announcementoptions.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

class Controller;

// The announcement cycle: each tick moves one entry along the model's announcementList. A due
// entry ("voice_status" a multiple of 5) is announced through the speak routine; due or not, its
// "queue_id" is collected and the cursor moves on. The tick after the last entry ends the pass: it
// acknowledges the collected ids (updateList), reloads the queue with the cursor, and starts again
// at the first entry.
//
// While the display is asleep (and while the list is older than staleCallsAfterSeconds) the walk
// holds: no entry is passed, so nothing is announced, highlighted or acknowledged; the ids passed
// before the hold are acknowledged at its first tick, and the queue is still reloaded now and then
// (every kAsleepReloadTicks ticks asleep, every tick for an old list). The walk after a hold starts
// at the first entry of a list loaded after it: on waking, the cycle starts a queue load and waits
// for it to end.
//
// The cycle reads the model afresh at every tick, through the lookup it was given, and keeps no
// copy of it between ticks but the entry a tick stopped on. It knows nothing of the screen: the
// screen state owns it, hands it the model lookup and its _speak, and drives tick() by its timer.
class AnnouncementCycle
{
public:
    // The shared model as it stands; nullptr when there is none (the tick then does nothing).
    using ModelLookup = std::function<Controller *()>;
    // Starts one announcement (the screen's _speak: text, kind, index, language flag). The tick
    // starts the task it returns and goes on without waiting for it.
    using Speak =
        std::function<QCoro::Task<>(QString text, QString kind, qint64 index, QString languageFlag)>;
    // Whether the display is asleep now.
    using Asleep = std::function<bool()>;
    // Seconds since the last successful queue load; nothing when none has succeeded.
    using ListAge = std::function<std::optional<double>()>;

    // Ticks between two queue loads while the display is asleep (about a minute at 7 s).
    static constexpr int kAsleepReloadTicks = 9;

    enum class State {
        WaitingForList, // no queue has loaded yet
        Walking,
        Asleep,        // held: the display is asleep
        StaleList,     // held: the list is older than staleCallsAfterSeconds
        WaitingToWake, // awake again, waiting for the queue load that gives the walk a fresh list
    };

    // The period of the ticks on a real display (a test's context may set another).
    static constexpr std::chrono::microseconds kPeriod = std::chrono::seconds(7);

    AnnouncementCycle(ModelLookup model, Speak speak);

    void setOptions(const CycleOptions &options) { m_options = options; }
    const CycleOptions &options() const { return m_options; }
    void setAsleep(Asleep asleep) { m_asleep = std::move(asleep); }
    void setListAge(ListAge age) { m_listAge = std::move(age); }
    // The period of the timer that drives tick(), for the expected length of a pass.
    void setPeriod(std::chrono::microseconds period) { m_period = period; }

    // The entry the next tick passes.
    qint64 speakIndex() const { return m_speakIndex; }
    // The "queue_id" of every entry passed in this pass, in order, repeats included.
    const QStringList &spokenIds() const { return m_spokenIds; }
    State state() const { return m_state; }

    // How long the last pass took, from the end of the pass before it (or from the first tick that
    // walked) to its own end, in seconds; nothing before the first pass has ended.
    std::optional<double> lastPassSeconds() const { return m_lastPassSeconds; }
    // How long the current pass is expected to take in all over the model's list, at the timer's period: the
    // ticks it has taken so far and those the list held now still needs (one per entry, or per due entry when
    // quiet entries are skipped, and one that ends it). While the walk holds, the time between two
    // of its queue loads; while no list has loaded, one period.
    double expectedPassSeconds(const Controller *controller) const;

    // One step of the cycle. Runs to its end without waiting for anything it starts. A malformed
    // entry stops the tick at the read that fails, reported as an unhandled error; the next tick
    // passes over that entry without collecting or announcing anything.
    void tick();

private:
    QCoro::Task<> steps();
    // Passes the entry under the cursor: announces it when it is due, collects its id, moves on.
    // Returns whether it was due. Throws for a malformed entry (the cursor stays on it).
    bool passEntry(Controller *controller);
    // Acknowledges the ids collected, reloads the queue with the cursor and starts a new pass.
    void endPass(Controller *controller);
    // One tick of a hold (asleep or an old list).
    void holdTick(Controller *controller, State hold);
    bool listIsStale() const;
    // Ticks the rest of the pass needs, from the cursor, over the list held now.
    qint64 remainingTicks(const Controller *controller) const;

    ModelLookup m_model;
    Speak m_speak;
    Asleep m_asleep;
    ListAge m_listAge;
    CycleOptions m_options;
    std::chrono::microseconds m_period = kPeriod;
    State m_state = State::WaitingForList;
    qint64 m_speakIndex = 0;
    QStringList m_spokenIds;
    // The entry a tick stopped on because it was malformed; the next tick passes over it.
    std::optional<qint64> m_malformedIndex;
    nlohmann::ordered_json m_malformedEntry; // a copy: the list may be refilled meanwhile
    qint64 m_heldTicks = 0;                  // ticks of the current hold
    qint64 m_passTicks = 0;                  // ticks of the current pass so far
    QElapsedTimer m_passClock;               // since the current pass began
    std::optional<double> m_lastPassSeconds;
};
