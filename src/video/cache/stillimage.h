#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>

// The still of the kept copy in the window's first frame. Read and decoded on a thread of its own
// from early in the start, so that the UI thread neither loads the image plugin nor decodes the
// picture on its way to the first frame; the scene loads it from the provider below
// ("image://still/<path>").
namespace stillimage {

// Begins reading the still of the copy that the record in folder names (nothing when it names none);
// a picture read before and not taken is let go. From the UI thread, as take() and discard().
void preloadFrom(const QString &folder);
// The picture of the file at path: the one read early when it is that file, unchanged (waited for
// while it is being read, and given up by the preload), else read now. Null when it cannot be read.
QImage take(const QString &path);
// Returns once the picture being read early is read.
void settle();
// Lets go of a picture read early that nothing took.
void discard();
// The address the scene loads the still at path from.
QUrl sourceFor(const QString &path);

// "image://still/<path, percent-encoded>": the picture at path, as take() gives it.
class Provider : public QQuickImageProvider
{
public:
    static constexpr const char *name = "still";
    Provider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace stillimage
