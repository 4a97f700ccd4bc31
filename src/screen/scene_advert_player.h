#pragma once

#include "screen/advertplayer.h"

#include <QPointer>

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
    void release() override;

    // The picture element (a QML VideoOutput) that shows the current frame; null detaches it.
    void setVideoOutput(QObject *output);
    QMediaPlayer *mediaPlayer() const { return m_player; }
    QAudioOutput *audioOutput() const { return m_audio; }

private:
    void checkPrepared();
    void settle(bool ready);
    void attachSink();
    void onFrame(const QVideoFrame &frame);
    void onPosition(qint64 position);

    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_audio = nullptr;
    QPointer<QObject> m_output;
    QMetaObject::Connection m_frameConnection;
    QUrl m_nextSource;
    qint64 m_lastPosition = 0;
    quint64 m_frames = 0;
    bool m_preparing = false;
    bool m_ready = false;
    bool m_surfaceReady = false;
    bool m_broken = false;
};
