/*
 * Keeps a running account for each kind of load: failed() opens or lengthens a streak of failures,
 * succeeded() closes it. Both finish the load's own State before they emit changed(), so a slot
 * that reads state() sees the new figures.
 */
#include "net/loadhealth.h"

#include "platform/clock.h"
#include "platform/diaglog.h"

LoadHealth::LoadHealth(Clock *clock, QObject *parent) : QObject(parent), m_clock(clock) {}

LoadHealth::~LoadHealth() = default;

QDateTime LoadHealth::now() const
{
    // m_clock is a QPointer and turns null when the clock is deleted; the system time then stands
    // in.
    return m_clock ? m_clock->now() : QDateTime::currentDateTime();
}

const char *LoadHealth::name(Load load)
{
    switch (load) {
    case Load::Settings:
        return "settings";
    case Load::Queue:
        return "queue";
    case Load::Acknowledgement:
        return "acknowledgement";
    }
    return "";
}

void LoadHealth::succeeded(Load load)
{
    State &state = m_states[size_t(load)];
    state.lastSuccess = now();
    ++state.successes;
    // The log line needs the streak's start and count, so it comes before both are reset.
    if (state.failing())
        qCInfo(lcNet).noquote() << QStringLiteral("%1 load: %2 answers again, after %3 failed since %4")
                                       .arg(QLatin1String(name(load)),
                                            QString::fromStdString(state.lastFailureFacts.url))
                                       .arg(state.failuresInRow)
                                       .arg(state.failingSince.toString(Qt::ISODate));
    state.failingSince = QDateTime();
    state.failuresInRow = 0;
    emit changed(load);
}

void LoadHealth::failed(Load load, const wire::FailureFacts &facts, const QDateTime &startedAt)
{
    State &state = m_states[size_t(load)];
    state.lastFailure = now();
    state.lastFailureFacts = facts;
    ++state.failures;
    ++state.failuresByKind[size_t(facts.kind)];
    ++state.failuresInRow;
    // Only the first failure of a streak sets its start: loads begun at 10:00 and 10:05 that both
    // fail leave failingSince at 10:00 and failuresInRow at 2.
    if (!state.failing())
        state.failingSince = startedAt.isValid() ? startedAt : state.lastFailure;
    const QString status =
        facts.status > 0 ? QStringLiteral("HTTP %1").arg(facts.status) : QStringLiteral("no HTTP reply");
    qCWarning(lcNet).noquote() << QStringLiteral("%1 load failed: %2 - %3 (%4)")
                                      .arg(QLatin1String(name(load)), QString::fromStdString(facts.words),
                                           QString::fromStdString(facts.url), status);
    emit changed(load);
}
