#pragma once

#include <QCoroTask>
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

    // The period of the ticks on a real display (a test's context may set another).
    static constexpr std::chrono::microseconds kPeriod = std::chrono::seconds(7);

    AnnouncementCycle(ModelLookup model, Speak speak);

    // The entry the next tick passes.
    qint64 speakIndex() const { return m_speakIndex; }
    // The "queue_id" of every entry passed in this pass, in order, repeats included.
    const QStringList &spokenIds() const { return m_spokenIds; }

    // One step of the cycle. Runs to its end without waiting for anything it starts. A malformed
    // entry stops the tick at the read that fails, reported as an unhandled error; the next tick
    // passes over that entry without collecting or announcing anything.
    void tick();

private:
    QCoro::Task<> steps();

    ModelLookup m_model;
    Speak m_speak;
    qint64 m_speakIndex = 0;
    QStringList m_spokenIds;
    // The entry a tick stopped on because it was malformed; the next tick passes over it.
    std::optional<qint64> m_malformedIndex;
    nlohmann::ordered_json m_malformedEntry; // a copy: the list may be refilled meanwhile
};
