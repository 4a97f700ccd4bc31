#pragma once

#include "status/statussnapshot.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <memory>

class AppContext;
class QQuickWindow;

// The UI thread's side of the status endpoint: it copies the display's facts into a snapshot, from
// the parts the application context hands down (the load health, the model, the cycle's and the
// video panel's reports, the speech engine, the sleep) and from the window; and it grabs what the
// window shows. Both only when asked, and each is a copy: nothing here changes the display.
//
// The picture: with the video in a native window of its own (X11), what the X server shows in the
// window's place, so that the video is in it; else the scene as Qt Quick renders it (the video of
// the scene output included); when the first gives nothing (a platform that cannot read the
// screen), the second.
class StatusCollector : public QObject
{
    Q_OBJECT
public:
    // app and window are not owned; either may go before this object.
    StatusCollector(AppContext *app, QQuickWindow *window, QDateTime startedAt, QObject *parent = nullptr);
    ~StatusCollector() override;

    StatusSnapshot collect() const;
    QImage grab() const;

public slots:
    // Make a snapshot (or a picture) and hand it out with snapshotReady (pictureReady).
    void snapshotWanted();
    void pictureWanted();

signals:
    void snapshotReady(std::shared_ptr<const StatusSnapshot> snapshot);
    void pictureReady(QImage picture);

private:
    QPointer<AppContext> m_app;
    QPointer<QQuickWindow> m_window;
    QDateTime m_startedAt;
    // The time up, on the monotonic clock: a wall clock set forward or back does not move it.
    QElapsedTimer m_uptime;
    qint64 m_uptimeBaseMs = 0; // from the start to this collector's making
};
