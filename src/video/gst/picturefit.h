#pragma once

#include <QSize>
#include <QtGlobal>

namespace gstvideo {

// A picture of the shown size (square pixels) fitted into area (both in device pixels): as large
// as fits at its proportions, one side the area's, the other rounded to the nearest pixel. The
// window player scales to it and places its window over it; a picture that already has that size
// (a copy prepared for the area) is only converted.
inline QSize fittedSize(QSize shown, QSize area)
{
    if (shown.isEmpty() || area.isEmpty())
        return area;
    const qint64 w = shown.width(), h = shown.height(), aw = area.width(), ah = area.height();
    // Across the whole width when the picture is at least as wide as the area (in proportion),
    // else across the whole height.
    if (w * ah >= h * aw)
        return QSize(area.width(), int(qBound<qint64>(1, (2 * aw * h + w) / (2 * w), ah)));
    return QSize(int(qBound<qint64>(1, (2 * ah * w + h) / (2 * h), aw)), area.height());
}

} // namespace gstvideo
