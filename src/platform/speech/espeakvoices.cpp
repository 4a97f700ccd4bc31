// EspeakEngine: the choice of a voice for a language, and the settings in espeak-ng's own units
// (the synthesis and its thread are in espeakengine.cpp).
#include "platform/speech/espeakengine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <espeak-ng/speak_lib.h>

namespace {

// std::clamp lets a NaN through and rounding one gives no defined integer, so the settings pass
// through here first.
double finiteOr(double value, double fallback)
{
    return std::isfinite(value) ? value : fallback;
}

} // namespace

// Only the wanted tag is normalized, " en_GB" to "en-gb"; chooseVoice() compares it with the
// voices' languages as they stand.
QString EspeakEngine::normalizedTag(const QString &tag)
{
    QString t = tag.trimmed().toLower();
    t.replace(QLatin1Char('_'), QLatin1Char('-'));
    return t;
}

const EspeakEngine::Voice *EspeakEngine::chooseVoice(const QList<Voice> &voices, const QString &languageTag)
{
    auto best = [&voices](auto matches) -> const Voice * {
        const Voice *chosen = nullptr;
        int chosenPriority = INT_MAX;
        for (const Voice &voice : voices)
            for (const auto &[priority, language] : voice.languages)
                if (priority < chosenPriority && matches(language)) {
                    chosen = &voice;
                    chosenPriority = priority;
                }
        return chosen;
    };
    const QString tag = normalizedTag(languageTag);
    if (!tag.isEmpty()) {
        if (const Voice *v = best([&tag](const QString &l) { return l == tag; }))
            return v;
        // For "pt-br" without an exact match, "pt" is tried next, then whatever starts with "pt-".
        const QString language = tag.section(QLatin1Char('-'), 0, 0);
        if (const Voice *v = best([&language](const QString &l) { return l == language; }))
            return v;
        const QString prefix = language + QLatin1Char('-');
        if (const Voice *v = best([&prefix](const QString &l) { return l.startsWith(prefix); }))
            return v;
    }
    // espeak-ng's own default voice is English.
    if (const Voice *v = best([](const QString &l) { return l == QLatin1String("en"); }))
        return v;
    // The result points into the caller's list, so it is good only while that list lives
    // unchanged.
    return voices.isEmpty() ? nullptr : &voices.first();
}

int EspeakEngine::espeakVolume(double volume)
{
    return int(std::lround(std::clamp(finiteOr(volume, 1.0), 0.0, 1.0) * 100.0));
}

int EspeakEngine::espeakPitch(double pitch)
{
    // 1.0 gives 50, the middle of the range; 2.0 and above give 100.
    return int(std::lround(std::clamp(finiteOr(pitch, 1.0) * 50.0, 0.0, 100.0)));
}

int EspeakEngine::espeakRate(double rate)
{
    const double r = std::clamp(finiteOr(rate, 0.5), 0.0, 1.0);
    constexpr double slowest = espeakRATE_MINIMUM, normal = espeakRATE_NORMAL, fastest = 350.0;
    // Two straight lines meet at 0.5, so that 0.5 is exactly the normal rate. With 175 as normal,
    // 0.75 gives 175 + 175 * 0.5 = 262.5, rounded to 263.
    const double wpm =
        r <= 0.5 ? slowest + (normal - slowest) * (r / 0.5) : normal + (fastest - normal) * ((r - 0.5) / 0.5);
    return int(std::lround(wpm));
}
