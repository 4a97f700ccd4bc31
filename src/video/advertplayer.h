#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <QUrl>

// Frame timing seen where the picture is handed to the screen: the count feeds the stall watch, the
// gaps measure the loop point.
struct FrameTiming
{
    quint64 frames = 0;
    quint64 loops = 0;           // passes begun after the first one
    double largestLoopGapMs = 0; // the largest gap between the last frame of a pass and the next one's first
    double lastLoopGapMs = 0;
    double lastFrameMs = 0; // how long the last frame is to be shown (0: not known)
};

// The player behind the advertisement panel: opened for a source address, then played in a loop.
// Two kinds draw the picture: a GStreamer pipeline into a native window of its own over the video
// area (X11), and Qt Multimedia into VideoOutputs of the scene (everywhere else). The panel knows
// only this interface; a factory makes the kind the configuration and the platform ask for.
//
// What a player is doing is one State, set in one place (setState) and told by one signal; the
// ready flag, playing and the picture surface are read off it.
class AdvertPlayer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
public:
    enum class State {
        Idle,      // nothing opened: made, or stopped
        Waiting,   // prepare() given; waits for its picture surface before it opens the source
        Opening,   // opening the source
        Opened,    // open, its length known; waits for play()
        Starting,  // play() given; no frame on screen yet
        Playing,   // frames on screen
        Buffering, // a stream ran short of data after its first frame: paused until it has enough
        NotOpened, // the source could not be opened (errorText() says why)
        Broken,    // playback broke off after it had started (errorText() says why)
        Released,  // nothing of it runs any more
    };
    Q_ENUM(State)

    using QObject::QObject;
    ~AdvertPlayer() override = default;

    // "window" or "scene": how the picture is drawn.
    virtual QString outputName() const = 0;
    // False when there is no playback backend at all on this system.
    virtual bool isAvailable() const = 0;
    // Starts opening the source; the state leaves Waiting/Opening for Opened or NotOpened later,
    // never before this returns. Called again (after a failed opening, a break or stop()), it drops
    // what it had and opens the source anew.
    virtual void prepare(const QUrl &source) = 0;
    // 0 silent to 1 full; values outside that range are clamped, NaN is silent.
    virtual void setVolume(double volume) = 0;
    virtual void play() = 0;
    virtual void setLooping(bool on) = 0;
    // The source played from the next loop boundary on; the current pass plays to its end.
    // sourceSwitched() tells when the first pass from it has begun.
    virtual void switchSource(const QUrl &source) = 0;
    // Stops playback and lets go of the source (its connection or file); prepare() starts again.
    virtual void stop() = 0;
    // Stops and frees what the player holds; nothing of it runs afterwards.
    virtual void release() = 0;
    // The scene's picture element(s) for a player that draws in the scene; others ignore it.
    virtual void setSceneOutput(QObject *output) { Q_UNUSED(output); }

    State state() const { return m_state; }
    // Why the opening failed or playback broke off (NotOpened, Broken); empty otherwise.
    QString errorText() const { return m_errorText; }
    // The source of the pass being played (or last prepared).
    QUrl source() const { return m_source; }
    // Frames shown since the player was made (it stops counting while the picture stands still),
    // and the gaps at the loop point.
    virtual FrameTiming frameTiming() const = 0;
    quint64 framesShown() const { return frameTiming().frames; }
    // Where playback is in the pass, in milliseconds; -1 when it does not say.
    virtual qint64 positionMs() const { return -1; }
    // The size in device pixels the player scales every frame to on the CPU (a copy of the video made
    // at this size plays without that work); empty where the picture is scaled for free (an Xv port,
    // the scene's GPU) or the size is not known yet. scaledFrameSizeChanged() tells a change.
    virtual QSize scaledFrameSize() const { return {}; }
    // Whether it scales on the CPU at all: then an empty scaledFrameSize() means "not known yet".
    virtual bool scalesFrames() const { return false; }

    // The ready flag: the video is open and its length is known.
    bool isReady() const { return isReady(m_state); }
    // Playback runs: from play() until an error, stop() or the release.
    bool isPlaying() const { return isPlaying(m_state); }
    // The picture surface exists (from the first frame on): the area is black around the picture.
    // Until then, and after playback broke off or stopped, the panel background shows.
    bool surfaceReady() const { return surfaceReady(m_state); }

    static bool isReady(State state);
    static bool isPlaying(State state);
    static bool surfaceReady(State state);
    // The volume a player takes for a requested one.
    static double clampedVolume(double volume);

signals:
    void stateChanged(AdvertPlayer::State state);
    // A pass has been shown to its end and the next has begun (from the same source, or from the
    // one given to switchSource(): sourceSwitched() follows then).
    void looped();
    // The first pass from the source given to switchSource() has begun: the one before is let go.
    void sourceSwitched(const QUrl &source);
    void scaledFrameSizeChanged();

protected:
    // The one place the state changes; why goes with NotOpened and Broken.
    void setState(State state, const QString &why = {});
    void setSource(const QUrl &source) { m_source = source; }

private:
    State m_state = State::Idle;
    QString m_errorText;
    QUrl m_source;
};
