#pragma once

#include <QObject>
#include <QSize>
#include <QString>

class QProcess;

// Makes a copy of the kept video for the screen: decoded, scaled to the size in device pixels the
// player would scale every frame to (black borders keeping the proportions, as the player adds
// them), its frame rate held at most to the screen's, and encoded as Motion JPEG in Matroska. Every
// frame of that copy is a picture of its own at the size it is shown at: the player decodes it with
// libjpeg-turbo and converts it, and scales nothing.
//
// The work is done by gst-launch-1.0 in a child process that disturbs nothing on screen: the
// lowest nice value, the idle scheduling class (it runs only on time no other thread wants), one
// processor for all its threads, and idle I/O priority. The copy is written to a partial file that
// the caller puts in place once it has checked it plays.
//
// One copy at a time; make() while one is being made gives that one up. Deleting the object ends the
// child process and removes its partial file.
class PreparedCopyMaker : public QObject
{
    Q_OBJECT
public:
    explicit PreparedCopyMaker(QObject *parent = nullptr);
    ~PreparedCopyMaker() override;

    // Why no copy can be made on this machine (no gst-launch-1.0, a missing GStreamer element);
    // empty when one can.
    static QString unavailableReason();

    // Starts making the copy of source at size and at most fps frames a second into partPath.
    void make(const QString &source, const QString &partPath, QSize size, int fps);
    // Gives the copy being made up; its partial file is removed. Nothing is signalled.
    void cancel();
    bool busy() const { return m_process != nullptr; }
    // The milliseconds the last copy took to make.
    qint64 lastMakeMs() const { return m_lastMakeMs; }

signals:
    // The partial file is whole (made) or gone (why says what failed).
    void finished(bool made, const QString &why);

private:
    void onProcessFinished();

    void closePart();

    QProcess *m_process = nullptr;
    QString m_partPath;
    int m_partFd = -1; // the partial file, opened here with no link followed, written by the child
    qint64 m_startedMs = 0;
    qint64 m_lastMakeMs = 0;
};
