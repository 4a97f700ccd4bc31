/*
 * Measures and cuts texts, and matches the script of their letters with languages. Lengths are
 * first estimated from time, then cut either by code points or back to a word's end, which count
 * differently: the first counts a surrogate pair as one, the second as two. The script functions
 * share one table, read in both directions, from letters to a language and from a locale's script
 * to letters. Nothing here keeps state between calls.
 */
#include "platform/speech/speechtext.h"

#include <QLocale>
#include <QStringView>
#include <algorithm>
#include <cmath>
#include <map>

namespace speechtext {

namespace {

// A script of letters, the locale script that names it, and the language to speak it with.
struct ScriptRow
{
    QChar::Script letters;
    QLocale::Script locale;
    const char *language;
};

// The first row that matches the letters wins, so a script should have one row. Kana leads to
// "ja", but a text mostly in Han leads to "zh", even if it is Japanese.
constexpr ScriptRow scriptRows[] = {
    {QChar::Script_Latin, QLocale::LatinScript, "en"},
    {QChar::Script_Arabic, QLocale::ArabicScript, "ar"},
    {QChar::Script_Hebrew, QLocale::HebrewScript, "he"},
    {QChar::Script_Greek, QLocale::GreekScript, "el"},
    {QChar::Script_Cyrillic, QLocale::CyrillicScript, "ru"},
    {QChar::Script_Armenian, QLocale::ArmenianScript, "hy"},
    {QChar::Script_Georgian, QLocale::GeorgianScript, "ka"},
    {QChar::Script_Ethiopic, QLocale::EthiopicScript, "am"},
    {QChar::Script_Devanagari, QLocale::DevanagariScript, "hi"},
    {QChar::Script_Bengali, QLocale::BengaliScript, "bn"},
    {QChar::Script_Gurmukhi, QLocale::GurmukhiScript, "pa"},
    {QChar::Script_Gujarati, QLocale::GujaratiScript, "gu"},
    {QChar::Script_Tamil, QLocale::TamilScript, "ta"},
    {QChar::Script_Telugu, QLocale::TeluguScript, "te"},
    {QChar::Script_Kannada, QLocale::KannadaScript, "kn"},
    {QChar::Script_Malayalam, QLocale::MalayalamScript, "ml"},
    {QChar::Script_Sinhala, QLocale::SinhalaScript, "si"},
    {QChar::Script_Thai, QLocale::ThaiScript, "th"},
    {QChar::Script_Hangul, QLocale::HangulScript, "ko"},
    {QChar::Script_Hiragana, QLocale::HiraganaScript, "ja"},
    {QChar::Script_Katakana, QLocale::KatakanaScript, "ja"},
    {QChar::Script_Han, QLocale::HanScript, "zh"},
};

const ScriptRow *rowOf(QChar::Script script)
{
    for (const ScriptRow &row : scriptRows)
        if (row.letters == script)
            return &row;
    return nullptr;
}

} // namespace

qsizetype charactersWithin(double seconds)
{
    // Written as a negation so that NaN lands here as well as zero and negative times.
    if (!(seconds > 0))
        return 1;
    // The cap is applied while the value is still a double, because converting one too large for
    // qsizetype is undefined. 0.25 s gives 25 characters, 20 s gives 2000.
    return qsizetype(std::min(std::ceil(seconds * fastestCharactersPerSecond), 1e9));
}

QString firstCharacters(const QString &text, qsizetype characters)
{
    qsizetype end = 0;
    // n counts code points while end moves in UTF-16 units, two for a surrogate pair. A high
    // surrogate at the very end of the text counts as one, so end never passes the size.
    for (qsizetype n = 0; end < text.size() && n < characters; ++n)
        end += text.at(end).isHighSurrogate() && end + 1 < text.size() ? 2 : 1;
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

QString cutAtWordBoundary(const QString &text, qsizetype maxCharacters)
{
    if (maxCharacters <= 0)
        return {};
    if (text.size() <= maxCharacters)
        return text;
    qsizetype end = maxCharacters;
    // The text is longer than the limit, so this index is valid. With "hello world" and a limit of
    // 8, the limit falls on "r", start goes back to 6, and dropping the space leaves "hello". With
    // a limit of 5 it falls on the space, and the whole word is kept.
    if (!text.at(end).isSpace()) {
        // Back to the start of the word the limit falls in.
        qsizetype start = end;
        while (start > 0 && !text.at(start - 1).isSpace())
            --start;
        end = start;
    }
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    if (end == 0) {
        // One word longer than the limit: cut inside it.
        end = maxCharacters;
        // A high surrogate in last place has its other half beyond the cut, so it is left out too.
        if (text.at(end - 1).isHighSurrogate())
            --end;
    }
    return text.left(end);
}

QChar::Script dominantScript(const QString &text)
{
    std::map<QChar::Script, qsizetype> counts;
    qsizetype letters = 0;
    for (char32_t c : QStringView(text).toUcs4()) {
        if (!QChar::isLetter(c))
            continue;
        ++letters;
        ++counts[QChar::script(c)];
    }
    // More than half can be true of one script at most, so the order of the map does not matter.
    // Three Latin letters out of six are not enough, and without letters the map is empty.
    for (const auto &[script, count] : counts)
        if (2 * count > letters)
            return script;
    return QChar::Script_Unknown;
}

QList<QChar::Script> scriptsOfLanguage(const QString &languageTag)
{
    QString name = languageTag.trimmed();
    name.replace(QLatin1Char('-'), QLatin1Char('_'));
    if (name.isEmpty())
        return {};
    const QLocale locale(name);
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
        return {};
    // QLocale has combined scripts for Japanese and Korean and two for Chinese, while letters
    // carry the single scripts, so these cases are spelled out instead of being looked up in the
    // table.
    switch (locale.script()) {
    case QLocale::JapaneseScript:
        return {QChar::Script_Han, QChar::Script_Hiragana, QChar::Script_Katakana};
    case QLocale::KoreanScript:
        return {QChar::Script_Hangul, QChar::Script_Han};
    case QLocale::SimplifiedHanScript:
    case QLocale::TraditionalHanScript:
        return {QChar::Script_Han};
    default:
        break;
    }
    QList<QChar::Script> scripts;
    for (const ScriptRow &row : scriptRows)
        if (row.locale == locale.script() && !scripts.contains(row.letters))
            scripts << row.letters;
    return scripts;
}

bool languageReads(const QString &languageTag, QChar::Script script)
{
    if (script == QChar::Script_Latin || script == QChar::Script_Unknown)
        return true;
    const QList<QChar::Script> scripts = scriptsOfLanguage(languageTag);
    // The list is also empty for a known language whose script has no row in the table; its voice
    // is then taken to read everything.
    return scripts.isEmpty() || scripts.contains(script);
}

QString languageOfScript(QChar::Script script)
{
    const ScriptRow *row = rowOf(script);
    return row ? QString::fromLatin1(row->language) : QString();
}

QString scriptName(QChar::Script script)
{
    const ScriptRow *row = rowOf(script);
    return row ? QLocale::scriptToString(row->locale) : QStringLiteral("script %1").arg(int(script));
}

} // namespace speechtext
