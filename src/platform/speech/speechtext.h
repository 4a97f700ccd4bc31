#pragma once

#include <QChar>
#include <QList>
#include <QString>

// What the speech engines look at in a text before they speak it: its length and the script its
// letters are written in.
namespace speechtext {

// The longest text spoken as one utterance, in characters (UTF-16 code units).
constexpr qsizetype maxUtteranceCharacters = 1000;

// text itself when it has at most maxCharacters; otherwise its longest beginning of at most
// maxCharacters that ends at the end of a word (spaces before the cut dropped). A first word
// longer than maxCharacters is cut inside, never between the two halves of a surrogate pair.
QString cutAtWordBoundary(const QString &text, qsizetype maxCharacters = maxUtteranceCharacters);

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
