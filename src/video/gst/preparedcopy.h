#pragma once

#include <QObject>
#include <QSize>
#include <QString>

class QProcess;
class QTimer;

// Makes a copy of the kept video for the screen: decoded, scaled and converted to the picture the
// window player would draw in an area of the given size in device pixels (the largest that fits at
// the video's proportions, never larger than the video itself; the black bands are left to the
// player), its frame rate held at most to the screen's, and encoded as H.264 High 4:4:4 (full-range
// BT.709, every colour sample kept, no CABAC and no deblocking filter) in Matroska, below a given
// number of bytes. The player decodes it and converts it, and scales nothing.
//
// The work is done by queue-display-prepare (beside the display's executable) in a child process
// that disturbs nothing on screen: the lowest nice value, the idle scheduling class (it runs only on
// time no other thread wants), one processor for all its threads, one decoder thread, and idle I/O
// priority. It is in a process group of its own and is killed with the display (the parent-death
// signal); it is given up when it takes longer than a limit scaled to the clip's length. The copy is
// written to a partial file that the caller puts in place once it has checked it plays.
//
// One copy at a time; make() while one is being made gives that one up. Deleting the object ends the
// child process and removes its partial file.
class PreparedCopyMaker : public QObject
{
    Q_OBJECT
public:
    explicit PreparedCopyMaker(QObject *parent = nullptr);
    ~PreparedCopyMaker() override;

    // Why no copy can be made on this machine (no queue-display-prepare, a missing GStreamer
    // element); empty when one can.
    static QString unavailableReason();
    // The program that makes the copy; empty when there is none.
    static QString program();

    // Starts making the copy of source for an area of size (device pixels), at most fps frames a
    // second, at most maxBytes long, into partPath.
    void make(const QString &source, const QString &partPath, QSize size, int fps, qint64 maxBytes);
    // Gives the copy being made up; its partial file is removed. Nothing is signalled.
    void cancel();
    bool busy() const { return m_process != nullptr; }
    // The milliseconds the last copy took to make.
    qint64 lastMakeMs() const { return m_lastMakeMs; }
    // The last copy was given up because its program was killed by a signal from outside (most
    // likely the kernel's out-of-memory killer): the same file may well be made at another time.
    bool lastWasKilled() const { return m_lastKilled; }

signals:
    // The partial file is whole (made) or gone (why says what failed; tooLarge: it would not fit in
    // its bytes).
    void finished(bool made, const QString &why, bool tooLarge = false);

private:
    void onProcessFinished();
    void onOutput();
    void onTimeLimit();

    QProcess *m_process = nullptr;
    QTimer *m_limit = nullptr;
    qint64 m_maxBytes = 0;
    bool m_lastKilled = false;
    qint64 m_limitMs = 0;
    bool m_timedOut = false;
    QString m_partPath;
    qint64 m_startedMs = 0;
    qint64 m_lastMakeMs = 0;
};
