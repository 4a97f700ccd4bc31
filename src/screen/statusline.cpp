/*
 * Builds one line of text for each load, settings or queue, that has been failing long enough, and
 * notes whether the model is still loading. Health changes, clock jumps, the single-shot timer and
 * rebuildPart() end in update(), which recomputes both values and signals only when one differs.
 * The timer serves failures still too recent to show.
 */
#include "screen/statusline.h"

#include "controller/controller.h"
#include "platform/clock.h"
#include "shell/appcontext.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>

StatusLineModel::StatusLineModel(QObject *parent) : ModelSubscription(parent)
{
    m_due.setSingleShot(true);
    connect(&m_due, &QTimer::timeout, this, &StatusLineModel::update);
}

StatusLineModel::~StatusLineModel() = default;

void StatusLineModel::setApp(AppContext *app)
{
    if (app == m_app)
        return;
    if (m_app) {
        disconnect(m_app->health(), nullptr, this, nullptr);
        disconnect(m_app->clock(), nullptr, this, nullptr);
    }
    m_app = app;
    if (m_app) {
        connect(m_app->health(), &LoadHealth::changed, this, &StatusLineModel::update);
        connect(m_app->clock(), &Clock::jumped, this, &StatusLineModel::update);
    }
    setSlot(m_app ? m_app->slot() : nullptr);
    emit appChanged();
    update();
}

QString StatusLineModel::lineFor(LoadHealth::Load load, const LoadHealth::State &state, const QDateTime &now)
{
    const QLocale english(QLocale::English);
    // A failure that began on another day carries its date, since a bare time would read as
    // today's.
    const QString since = state.failingSince.date() == now.date()
                              ? english.toString(state.failingSince, QStringLiteral("HH:mm:ss"))
                              : english.toString(state.failingSince, QStringLiteral("ddd d MMM HH:mm"));
    const QString what =
        load == LoadHealth::Load::Settings ? QStringLiteral("Settings") : QStringLiteral("Queue");
    return QStringLiteral("%1: %2 - %3, since %4")
        .arg(what, QString::fromStdString(state.lastFailureFacts.url), state.words(), since);
}

void StatusLineModel::rebuildPart()
{
    update();
}

void StatusLineModel::update()
{
    QString text;
    // Without a model the state counts as loading, which puts the line under the spinner.
    bool loading = true;
    if (const Controller *model = this->model())
        loading = model->isLoading();
    if (m_app) {
        const LoadHealth &health = *m_app->health();
        const QDateTime now = health.now();
        // A negative limit counts as 0, and a failure is then shown at once.
        const qint64 afterMs = qint64(std::max(0, m_app->options().statusLine.afterSeconds)) * 1000;
        QStringList lines;
        qint64 nextDueMs = -1;
        for (LoadHealth::Load load : {LoadHealth::Load::Settings, LoadHealth::Load::Queue}) {
            const LoadHealth::State &state = health.state(load);
            if (!state.failing())
                continue;
            const qint64 dueInMs = afterMs - state.failingSince.msecsTo(now);
            if (dueInMs <= 0)
                lines << lineFor(load, state, now);
            else if (nextDueMs < 0 || dueInMs < nextDueMs)
                nextDueMs = dueInMs;
        }
        text = lines.join(QLatin1Char('\n'));
        // The failure due soonest sets the timer: under a 30 s limit, failures 10 s and 25 s old
        // leave 20,000 and 5,000 ms, so it fires after 5,020.
        if (nextDueMs >= 0)
            m_due.start(int(std::min<qint64>(nextDueMs + 20, 60'000)));
        else
            m_due.stop();
    }
    if (text == m_text && loading == m_loading)
        return;
    m_text = text;
    m_loading = loading;
    emit changed();
}
