#pragma once

#include "video/cache/copyverifier.h"

#include <QTimer>

class QMediaPlayer;
class QVideoSink;

// The check of a file by Qt Multimedia (the system's media backend on Windows): a QMediaPlayer with
// no audio output plays it into a QVideoSink until the first valid frame arrives. The player works
// on threads of its own; this object only waits for its signals. A file that does not open is named
// by the media type of its content (QMimeDatabase).
class QtCopyVerifier : public CopyVerifier
{
    Q_OBJECT
public:
    explicit QtCopyVerifier(QObject *parent = nullptr);
    ~QtCopyVerifier() override;

    void verify(const QString &path, std::chrono::milliseconds limit) override;

private:
    void finish(bool plays, const QString &why);
    QString failure(const QString &detail) const;

    QString m_path;
    QMediaPlayer *m_player = nullptr;
    QVideoSink *m_sink = nullptr;
    QTimer m_limit;
    bool m_done = false;
};
