/*
 * Undoes the content codings of a reply body. decode() walks the label from its last coding to its
 * first and feeds each step's output to the next; decodeOne() picks the library, whose loop fills
 * a fixed buffer that append() adds to the body while it stays within maxBytes. The first step
 * that does not end as Decoded stops the walk, and its outcome is returned with an empty body. The
 * QD_HAVE_ switches decide which codings are known.
 */
#include "net/contentcoding.h"

#include "net/httpclient.h"

#include <QList>
#include <algorithm>
#include <vector>

#ifdef QD_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef QD_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#ifdef QD_HAVE_ZSTD
#include <zstd.h>
#endif

namespace contentcoding {
namespace {

using Outcome = Decoded::Outcome;

// Output room for one turn of a decoder loop. The limit is checked turn by turn, so a small body
// that unpacks hugely is stopped within a chunk of maxBytes.
constexpr size_t kChunk = 64 * 1024;

Decoded outcome(Outcome kind, std::string coding, std::string words = {})
{
    Decoded d;
    d.outcome = kind;
    d.coding = std::move(coding);
    d.words = std::move(words);
    return d;
}

// Appends a decoded piece unless it takes the body past maxBytes.
bool append(QByteArray &out, const char *data, size_t size, qint64 maxBytes)
{
    // The bound is inclusive: with 90 bytes held and a limit of 100, a piece of 10 is taken and
    // one of 11 is refused whole.
    if (maxBytes > 0 && qint64(out.size()) + qint64(size) > maxBytes)
        return false;
    out.append(data, qsizetype(size));
    return true;
}

#ifdef QD_HAVE_ZLIB
// windowBits 31: gzip, with every member after the first read in turn; 15: the zlib format; -15: raw
// deflate.
Decoded inflateAll(const QByteArray &in, int windowBits, const std::string &coding, qint64 maxBytes)
{
    z_stream z{};
    if (inflateInit2(&z, windowBits) != Z_OK)
        return outcome(Outcome::Damaged, coding, "zlib cannot start");
    // The input is handed over in one go, so running out of it means the stream was cut. The cast
    // only suits zlib's non-const pointer; inflate does not write there.
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    z.avail_in = uInt(in.size());
    Decoded d = outcome(Outcome::Decoded, coding);
    std::vector<char> buffer(kChunk);
    int members = 1;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef *>(buffer.data());
        z.avail_out = uInt(buffer.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t got = buffer.size() - z.avail_out;
        // Taken before rc is looked at, since the call that ends the stream can also deliver its
        // last bytes.
        if (!append(d.body, buffer.data(), got, maxBytes)) {
            d.outcome = Outcome::TooLarge;
            break;
        }
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0)
                break;
            if (windowBits == 31 && z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
                ++members; // RFC 1952: a gzip file may hold several members, one after the other
                // Clears the decoding state but keeps windowBits and the place in the input, so
                // the next member's output joins the same body.
                inflateReset(&z);
                continue;
            }
            d.outcome = Outcome::Damaged;
            d.words = std::to_string(z.avail_in) + " bytes after the end of the " + coding + " stream";
            break;
        }
        if (rc == Z_OK)
            continue;
        // inflate returns Z_OK as long as it makes progress, so a cut stream shows one turn later,
        // with no input left. An empty body ends here on the first turn.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            d.outcome = Outcome::Cut;
            d.words = "the " + coding + " stream ends before its end" +
                      (members > 1 ? " (in member " + std::to_string(members) + ")" : std::string());
            break;
        }
        d.outcome = Outcome::Damaged;
        d.words =
            std::string("the ") + coding + " stream is damaged (" + (z.msg ? z.msg : "zlib error") + ")";
        break;
    }
    inflateEnd(&z);
    return d;
}
#endif

#ifdef QD_HAVE_BROTLI
Decoded brotli(const QByteArray &in, qint64 maxBytes)
{
    BrotliDecoderState *state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return outcome(Outcome::Damaged, "br", "brotli cannot start");
    const uint8_t *next = reinterpret_cast<const uint8_t *>(in.constData());
    size_t available = size_t(in.size());
    Decoded d = outcome(Outcome::Decoded, "br");
    std::vector<char> buffer(kChunk);
    for (;;) {
        uint8_t *out = reinterpret_cast<uint8_t *>(buffer.data());
        size_t room = buffer.size();
        const BrotliDecoderResult rc =
            BrotliDecoderDecompressStream(state, &available, &next, &room, &out, nullptr);
        // room is what the decoder left unused, so the difference is this turn's output.
        if (!append(d.body, buffer.data(), buffer.size() - room, maxBytes)) {
            d.outcome = Outcome::TooLarge;
            break;
        }
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            if (available > 0) {
                d.outcome = Outcome::Damaged;
                d.words = std::to_string(available) + " bytes after the end of the br stream";
            }
            break;
        }
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            d.outcome = Outcome::Cut;
            d.words = "the br stream ends before its end";
            break;
        }
        d.outcome = Outcome::Damaged;
        d.words = std::string("the br stream is damaged (") +
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)) + ")";
        break;
    }
    BrotliDecoderDestroyInstance(state);
    return d;
}
#endif

#ifdef QD_HAVE_ZSTD
Decoded zstd(const QByteArray &in, qint64 maxBytes)
{
    ZSTD_DStream *stream = ZSTD_createDStream();
    if (!stream)
        return outcome(Outcome::Damaged, "zstd", "zstd cannot start");
    ZSTD_inBuffer input{in.constData(), size_t(in.size()), 0};
    Decoded d = outcome(Outcome::Decoded, "zstd");
    std::vector<char> buffer(kChunk);
    size_t rc = 0;
    for (;;) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        rc = ZSTD_decompressStream(stream, &output, &input);
        // rc carries either an error code or a size hint in one size_t, so it is tested before
        // anything else uses it.
        if (ZSTD_isError(rc)) {
            d.outcome = Outcome::Damaged;
            d.words = std::string("the zstd stream is damaged (") + ZSTD_getErrorName(rc) + ")";
            break;
        }
        if (!append(d.body, buffer.data(), output.pos, maxBytes)) {
            d.outcome = Outcome::TooLarge;
            break;
        }
        if (output.pos == output.size)
            continue; // more may be waiting inside
        if (input.pos == input.size) {
            if (rc != 0) { // a frame not finished
                d.outcome = Outcome::Cut;
                d.words = "the zstd stream ends before its end";
            }
            break;
        }
        // rc == 0 with input left: the next frame follows (frames are read in turn, as zstd does).
    }
    ZSTD_freeDStream(stream);
    return d;
}
#endif

// One coding undone.
Decoded decodeOne(const std::string &coding, const QByteArray &in, qint64 maxBytes)
{
#ifdef QD_HAVE_ZLIB
    if (coding == "gzip" || coding == "x-gzip")
        return inflateAll(in, 31, "gzip", maxBytes);
    if (coding == "deflate") {
        // The zlib format as RFC 9110 says, or the raw deflate some servers send under that name.
        const bool zlibHeader =
            in.size() >= 2 && (uchar(in[0]) & 0x0f) == 8 && ((uchar(in[0]) << 8) | uchar(in[1])) % 31 == 0;
        // A body starting 78 9c counts as zlib: the low half of 0x78 is 8, and 0x789c is 30876, or
        // 31 * 996. A body under two bytes is read as raw deflate.
        Decoded d = inflateAll(in, zlibHeader ? 15 : -15, "deflate", maxBytes);
        return d;
    }
#endif
#ifdef QD_HAVE_BROTLI
    if (coding == "br")
        return brotli(in, maxBytes);
#endif
#ifdef QD_HAVE_ZSTD
    if (coding == "zstd")
        return zstd(in, maxBytes);
#endif
    // A coding whose library is not built in ends here too, just like an unknown name.
    return outcome(Outcome::AsSent, coding, "not a coding decoded here");
}

} // namespace

Decoded decode(const QByteArray &label, QByteArray body, qint64 maxBytes)
{
    // Codings in the order they were applied: undone from the last.
    std::vector<std::string> codings;
    // For "gzip, br" the list is gzip then br, so br is undone first. Empty parts, as from a stray
    // comma, are skipped.
    for (const QByteArray &part : label.split(',')) {
        const QByteArray coding = part.trimmed().toLower();
        if (!coding.isEmpty() && coding != "identity")
            codings.push_back(coding.toStdString());
    }
    Decoded d;
    d.body = std::move(body);
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        Decoded step = decodeOne(*it, d.body, maxBytes);
        // coding and words of the result name the failing step alone. Its body may be a partial
        // decode, so it is dropped.
        if (step.outcome != Outcome::Decoded) {
            step.body = QByteArray();
            return step;
        }
        // Put in front, so the text regains the label's order: "br", then "gzip, br".
        d.coding = d.coding.empty() ? *it : *it + ", " + d.coding;
        d.body = std::move(step.body);
    }
    // Applies to a body without codings too. Only the capacity grows; the size still counts the
    // body's own bytes.
    if (d.body.capacity() < d.body.size() + http::bodySpareBytes)
        d.body.reserve(d.body.size() + http::bodySpareBytes);
    return d;
}

// Each name must stay under the same switch as its branch in decodeOne(), or the list and the
// decoding disagree.
std::string decodedCodings()
{
    std::vector<std::string> names;
#ifdef QD_HAVE_ZLIB
    names.insert(names.end(), {"gzip", "deflate"});
#endif
#ifdef QD_HAVE_BROTLI
    names.push_back("br");
#endif
#ifdef QD_HAVE_ZSTD
    names.push_back("zstd");
#endif
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

} // namespace contentcoding
