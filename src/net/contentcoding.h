#pragma once

#include <QByteArray>
#include <string>

// The content codings of a reply body (its Content-Encoding header), undone here rather than in the
// HTTP client, so that a body survives a label that does not fit it. gzip (x-gzip; several members
// read in turn), deflate (the zlib format, or raw deflate as some servers send it), br and zstd, as
// far as the build has their libraries (decodedCodings() names them).
namespace contentcoding {

struct Decoded
{
    enum class Outcome {
        Decoded,  // body holds the decoded bytes
        AsSent,   // the label names no coding known here, or the bytes are not in it: body is as sent
        Cut,      // the coded stream ends before its end (a reply cut short)
        Damaged,  // the stream is in the coding but broken further on
        TooLarge, // decoding passed maxBytes
    };
    Outcome outcome = Outcome::Decoded;
    QByteArray body;
    // What was decoded or not, for the log and the failure text: "gzip", "br", "x-foo".
    std::string coding;
    // Why, for Cut, Damaged and AsSent.
    std::string words;
};

// Undoes label (the header's value: codings in the order they were applied, "identity" or empty for
// none) on body. The decoded body keeps spare room after its bytes (http::bodySpareBytes). maxBytes
// (0: no limit) bounds the decoded size.
Decoded decode(const QByteArray &label, QByteArray body, qint64 maxBytes);

// "gzip, deflate, br, zstd": the codings this build decodes.
std::string decodedCodings();

} // namespace contentcoding
