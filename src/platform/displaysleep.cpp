#include "platform/displaysleep.h"

#include "platform/clock.h"
#include "platform/diaglog.h"

#include <QLocale>
#include <algorithm>

namespace {
// At least this often the clock is read again, so that a system clock set forward or back (or a
// change of time zone) is noticed within a minute.
constexpr qint64 kLongestWaitMs = 60'000;

QString when(const QDateTime &moment)
{
    // With the zone's abbreviation: in the hour that repeats in autumn, 01:30 names two moments.
    return moment.isValid() ? QLocale(QLocale::English).toString(moment, QStringLiteral("ddd d MMM HH:mm")) +
                                  QLatin1Char(' ') + moment.timeZoneAbbreviation()
                            : QStringLiteral("never");
}
} // namespace

DisplaySleep::DisplaySleep(OpeningHours hours, Clock *clock, QObject *parent)
    : QObject(parent), m_hours(std::move(hours)), m_clock(clock)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &DisplaySleep::update);
    if (m_clock)
        connect(m_clock, &Clock::jumped, this, &DisplaySleep::update);
    if (m_hours.alwaysOpen())
        return; // never asleep, nothing to watch
    const QDateTime now = m_clock ? m_clock->now() : QDateTime::currentDateTime();
    m_asleep = !m_hours.isOpen(now);
    m_nextChange = m_hours.nextChange(now);
    qCInfo(lcScreen).noquote() << "opening hours:" << m_hours.text() << "-"
                               << (m_asleep ? "closed now; the screen sleeps until" : "open now, until")
                               << when(m_nextChange);
    update();
}

DisplaySleep::~DisplaySleep() = default;

void DisplaySleep::update()
{
    if (m_hours.alwaysOpen() || !m_clock)
        return;
    const QDateTime now = m_clock->now();
    const bool asleep = !m_hours.isOpen(now);
    m_nextChange = m_hours.nextChange(now);
    // Wake a little after the change is due: a timer may fire a few milliseconds early.
    const qint64 untilChange = m_nextChange.isValid() ? now.msecsTo(m_nextChange) + 50 : kLongestWaitMs;
    m_timer.start(int(std::clamp<qint64>(untilChange, 50, kLongestWaitMs)));
    if (asleep == m_asleep)
        return;
    m_asleep = asleep;
    if (m_asleep)
        qCInfo(lcScreen).noquote() << "opening hours: closed now; the screen sleeps until"
                                   << when(m_nextChange) << "(no speech, no video; the loads go on)";
    else
        qCInfo(lcScreen).noquote() << "opening hours: open now; the screen wakes (open until"
                                   << when(m_nextChange) + QLatin1Char(')');
    emit asleepChanged(m_asleep);
}
