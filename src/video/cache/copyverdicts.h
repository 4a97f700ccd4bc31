#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <chrono>

// The answers of the check of a copy and the still it leaves, shared by the display and the
// checking process it starts (queue-display-check), which has no QObject of the display's.
namespace copyverdicts {

// The reason for a file that holds no picture, by the media type of what it holds (empty or
// application/octet-stream: data of no known kind).
QString notAVideo(const QString &type);
QString cannotBeDecoded(const QString &detail);
QString noPictureWithin(std::chrono::milliseconds limit);
// The start of an answer that says nothing of the file: the check itself could not be done.
QString cannotBeChecked(const QString &detail);

// The largest still written.
inline constexpr QSize maxStillSize{1280, 720};
// Writes picture to path as the still (a JPEG, scaled down to fit maxStillSize); any thread. False,
// and no file at path, when it cannot be written.
bool writeStill(const QImage &picture, const QString &path);

} // namespace copyverdicts
