#include "video/recoverypolicy.h"

#include <algorithm>

using namespace std::chrono;

namespace {
QString secondsText(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1);
}
} // namespace

RecoveryPolicy::RecoveryPolicy(Times times, Clock clock) : m_times(times), m_clock(std::move(clock)) {}

qint64 RecoveryPolicy::now() const
{
    if (m_clock)
        return m_clock();
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

milliseconds RecoveryPolicy::lookPeriod() const
{
    return milliseconds(std::clamp<qint64>(m_times.stall.count() / 5, 50, 1000));
}

RecoveryPolicy::Decision RecoveryPolicy::opening()
{
    m_phase = Phase::Opening;
    m_openingSince = now();
    Decision d;
    d.next = Decision::Next::LookAgain;
    d.in = m_times.open;
    return d;
}

RecoveryPolicy::Decision RecoveryPolicy::playing(quint64 frames, bool fromCopy)
{
    m_phase = Phase::Playing;
    m_playingCopy = fromCopy;
    m_frames = frames;
    m_stillSince = now();
    m_stillAtPosition = -1;
    m_positionMoved = 0;
    Decision d;
    d.next = Decision::Next::LookAgain;
    d.in = lookPeriod();
    return d;
}

void RecoveryPolicy::sourceSwitched(bool toCopy)
{
    m_playingCopy = toCopy;
}

RecoveryPolicy::Decision RecoveryPolicy::look(quint64 frames, qint64 positionMs, qint64 frameMs)
{
    const qint64 t = now();
    Decision d;
    if (m_phase == Phase::Opening) {
        const qint64 waited = t - m_openingSince;
        if (waited < m_times.open.count()) {
            d.next = Decision::Next::LookAgain;
            d.in = milliseconds(m_times.open.count() - waited);
            return d;
        }
        // Neither opened nor failed by now (one waiting for the rest of a cut file may wait for
        // ever): it counts as not opened.
        const QString why =
            QStringLiteral("it did not open within %1 s").arg(secondsText(m_times.open.count()));
        d = fail(Failure::NotOpened, why);
        d.failed = Failure::NotOpened;
        d.failedWhy = why;
        return d;
    }
    if (m_phase != Phase::Playing)
        return d;
    const bool still = frames == m_frames;
    if (!still) {
        m_frames = frames;
        m_stillSince = t;
        m_stillAtPosition = positionMs;
        m_positionMoved = 0;
    } else if (positionMs >= 0 && m_stillAtPosition >= 0 && positionMs != m_stillAtPosition) {
        // The picture stands still, but the video goes on (a loop in between counts as moving on).
        m_positionMoved += positionMs > m_stillAtPosition ? positionMs - m_stillAtPosition : positionMs;
        m_stillAtPosition = positionMs;
    } else if (positionMs >= 0 && m_stillAtPosition < 0) {
        m_stillAtPosition = positionMs;
    }
    if (still && m_positionMoved >= m_times.stillWhileMoving.count() &&
        t - m_stillSince >= std::max<qint64>(frameMs, 0) + m_times.stillWhileMoving.count()) {
        // Decoding has stopped in the middle of the video: a damaged file, a decoder that gave up.
        const QString still = QStringLiteral("no new frame for %1 s while the video went on %2 s")
                                  .arg(secondsText(t - m_stillSince), secondsText(m_positionMoved));
        d = fail(Failure::Stalled, still);
        d.failed = Failure::Stalled;
        d.failedWhy = still;
        return d;
    }
    if (still && t - m_stillSince >= m_times.stall.count()) {
        // Playing, and the picture has stood still: a stream that stopped sending, or a pipeline
        // that froze.
        const QString still = QStringLiteral("no new frame for %1 s").arg(secondsText(t - m_stillSince));
        d = fail(Failure::Stalled, still);
        d.failed = Failure::Stalled;
        d.failedWhy = still;
        return d;
    }
    d.next = Decision::Next::LookAgain;
    d.in = lookPeriod();
    return d;
}

void RecoveryPolicy::passCompleted()
{
    if (m_playingCopy)
        m_copyFailures = 0;
}

RecoveryPolicy::Decision RecoveryPolicy::notOpened(const QString &why)
{
    return fail(Failure::NotOpened, why);
}

RecoveryPolicy::Decision RecoveryPolicy::broke(const QString &reason)
{
    return fail(Failure::Broke, QStringLiteral("playback stopped: ") + reason);
}

RecoveryPolicy::Decision RecoveryPolicy::fail(Failure kind, const QString &why)
{
    const bool copyFailed = m_playingCopy && copyUsable();
    m_phase = Phase::Failed;
    m_owed = kind;
    m_owedWhy = why;
    m_serverAnswered = false;
    Decision d;
    if (copyFailed && ++m_copyFailures >= 2) {
        // The same copy failed again before a whole pass of it was shown: it is broken. The server's
        // video is another source, tried at once.
        m_copyGivenUp = true;
        d.copyGivenUp = true;
        d.copyFailure = why;
    }
    // The same failure again soon after its last restart: not before the retry time is up. Else at
    // once, once the failure's own handling has ended (the restart comes from the event loop).
    qint64 wait = 0;
    if (const std::optional<qint64> last = m_lastRestart[size_t(kind)]; last && !d.copyGivenUp)
        wait = std::max<qint64>(0, *last + m_times.retry.count() - now());
    m_waitUntil = now() + wait;
    d.next = Decision::Next::Wait;
    d.in = milliseconds(wait);
    return d;
}

RecoveryPolicy::Decision RecoveryPolicy::serverAnswered()
{
    Decision d;
    if (!m_owed)
        return d;
    m_serverAnswered = true;
    // Counts for the restart owed; one still waiting for its retry time goes when that is up.
    if (now() >= m_waitUntil) {
        d.next = Decision::Next::Wait;
        d.in = milliseconds(0);
    }
    return d;
}

RecoveryPolicy::Decision RecoveryPolicy::offerChanged()
{
    // A new video: it gets restarts of its own, whatever the one before it did.
    m_lastRestart.fill(std::nullopt);
    m_copyGivenUp = false;
    m_copyFailures = 0;
    Decision d;
    if (m_owed) {
        m_waitUntil = now();
        d.next = Decision::Next::Wait;
        d.in = milliseconds(0);
    }
    return d;
}

RecoveryPolicy::Decision RecoveryPolicy::timeUp()
{
    Decision d;
    if (!m_owed)
        return d;
    const qint64 left = m_waitUntil - now();
    if (left > 0) {
        d.next = Decision::Next::Wait;
        d.in = milliseconds(left);
        return d;
    }
    return decideRestart();
}

RecoveryPolicy::Decision RecoveryPolicy::decideRestart()
{
    Decision d;
    if (copyUsable()) {
        d.from = Source::Copy;
    } else if (m_serverAnswered || !m_hasCache || m_serverSending) {
        // Without a copy the server must have answered since (a check, or the download it is sending
        // now); without a cache at all the retry time stands for the check.
        d.from = Source::Server;
    } else {
        d.next = Decision::Next::AwaitServer;
        return d;
    }
    d.next = Decision::Next::Restart;
    d.why = m_owedWhy;
    m_lastRestart[size_t(*m_owed)] = now();
    m_owed.reset();
    m_owedWhy.clear();
    m_serverAnswered = false;
    m_phase = Phase::Idle;
    ++m_restarts;
    return d;
}

void RecoveryPolicy::reset()
{
    m_phase = Phase::Idle;
    m_owed.reset();
    m_owedWhy.clear();
    m_serverAnswered = false;
}
