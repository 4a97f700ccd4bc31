#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// The player behind the advertisement panel: opened for a source address, then played in a loop.
// Two kinds draw the picture: a GStreamer pipeline into a native window of its own over the
// video area (X11), and Qt Multimedia into a VideoOutput of the scene (everywhere else).
class AdvertPlayer : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~AdvertPlayer() override = default;

    // "window" or "scene": how the picture is drawn.
    virtual QString outputName() const = 0;
    // False when there is no playback backend at all on this system.
    virtual bool isAvailable() const = 0;
    // Starts opening the source; prepared() follows once, never before this returns. Called again
    // (after a failed opening, a break or stop()), it drops what it had and opens the source anew.
    virtual void prepare(const QUrl &source) = 0;
    // The ready flag: true once the video is open and its length is known.
    virtual bool isReady() const = 0;
    // 0 silent to 1 full; values outside that range are clamped, NaN is silent.
    virtual void setVolume(double volume) = 0;
    virtual void play() = 0;
    virtual void setLooping(bool on) = 0;
    // The source played from the next loop boundary on; the current pass plays to its end.
    // sourceSwitched() tells when the first pass from it has begun.
    virtual void switchSource(const QUrl &source) = 0;
    // The source of the pass being played (or last prepared).
    virtual QUrl source() const = 0;
    // Frames shown since the player was made; stops counting while the picture stands still.
    virtual quint64 framesShown() const = 0;
    // True while the picture surface exists (from the first frame on): the area is black around
    // the picture. Until then, and after playback broke off or stopped, the panel background shows.
    virtual bool surfaceReady() const = 0;
    // True while playback runs (set by play(), ended by an error, stop() or the release).
    virtual bool isPlaying() const = 0;
    // Stops playback and lets go of the source (its connection or file); prepare() starts again.
    virtual void stop() = 0;
    // Stops and frees what the player holds; nothing of it runs afterwards.
    virtual void release() = 0;

    // The volume a player takes for a requested one.
    static double clampedVolume(double volume);

signals:
    // The opening has ended; ready is the ready flag.
    void prepared(bool ready);
    void surfaceReadyChanged();
    // Playback broke off after it had started (a stream error); the player stays stopped.
    void playbackBroke(const QString &reason);
    // The first pass from the source given to switchSource() has begun: the one before is let go.
    void sourceSwitched(const QUrl &source);
};
