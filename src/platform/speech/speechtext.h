#pragma once

#include <QChar>
#include <QList>
#include <QString>

// What the speech engines look at in a text before they speak it: its length and the script its
// letters are written in.
namespace speechtext {

// No voice speaks more characters a second than this (fast English speech is about 25, a run of
// letters read as one word about 50): a text is first cut to what could at most be spoken in an
// utterance's time, before its speech is measured.
constexpr double fastestCharactersPerSecond = 100.0;
// The characters that could at most be spoken in seconds (at least one).
qsizetype charactersWithin(double seconds);

// text itself when it has at most maxCharacters (UTF-16 code units); otherwise its longest
// beginning of at most maxCharacters that ends at the end of a word (spaces before the cut
// dropped). A first word longer than maxCharacters is cut inside, never between the two halves of
// a surrogate pair.
QString cutAtWordBoundary(const QString &text, qsizetype maxCharacters);

// The first `characters` code points of text (UTF-16 offsets and code points differ only where
// the text has characters beyond the BMP), without the spaces at its end.
QString firstCharacters(const QString &text, qsizetype characters);

// The script more than half of the letters of text are written in; QChar::Script_Unknown when no
// script has that many (or there are no letters). Marks, digits and punctuation are not letters.
QChar::Script dominantScript(const QString &text);

// The scripts a language is written in, from a tag such as "en-IN", "ar_KW", "ja" or "sr-Latn";
// empty when the language is not known.
QList<QChar::Script> scriptsOfLanguage(const QString &languageTag);

// Whether a voice of language can read text in script: a script of the language, or Latin (the
// voices of other scripts read Latin words, as espeak-ng's do through their English rules). true
// when the language is not known, since nothing better can then be chosen.
bool languageReads(const QString &languageTag, QChar::Script script);

// The language to speak a text of script with ("ar" for Arabic); empty for a script without one.
QString languageOfScript(QChar::Script script);

// The name of script in English ("Arabic"), for the diagnostic log.
QString scriptName(QChar::Script script);

} // namespace speechtext
