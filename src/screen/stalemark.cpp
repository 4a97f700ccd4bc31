/*
 * Decides whether the queue list counts as old and signals when that answer flips. Load health
 * changes, clock jumps, the single-shot timer and both setters lead to update(), which works the
 * answer out afresh. It also rearms the timer, so the mark can appear without any outside event.
 */
#include "screen/stalemark.h"

#include "platform/clock.h"
#include "shell/appcontext.h"

#include <algorithm>

StaleMarkModel::StaleMarkModel(QObject *parent) : QObject(parent)
{
    m_due.setSingleShot(true);
    connect(&m_due, &QTimer::timeout, this, &StaleMarkModel::update);
}

StaleMarkModel::~StaleMarkModel() = default;

void StaleMarkModel::setApp(AppContext *app)
{
    if (app == m_app)
        return;
    if (m_app) {
        disconnect(m_app->health(), nullptr, this, nullptr);
        disconnect(m_app->clock(), nullptr, this, nullptr);
    }
    m_app = app;
    if (m_app) {
        // Taking a context overwrites the limit held so far, so a caller's own value has to be set
        // after setApp().
        m_afterSeconds = m_app->options().staleMark.afterSeconds;
        connect(m_app->health(), &LoadHealth::changed, this, &StaleMarkModel::update);
        connect(m_app->clock(), &Clock::jumped, this, &StaleMarkModel::update);
    }
    emit appChanged();
    update();
}

void StaleMarkModel::setAfterSeconds(int seconds)
{
    if (seconds == m_afterSeconds)
        return;
    m_afterSeconds = seconds;
    emit changed();
    update();
}

bool StaleMarkModel::staleAt(const LoadHealth::State &queue, const QDateTime &now, int afterSeconds)
{
    return afterSeconds > 0 && queue.lastSuccess.isValid() &&
           queue.lastSuccess.msecsTo(now) > qint64(afterSeconds) * 1000;
}

void StaleMarkModel::update()
{
    bool shown = false;
    m_due.stop();
    if (m_app && m_app->health()) {
        const LoadHealth &health = *m_app->health();
        const LoadHealth::State &queue = health.state(LoadHealth::Load::Queue);
        const QDateTime now = health.now();
        shown = staleAt(queue, now, m_afterSeconds);
        if (!shown && m_afterSeconds > 0 && queue.lastSuccess.isValid()) {
            // Looked at again when the list becomes old (at least once a minute, for a clock that
            // was set without a word).
            const qint64 dueInMs = qint64(m_afterSeconds) * 1000 - queue.lastSuccess.msecsTo(now);
            // With a limit of 120 s and a success 50 s ago, 70,000 ms remain and the wait is cut
            // to 60,000. The extra 20 ms carries the look past the strict comparison in staleAt().
            m_due.start(int(std::clamp<qint64>(dueInMs + 20, 20, 60'000)));
        }
    }
    if (shown == m_shown)
        return;
    m_shown = shown;
    emit changed();
}
