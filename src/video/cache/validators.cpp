/*
 * Reads the validators out of an answer's headers, compares them, writes them into request headers
 * and turns an answer into a verdict. It keeps no state between calls: conditionalHeaders() and
 * resumeHeaders() prepare a request, and interpret() judges the reply, filling Answer::offered
 * through offeredBy() before it looks at the status. A resumed download goes on only if the range
 * from parseContentRange() fits the Context and sameVersion() agrees.
 */
#include "video/cache/validators.h"

#include <QRegularExpression>
#include <algorithm>

namespace validators {

namespace {
QByteArray headerValue(const http::Headers &headers, QByteArrayView name)
{
    // Searched from the back, so of a repeated header the last one counts; a missing one gives an
    // empty value, which the callers treat as absent.
    for (auto it = headers.crbegin(); it != headers.crend(); ++it)
        if (it->first.compare(name, Qt::CaseInsensitive) == 0)
            return it->second;
    return {};
}
} // namespace

bool headerSafe(const QByteArray &value)
{
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

bool strongEtag(const QByteArray &etag)
{
    return !etag.isEmpty() && !etag.startsWith("W/");
}

bool sameVideo(const Validators &a, const Validators &b)
{
    if (a.length >= 0 && b.length >= 0 && a.length != b.length)
        return false;
    // An ETag on one side only makes the two differ, even when their dates match.
    if (!a.etag.isEmpty() || !b.etag.isEmpty())
        return a.etag == b.etag;
    return !a.lastModified.isEmpty() && a.lastModified == b.lastModified;
}

bool sameOffer(const Validators &a, const Validators &b)
{
    if (a.any() || b.any())
        return sameVideo(a, b);
    // Two unknown lengths (-1 and -1) count as the same offer here.
    return a.length == b.length;
}

Validators offeredBy(const http::Headers &headers)
{
    Validators offered;
    offered.etag = headerValue(headers, "ETag");
    offered.lastModified = headerValue(headers, "Last-Modified");
    bool ok = false;
    const qint64 length = headerValue(headers, "Content-Length").toLongLong(&ok);
    // A missing, unreadable or negative length becomes -1, so that 0 stays a real length.
    offered.length = ok && length >= 0 ? length : -1;
    return offered;
}

http::Headers conditionalHeaders(const Validators *copy, const Validators *refused)
{
    http::Headers headers;
    QList<QByteArray> tags;
    if (refused && !refused->etag.isEmpty())
        tags << refused->etag;
    if (copy && !copy->etag.isEmpty() && !tags.contains(copy->etag))
        tags << copy->etag;
    if (!tags.isEmpty())
        headers.append({"If-None-Match", tags.join(", ")});
    QByteArray date = refused ? refused->lastModified : QByteArray();
    if (date.isEmpty() && copy)
        date = copy->lastModified;
    if (!date.isEmpty())
        headers.append({"If-Modified-Since", date});
    return headers;
}

bool sameVersion(const Validators &download, const Validators &offered)
{
    if (!download.etag.isEmpty())
        return offered.etag == download.etag;
    if (!download.lastModified.isEmpty())
        return offered.lastModified == download.lastModified;
    return false;
}

QByteArray ifRangeOf(const Validators &download)
{
    // If-Range needs a strong comparison, so a tag such as W/"abc" is passed over for the date.
    return strongEtag(download.etag) ? download.etag : download.lastModified;
}

http::Headers resumeHeaders(const Validators &download, qint64 from)
{
    // With from = 500 this asks for bytes=500-, open to the end. ifRangeOf() should have given a
    // value first, or If-Range goes out empty.
    return {{"Range", "bytes=" + QByteArray::number(from) + "-"}, {"If-Range", ifRangeOf(download)}};
}

std::optional<ContentRange> parseContentRange(const QByteArray &value)
{
    static const QRegularExpression pattern(QStringLiteral("^\\s*bytes\\s+(\\d+)-(\\d+)/(\\d+)\\s*$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(value));
    if (!match.hasMatch())
        return std::nullopt;
    ContentRange range{match.captured(1).toLongLong(), match.captured(2).toLongLong(),
                       match.captured(3).toLongLong()};
    // A total of * has already failed the pattern. A number too big for qint64 converts to 0, so
    // an overflowing total is refused here, as last is never below 0.
    if (range.first > range.last || range.last >= range.total)
        return std::nullopt;
    return range;
}

Answer interpret(const Context &context, long status, const http::Headers &headers)
{
    Answer answer;
    answer.offered = offeredBy(headers);
    const Validators &offered = answer.offered;
    auto failed = [&answer](QString why) {
        answer.verdict = Verdict::Failed;
        answer.failure = std::move(why);
        return answer;
    };

    if (status == 304) {
        if (context.kind != RequestKind::Conditional)
            return failed(QStringLiteral("HTTP 304 to a request without validators"));
        answer.verdict = Verdict::Unchanged;
        return answer;
    }
    if (status >= 300 && status < 400) {
        const QString location = QString::fromLatin1(headerValue(headers, "Location")).left(200);
        return failed(QStringLiteral("HTTP %1, a redirect to %2, not followed").arg(status).arg(location));
    }
    // A 206 to any other kind of request falls through to the failure below.
    if (status == 206 && context.kind == RequestKind::Resume) {
        const QByteArray rangeHeader = headerValue(headers, "Content-Range");
        const QString shown = QString::fromLatin1(rangeHeader).left(100);
        const std::optional<ContentRange> range = parseContentRange(rangeHeader);
        const Validators &d = context.download;
        answer.verdict = Verdict::RangeElsewhere;
        // With 500 of 1000 bytes received, only 500-999/1000 continues. A download of unknown
        // length (-1) never does, since a parsed total is at least 1.
        if (!range || range->first != context.received || range->total != d.length ||
            range->last != range->total - 1) {
            answer.failure =
                QStringLiteral("a range reply (%1) that does not continue the download").arg(shown);
        } else if (!sameVersion(d, offered)) {
            // A server that ignores If-Range while its video changes sends the rest of another one.
            answer.failure = QStringLiteral("a range reply (%1) that does not name the version the download "
                                            "began with")
                                 .arg(shown);
        } else {
            answer.verdict = Verdict::Continues;
        }
        return answer;
    }
    if (status != 200)
        return failed(QStringLiteral("HTTP %1").arg(status));
    if (context.kind == RequestKind::Head) {
        // Equal lengths settle it only while the server sends no validators; once it does, any()
        // alone counts as changed.
        const bool changed = offered.length < 0 || offered.length != context.known.length || offered.any();
        answer.verdict = changed ? Verdict::HeadChanged : Verdict::Unchanged;
        return answer;
    }
    // A resume answered with 200 lands here too: the whole video is coming from byte 0, not the
    // missing rest.
    answer.verdict = Verdict::Video;
    return answer;
}

} // namespace validators
