#pragma once

#include "net/httpclient.h"

#include <QByteArray>
#include <QString>
#include <optional>

// What names one version of the server's video: its ETag, its Last-Modified date and its length
// (-1: not known).
struct Validators
{
    QByteArray etag;
    QByteArray lastModified;
    qint64 length = -1;
    bool any() const { return !etag.isEmpty() || !lastModified.isEmpty(); }
};

// The HTTP rules of the cache's checks and downloads, as pure functions of what the cache knows
// and what the server answered: which header lines a request carries, and what an answer means.
namespace validators {

// The kinds of request the cache makes. Plain: a GET without conditions (nothing kept yet);
// Conditional: a GET naming the videos the cache knows (If-None-Match, If-Modified-Since); Head: a
// check by the length alone, for a server that sends no validators; Resume: the rest of a download
// (Range, If-Range).
enum class RequestKind { Plain, Conditional, Head, Resume };

// Text that can go back to the server in a header: printable, no line breaks.
bool headerSafe(const QByteArray &value);
bool strongEtag(const QByteArray &etag);

// Whether two descriptions name the same video: no two known lengths that differ, and the same ETag
// where either has one, else the same Last-Modified date.
bool sameVideo(const Validators &a, const Validators &b);

// Whether two answers name one video; without validators on either side, by the length alone.
bool sameOffer(const Validators &a, const Validators &b);

// The validators an answer's header lines give (ETag, Last-Modified, Content-Length).
Validators offeredBy(const http::Headers &headers);

// The header lines of a conditional check. The video refused last (the server's current one, which
// cannot be kept) and the kept copy both count as unchanged; a date can name only one of them, the
// refused one's when it has one.
http::Headers conditionalHeaders(const Validators *copy, const Validators *refused);

// Whether an answer names the version a download began with: the same ETag where the download has
// one, else the same Last-Modified date; never without either.
bool sameVersion(const Validators &download, const Validators &offered);

// The validator If-Range can carry for a download: a strong ETag, else the Last-Modified date; empty
// when it has neither, and then the download cannot go on where it stopped.
QByteArray ifRangeOf(const Validators &download);
// The header lines asking for the rest of a download from byte from on.
http::Headers resumeHeaders(const Validators &download, qint64 from);

// "bytes <first>-<last>/<total>" of a 206 answer.
struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
};
std::optional<ContentRange> parseContentRange(const QByteArray &value);

// What the cache knows when an answer comes: the kind of request, and for a HEAD the video it has
// (the refused one, else the kept copy), for a resumed download its validators and what it holds.
struct Context
{
    RequestKind kind = RequestKind::Plain;
    Validators known;
    Validators download;
    qint64 received = 0;
};

enum class Verdict {
    Unchanged,      // a 304 to a conditional check, or a HEAD that shows the video the cache has
    HeadChanged,    // a HEAD that shows another length, or validators: worth a GET
    Video,          // a 200 with the whole of a video, named by Answer::offered
    Continues,      // a 206 with the rest of the download, from where its file stops, of the same
                    // version (sameVersion())
    RangeElsewhere, // a 206 that is not the rest of the download (another range, another version,
                    // or no validator to tell): it starts again from byte 0
    Failed,         // not an answer the cache can use (a redirect, an error status, ...): failure says
};

struct Answer
{
    Verdict verdict = Verdict::Failed;
    Validators offered;
    QString failure; // for Failed and RangeElsewhere
};

// What the status and header lines of an answer mean.
Answer interpret(const Context &context, long status, const http::Headers &headers);

} // namespace validators
