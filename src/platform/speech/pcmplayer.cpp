/*
 * Carries an utterance's samples to the output, or waits out their duration when there is none,
 * and reports the end the same way in both cases. While m_playing holds, the output's own signals
 * drive the end and m_endTimer only guards it; once the output fails, the sample count and m_clock
 * decide. abort() and done() both clear the flags that the signal handlers check, so a late signal
 * changes nothing.
 */
#include "platform/speech/pcmplayer.h"

#include "platform/diaglog.h"
#include "platform/speech/pcmoutput.h"

#include <cmath>

namespace {
constexpr int bytesPerSample = 2;
// How long after its expected end the output may take to report an utterance as played.
constexpr int outputEndGraceMs = 2000;
} // namespace

PcmPlayer::PcmPlayer(int sampleRate, Output output, QObject *parent)
    : PcmPlayer(sampleRate, output == Output::Silent ? nullptr : PcmOutput::makeSystemOutput(), parent)
{
}

// A rate of zero or less becomes 22050, which keeps the divisions by m_sampleRate valid.
PcmPlayer::PcmPlayer(int sampleRate, std::unique_ptr<PcmOutput> output, QObject *parent)
    : QObject(parent), m_sampleRate(sampleRate > 0 ? sampleRate : 22050), m_output(std::move(output))
{
    m_endTimer.setSingleShot(true);
    m_endTimer.setTimerType(Qt::PreciseTimer);
    if (!m_output) {
        m_outputWorks = false;
        return;
    }
    // The unique_ptr is the only owner; a QObject parent would delete the output a second time.
    m_output->setParent(nullptr);
    connect(m_output.get(), &PcmOutput::opened, this, &PcmPlayer::onOpened);
    connect(m_output.get(), &PcmOutput::failed, this, &PcmPlayer::onFailed);
    connect(m_output.get(), &PcmOutput::drained, this, &PcmPlayer::onOutputDrained);
}

PcmPlayer::~PcmPlayer()
{
    if (m_output)
        m_output->close();
}

void PcmPlayer::begin()
{
    abort();
    m_active = true;
    m_finished = false;
    m_samples = 0;
    // Left invalid until the first samples or finish(), so that the wait for them does not count
    // as playing time.
    m_clock.invalidate();
    m_utteranceSilent = !m_output;
    m_playing = bool(m_output);
    if (m_output)
        m_output->open(m_sampleRate); // looked for afresh: it may have come back, or gone
}

void PcmPlayer::onOpened(const QString &name)
{
    if (!m_active || !m_playing)
        return;
    m_outputName = name;
    if (!m_outputWorks || !m_outputKnown) {
        qCInfo(lcSpeech).noquote() << "speech audio:"
                                   << (m_outputKnown ? "the output is back:" : "playing through") << name;
        // False on the very first success, since m_outputWorks starts out true: that one is logged
        // but not signalled.
        const bool changed = !m_outputWorks;
        m_outputWorks = true;
        m_outputKnown = true;
        if (changed)
            emit outputAvailabilityChanged(true);
    }
}

void PcmPlayer::onFailed(const QString &why)
{
    if (!m_active || !m_playing)
        return;
    m_playing = false;
    m_utteranceSilent = true;
    m_outputName.clear();
    qCDebug(lcSpeech).noquote() << "speech audio: this utterance plays silently:" << why;
    // Warns at the first miss or when a working output is lost; repeated misses leave only the
    // debug line above.
    if (m_outputWorks || !m_outputKnown)
        qCWarning(lcSpeech).noquote() << "speech audio:" << why
                                      << "- speech plays silently, with its real duration, and the output is "
                                         "looked for again at every utterance";
    const bool changed = m_outputWorks;
    m_outputWorks = false;
    m_outputKnown = true;
    if (changed)
        emit outputAvailabilityChanged(false);
    // The sound of this utterance starts over, silently: its end stays no earlier than real playback.
    m_clock.start();
    // Replaces the timer finish() armed. Before finish() nothing is armed here, as more samples
    // may still come.
    if (m_finished)
        armSilentEnd();
}

void PcmPlayer::append(const QByteArray &pcm)
{
    if (!m_active || m_finished || pcm.isEmpty())
        return;
    if (!m_clock.isValid())
        m_clock.start();
    // Counted in silence too, because the silent end is computed from this number.
    m_samples += pcm.size() / bytesPerSample;
    if (m_playing)
        m_output->write(pcm);
}

void PcmPlayer::finish()
{
    if (!m_active || m_finished)
        return;
    m_finished = true;
    if (!m_clock.isValid())
        m_clock.start();
    // Without samples there is nothing to drain, and the timer answers on the next turn.
    if (!m_playing || m_samples == 0) {
        armSilentEnd();
        return;
    }
    m_output->drain();
    armWatchdog();
}

void PcmPlayer::abort()
{
    const bool wasPlaying = m_active && m_playing;
    m_active = false;
    m_finished = false;
    m_playing = false;
    m_endTimer.stop();
    // Each arming connects a different slot, so the old connection must go or both would run.
    m_endTimer.disconnect();
    if (wasPlaying)
        m_output->close();
}

void PcmPlayer::onOutputDrained()
{
    if (m_active && m_playing && m_finished)
        done();
}

void PcmPlayer::armSilentEnd()
{
    m_endTimer.stop();
    m_endTimer.disconnect();
    // Multiplied before dividing to keep the fraction: 11025 samples at 22050 Hz give 500,000,000
    // ns.
    const qint64 durationNs = m_samples * 1'000'000'000LL / m_sampleRate;
    const qint64 remainingNs = durationNs - m_clock.nsecsElapsed();
    if (remainingNs <= 0) {
        // Still answered on a later turn of the event loop.
        connect(&m_endTimer, &QTimer::timeout, this, &PcmPlayer::done);
        m_endTimer.start(0);
        return;
    }
    // Comes back here to check the clock again, so a timer that fires early just waits for the
    // rest. Rounding up turns 0.3 ms into 1 ms, not 0.
    connect(&m_endTimer, &QTimer::timeout, this, &PcmPlayer::armSilentEnd);
    m_endTimer.start(int(std::ceil(double(remainingNs) / 1e6)));
}

void PcmPlayer::armWatchdog()
{
    m_endTimer.stop();
    m_endTimer.disconnect();
    const qint64 durationMs = m_samples * 1000 / m_sampleRate;
    // With 2000 ms of samples and 500 ms elapsed, 1500 ms remain and the watchdog fires after 3500
    // ms.
    const qint64 remainingMs = qMax<qint64>(0, durationMs - m_clock.elapsed());
    connect(&m_endTimer, &QTimer::timeout, this, [this] {
        qCWarning(lcSpeech)
            << "speech audio: the output did not report the end of the utterance; treated as ended";
        done();
    });
    m_endTimer.start(int(remainingMs + outputEndGraceMs));
}

void PcmPlayer::done()
{
    if (!m_active)
        return;
    const bool wasPlaying = m_playing;
    m_active = false;
    m_finished = false;
    m_playing = false;
    m_endTimer.stop();
    m_endTimer.disconnect();
    if (wasPlaying)
        m_output->close();
    // Emitted last, with the state cleared and the output closed, so that a slot may call begin()
    // straight away.
    emit drained();
}
