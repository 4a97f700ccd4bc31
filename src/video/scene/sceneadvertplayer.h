#pragma once

#include "video/advertplayer.h"
#include "video/framemeter.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QQuickWindow>
#include <array>
#include <atomic>
#include <memory>

class QAudioOutput;
class QMediaPlayer;
class QVideoFrame;

// Qt Multimedia's player drawing into VideoOutputs of the scene (the system's media backend on
// Windows, GStreamer on Linux). The scene redraws the whole window for every frame.
//
// It has two lanes, each a media player with a VideoOutput of its own (SceneVideoOutput.qml shows
// the front one). The front lane plays and loops; a source given to switchSource() is opened in the
// back lane beforehand and waits there, paused on its first frame, until the front lane's pass
// ends; then the lanes change places, so the last frame of one pass stays up until the first of the
// next.
//
// A player is opened only once its VideoOutput is in a window whose rendering is set up (one frame
// of that window has been shown): Qt Multimedia 6.4 swaps the sink of a VideoOutput when the window
// first sets up its rendering, and a pipeline that delivers frames into that swap fails.
class SceneAdvertPlayer : public AdvertPlayer
{
    Q_OBJECT
    Q_PROPERTY(int frontLane READ frontLane NOTIFY frontLaneChanged)
    Q_PROPERTY(bool surfaceReady READ surfaceReady NOTIFY surfaceChanged)
public:
    explicit SceneAdvertPlayer(QObject *parent = nullptr);
    ~SceneAdvertPlayer() override;

    QString outputName() const override { return QStringLiteral("scene"); }
    bool isAvailable() const override;
    void prepare(const QUrl &source) override;
    void setVolume(double volume) override;
    void play() override;
    void setLooping(bool on) override;
    void switchSource(const QUrl &source) override;
    void stop() override;
    void release() override;
    // SceneVideoOutput.qml: its two VideoOutputs, properties "first" and "second".
    void setSceneOutput(QObject *output) override;
    FrameTiming frameTiming() const override;
    qint64 positionMs() const override;

    // The lane whose VideoOutput shows (0: "first", 1: "second").
    int frontLane() const { return m_front; }
    // The front lane's media player and audio output.
    QMediaPlayer *mediaPlayer() const;
    QAudioOutput *audioOutput() const;

signals:
    void frontLaneChanged();
    void surfaceChanged();

private:
    struct Lane;
    enum class Standby { None, Opening, Ready };

    Lane &front() { return *m_lanes[size_t(m_front)]; }
    Lane &back() { return *m_lanes[size_t(1 - m_front)]; }
    void makeLane(int index);
    void dropLane(int index, bool now = false);
    void attachLane(int index);
    void watchSurface();
    void onSurfaceShown();
    void open();
    void onStatus(int lane);
    void onError(int lane, const QString &text);
    void onBufferProgress(int lane);
    void onFrameShown(int lane);                           // UI thread, after a frame of that lane
    void frameArrived(int lane, const QVideoFrame &frame); // the thread that delivers frames
    void handOver();
    void dropStandby();
    void breakOff(const QString &reason);
    void clearLanes();

    std::array<std::unique_ptr<Lane>, 2> m_lanes;
    QPointer<QObject> m_output;
    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_windowShown;
    bool m_surfaceUsable = false; // a frame of the output's window has been shown since it was attached
    int m_front = 0;
    bool m_looping = false;
    bool m_released = false;
    double m_volume = 0.0;
    bool m_loadingSeen = false;
    QUrl m_nextSource;
    Standby m_standby = Standby::None;
    bool m_handingOver = false;
    bool m_full = false; // the front lane's stream had all it needs at the last look

    // Written where the frames arrive, read on the owner's thread.
    std::atomic<int> m_active{-1}; // the lane whose frames count (-1: none)
    FrameMeter m_meter;
    std::atomic<qint64> m_lastStartUs{-1};
    std::atomic<qint64> m_durationMs{0}; // of the lane whose frames count
    int m_shortPasses = 0; // passes in a row that ended before half the length (where frames arrive)
    std::atomic<bool> m_firstFramePending{false}; // the next frame is the first since play()
};
