#pragma once

#include <QByteArray>

// The call chime: two tones, a higher one and a lower one, each with a short rise and a bell-like
// fall, and a moment of silence before the words. Made by the program, never read from a file.
namespace chime {

constexpr double kFirstHz = 659.25;  // E5
constexpr double kSecondHz = 523.25; // C5
constexpr double kFirstSeconds = 0.25;
constexpr double kSecondSeconds = 0.40;
constexpr double kGapSeconds = 0.10; // silence between the chime and the words

// The chime's whole length, its closing silence included.
constexpr double seconds()
{
    return kFirstSeconds + kSecondSeconds + kGapSeconds;
}

// The samples of one tone or of the silence, at sampleRate (whole samples).
qint64 samplesOf(double seconds, int sampleRate);

// The chime as 16-bit mono PCM in the machine's byte order, at sampleRate, its loudest sample at
// volume (0..1) of half the full scale.
QByteArray pcm(int sampleRate, double volume);

} // namespace chime
