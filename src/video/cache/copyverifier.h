#pragma once

#include "video/cache/copyverdicts.h"

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

// Whether a file is a video this machine plays: its container is taken apart and its first picture
// decoded, off the UI thread (or without blocking it), within a time limit. A finished download
// becomes the kept copy only once this has said yes.
//
// One check per object: verify() starts it, finished() gives the answer once, from the event loop.
// Deleting the object gives the check up (nothing is signalled then).
class CopyVerifier : public QObject
{
    Q_OBJECT
public:
    using Maker = std::function<std::unique_ptr<CopyVerifier>()>;
    // The one this build has: GStreamer where it is built in, else Qt Multimedia.
    static std::unique_ptr<CopyVerifier> make();

    virtual void verify(const QString &path, std::chrono::milliseconds limit) = 0;

    // Where the first picture of a file that plays is written as a still (a JPEG, at most
    // maxStillSize), before finished() says yes; empty (the default): none is written. A still that
    // cannot be written leaves no file and changes nothing of the answer.
    void setStillPath(const QString &path) { m_stillPath = path; }
    QString stillPath() const { return m_stillPath; }
    static constexpr QSize maxStillSize = copyverdicts::maxStillSize;

    // After a "no" from finished(): true when that answer says nothing of the file, because the
    // check itself could not be done (its process ran out of memory or was killed); the why begins
    // "cannot be checked: ". The file may well play: it is not to be judged by this answer.
    bool undecided() const { return m_undecided; }

signals:
    // why is empty when the file plays; else it says why not: "not a video: text/html", "not a
    // video: audio/mpeg without a picture", "cannot be decoded: ...".
    void finished(bool plays, const QString &why);

protected:
    using QObject::QObject;
    // The reason for a file that holds no picture, by the media type of what it holds (empty or
    // application/octet-stream: data of no known kind).
    static QString notAVideo(const QString &type);
    static QString cannotBeDecoded(const QString &detail);
    static QString noPictureWithin(std::chrono::milliseconds limit);
    // Writes picture to path as the still (scaled down to fit maxStillSize); any thread. False, and
    // no file at path, when it cannot be written.
    static bool writeStill(const QImage &picture, const QString &path);
    // Marks the answer about to be given as undecided().
    void setUndecided() { m_undecided = true; }

private:
    QString m_stillPath;
    bool m_undecided = false;
};
