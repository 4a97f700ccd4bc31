#pragma once

#include "video/advertplayer.h"

#include <QPointer>
#include <QTimer>

class QAudioOutput;
class QMediaPlayer;
class QVideoFrame;

// Qt Multimedia's player drawing into a VideoOutput of the scene (the system's media backend on
// Windows, GStreamer on Linux). The scene redraws the whole window for every frame.
class SceneAdvertPlayer final : public AdvertPlayer
{
    Q_OBJECT
public:
    explicit SceneAdvertPlayer(QObject *parent = nullptr);
    ~SceneAdvertPlayer() override;

    QString outputName() const override { return QStringLiteral("scene"); }
    bool isAvailable() const override;
    void prepare(const QUrl &source) override;
    bool isReady() const override { return m_ready; }
    void setVolume(double volume) override;
    void play() override;
    void setLooping(bool on) override;
    void switchSource(const QUrl &source) override;
    QUrl source() const override;
    quint64 framesShown() const override { return m_frames; }
    bool surfaceReady() const override { return m_surfaceReady; }
    bool isPlaying() const override;
    void stop() override;
    void release() override;

    // The picture element (a QML VideoOutput) that shows the current frame; null detaches it.
    void setVideoOutput(QObject *output);
    // A second VideoOutput over the first, shown while holdingFrame(): when the source changes at
    // the loop boundary it keeps the old source's last frame on screen until the new one's first
    // frame is there (changing the source empties the picture element in between).
    void setHeldFrameOutput(QObject *output);
    bool holdingFrame() const { return m_holding; }
    QMediaPlayer *mediaPlayer() const { return m_player; }
    QAudioOutput *audioOutput() const { return m_audio; }

signals:
    void holdingFrameChanged();

private:
    void checkPrepared();
    void setHolding(bool holding);
    void settle(bool ready);
    void attachSink();
    void onFrame(const QVideoFrame &frame);
    void onPosition(qint64 position);
    void dropSurface();

    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_audio = nullptr;
    QPointer<QObject> m_output;
    QPointer<QObject> m_heldOutput;
    QTimer m_holdLimit;
    QMetaObject::Connection m_frameConnection;
    QUrl m_source;
    QUrl m_nextSource;
    qint64 m_lastPosition = 0;
    quint64 m_frames = 0;
    bool m_preparing = false;
    bool m_loadingSeen = false;
    bool m_ready = false;
    bool m_surfaceReady = false;
    bool m_broken = false;
    bool m_holding = false;
    bool m_newSourceLoaded = false;
};
