/*
 * Builds the chime in memory: durations become whole sample counts, which size one zeroed buffer,
 * and the two decaying sines are written into it back to back.
 */
#include "platform/speech/chime.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace chime {

qint64 samplesOf(double seconds, int sampleRate)
{
    // A negative rate counts as 0, so no length is negative; 0.25 s at 22050 Hz is 5512.5, rounded
    // to 5513.
    return qint64(std::llround(seconds * std::max(0, sampleRate)));
}

QByteArray pcm(int sampleRate, double volume)
{
    // NaN would pass through the clamp, so a non-finite volume becomes 1.0; the peak of 16383.5
    // fits qint16.
    const double level = std::clamp(std::isfinite(volume) ? volume : 1.0, 0.0, 1.0) * 0.5 * 32767.0;
    const qint64 first = samplesOf(kFirstSeconds, sampleRate);
    const qint64 second = samplesOf(kSecondSeconds, sampleRate);
    const qint64 gap = samplesOf(kGapSeconds, sampleRate);
    // The gap is never written: its silence is this zero fill.
    QByteArray bytes(qsizetype(first + second + gap) * 2, '\0');
    auto *out = reinterpret_cast<qint16 *>(bytes.data());
    // Below 100 Hz, 5 ms rounds to 0 samples, and the envelope divides by this.
    const qint64 rise = std::max<qint64>(1, samplesOf(0.005, sampleRate));
    // One tone: a 5 ms rise against a click, then a fall to a tenth, ending at zero.
    auto tone = [&](qint64 from, qint64 count, double hz) {
        for (qint64 i = 0; i < count; ++i) {
            const double t = double(i) / sampleRate;
            const double fall = std::pow(0.1, double(i) / double(count));
            const double envelope = std::min(1.0, double(i) / double(rise)) * fall *
                                    std::min(1.0, double(count - i) / double(rise));
            out[from + i] = qint16(std::lround(level * envelope * std::sin(2.0 * std::numbers::pi * hz * t)));
        }
    };
    tone(0, first, kFirstHz);
    tone(first, second, kSecondHz);
    return bytes;
}

} // namespace chime
