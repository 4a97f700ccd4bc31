// libFuzzer target: a reply body undone by its content coding (contentcoding::decode). The first
// byte picks the label (gzip, deflate, br, zstd, two of them, an unknown one), the rest is the body.
// Whatever the bytes, decoding ends, stays within its limit and gives a body only when it decoded.
#include "net/contentcoding.h"

#include <QByteArray>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const char *const labels[] = {"gzip",     "deflate",      "br",        "zstd",
                                         "gzip, br", "x-gzip, zstd", "x-squeeze", ""};
    const QByteArray label = labels[data[0] % (sizeof labels / sizeof *labels)];
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    constexpr qint64 limit = 1 << 20;
    const contentcoding::Decoded decoded = contentcoding::decode(label, body, limit);
    using Outcome = contentcoding::Decoded::Outcome;
    if (decoded.body.size() > limit || (decoded.outcome != Outcome::Decoded && !decoded.body.isEmpty())) {
        std::fprintf(stderr, "fuzz_coding: %lld bytes for outcome %d\n", qint64(decoded.body.size()),
                     int(decoded.outcome));
        std::abort();
    }
    return 0;
}
