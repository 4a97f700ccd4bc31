/*
 * Turns each request into a chain of state changes run from the event loop. prepare() leads from
 * Waiting through Opening to Opened or NotOpened, and play() goes on from Opened through Starting
 * to Playing. One generation number ties queued steps to the request behind them: prepare(),
 * stop(), release() and breakOff() raise it, which cancels whatever is still queued.
 */
#include "support/fakeadvertplayer.h"

#include <QMetaObject>
#include <QPointer>
#include <functional>

FakeAdvertPlayer::FakeAdvertPlayer(QObject *parent) : AdvertPlayer(parent) {}

void FakeAdvertPlayer::later(std::function<void()> step)
{
    // Copied now and compared when the step runs: a step queued under 3 is dropped if stop() has
    // since made it 4.
    const quint64 generation = m_generation;
    QPointer<FakeAdvertPlayer> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, generation, step = std::move(step)] {
            if (self && self->m_generation == generation && self->state() != State::Released)
                step();
        },
        Qt::QueuedConnection);
}

void FakeAdvertPlayer::prepare(const QUrl &source)
{
    ++m_generation;
    m_frozen = false;
    m_pending.clear();
    m_prepared << source;
    setSource(source);
    setState(State::Waiting);
    later([this] {
        setState(State::Opening);
        later([this] {
            if (m_refused.contains(this->source()))
                setState(State::NotOpened, m_refusedWhy);
            else
                setState(State::Opened);
        });
    });
}

void FakeAdvertPlayer::play()
{
    // A call before Opened is ignored, not remembered.
    if (state() != State::Opened)
        return;
    setState(State::Starting);
    later([this] { setState(State::Playing); });
}

void FakeAdvertPlayer::switchSource(const QUrl &source)
{
    // Naming the current source withdraws a switch asked for earlier.
    m_pending = source == this->source() ? QUrl() : source;
}

void FakeAdvertPlayer::stop()
{
    ++m_generation;
    ++m_stops;
    m_pending.clear();
    if (state() != State::Released)
        setState(State::Idle);
}

void FakeAdvertPlayer::release()
{
    ++m_generation;
    setState(State::Released);
}

FrameTiming FakeAdvertPlayer::frameTiming() const
{
    if (state() == State::Playing && !m_frozen)
        m_frames += 25;
    FrameTiming timing;
    timing.frames = m_frames;
    timing.loops = m_loops;
    return timing;
}

void FakeAdvertPlayer::refuse(const QUrl &source, const QString &why)
{
    m_refused.insert(source);
    m_refusedWhy = why;
}

void FakeAdvertPlayer::breakOff(const QString &why)
{
    ++m_generation;
    setState(State::Broken, why);
}

void FakeAdvertPlayer::endPass()
{
    ++m_loops;
    emit looped();
    if (m_pending.isEmpty())
        return;
    const QUrl next = m_pending;
    // Cleared before the signal, so a switch requested by a directly connected slot is kept for
    // the next pass.
    m_pending.clear();
    setSource(next);
    emit sourceSwitched(next);
}
