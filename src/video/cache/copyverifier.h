#pragma once

#include <QObject>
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
};
