#pragma once

#include "video/advertplayer.h"

#include <QList>
#include <QSet>
#include <QSize>
#include <QString>
#include <QUrl>

// A player with no decoder and no screen, for the tests of the advertisement's session. It answers
// as a real player does: later, from the event loop, never inside the call (an opening, the first
// frame). The test says which sources cannot be opened, and when playback breaks off, stands still
// or reaches the end of a pass. While it plays, its picture moves: each look at its frames finds
// more of them, until freeze().
class FakeAdvertPlayer : public AdvertPlayer
{
    Q_OBJECT
public:
    explicit FakeAdvertPlayer(QObject *parent = nullptr);

    QString outputName() const override { return QStringLiteral("window"); }
    bool isAvailable() const override { return m_available; }
    void prepare(const QUrl &source) override;
    void setVolume(double volume) override { m_volume = clampedVolume(volume); }
    void play() override;
    void setLooping(bool on) override { m_looping = on; }
    void switchSource(const QUrl &source) override;
    void stop() override;
    void release() override;
    FrameTiming frameTiming() const override;
    QSize scaledFrameSize() const override { return m_scaledSize; }
    bool scalesFrames() const override { return !m_scaledSize.isEmpty(); }

    // The test's side.
    void setAvailable(bool available) { m_available = available; }
    // A source that cannot be opened (NotOpened, with why); or opened again from now on.
    void refuse(const QUrl &source, const QString &why = QStringLiteral("not found"));
    void accept(const QUrl &source) { m_refused.remove(source); }
    // Playback breaks off (Broken, with why).
    void breakOff(const QString &why);
    // The picture stands still (frames no longer counted) until the next prepare().
    void freeze() { m_frozen = true; }
    // It scales every frame to size on the CPU from now on (a copy for the screen is asked for).
    void setScaledFrameSize(QSize size)
    {
        m_scaledSize = size;
        emit scaledFrameSizeChanged();
    }
    // The pass on screen ends: the next begins, from the source given to switchSource() if any.
    void endPass();

    // What the session asked of it.
    QList<QUrl> prepared() const { return m_prepared; }
    QUrl pendingSwitch() const { return m_pending; }
    double volume() const { return m_volume; }
    bool looping() const { return m_looping; }
    int stops() const { return m_stops; }

private:
    // Runs step from the event loop unless the player has been prepared, stopped or released since.
    void later(std::function<void()> step);

    bool m_available = true;
    QSet<QUrl> m_refused;
    QString m_refusedWhy;
    QList<QUrl> m_prepared;
    QUrl m_pending;
    double m_volume = 0.0;
    bool m_looping = false;
    bool m_frozen = false;
    int m_stops = 0;
    QSize m_scaledSize;
    quint64 m_generation = 0;
    mutable quint64 m_frames = 0;
    quint64 m_loops = 0;
};
