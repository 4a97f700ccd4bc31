// What the speech engines make of a text before they speak it: a long text cut at a word
// boundary, the script most of its letters are in, and which voices can read that script.
#include "platform/speech/speechtext.h"

#include <QTest>

using namespace speechtext;

namespace {

// The demo server's Arabic message, with its Latin token and room.
const QString arabicDemoMessage = QStringLiteral("الرقم A12، يرجى التوجه إلى الغرفة ROOM 3");

// A 5,000-character announcement of whole words.
QString longAnnouncement()
{
    QString text;
    // Stops at the first whole sentence that reaches 5000 characters; left() then trims the text
    // to the exact length, possibly inside a word.
    for (int i = 0; text.size() < 5000; ++i)
        text += QStringLiteral("Token number A%1, please proceed to room %2. ").arg(i).arg(i % 9);
    return text.left(5000);
}

} // namespace

class TestSpeechText : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this first and then calls cutAtAWordBoundary() once for each row. The limits
    // count UTF-16 code units, as QString::size() does.
    void cutAtAWordBoundary_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("cut");
        QTest::newRow("short: whole") << "one two" << 10 << "one two";
        QTest::newRow("exactly the limit: whole") << "one two th" << 10 << "one two th";
        // The character at index 10 is the space, so the ten before it already end on a whole word
        // and nothing more is given up.
        QTest::newRow("a space right after the limit") << "one two th ree" << 10 << "one two th";
        // Index 10 falls on the "r" of "three", so the cut goes back to the space at index 7 and
        // leaves "one two".
        QTest::newRow("the limit inside a word: before it") << "one two three" << 10 << "one two";
        // Going back from index 10 reaches the last of four spaces; all of them are dropped, not
        // just that one.
        QTest::newRow("spaces before the cut dropped") << "one    threefour" << 10 << "one";
        QTest::newRow("a line break is a boundary too") << "one\ntwo three" << 10 << "one\ntwo";
        QTest::newRow("Arabic words") << "الرقم اثنا عشر" << 10 << "الرقم اثنا";
        // With no boundary to go back to, the word itself is cut at the limit, since an empty
        // result would leave nothing to speak.
        QTest::newRow("one word longer than the limit") << "abcdefghijklmnop" << 10 << "abcdefghij";
        // The only spaces are at the start, and going back to them would leave no word at all. So
        // the long word is cut: three spaces and seven letters make ten.
        QTest::newRow("spaces, then a long word") << "   abcdefghijklmnop" << 10 << "   abcdefg";
        // U+1F600 is two code units; a cut between them would leave half a character.
        QTest::newRow("never half a surrogate pair")
            << QString(QStringLiteral("abcdefghi") + QString::fromUcs4(U"\U0001F600") + QStringLiteral("jk"))
            << 10 << "abcdefghi";
    }
    void cutAtAWordBoundary()
    {
        // The names must match the columns added in the _data function, and so must the types, or
        // the fetch fails when the test runs.
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, cut);
        QCOMPARE(cutAtWordBoundary(text, limit), cut);
    }

    void aLongAnnouncementKeepsItsWholeWordsUpToTheLimit()
    {
        const QString text = longAnnouncement();
        QCOMPARE(text.size(), 5000);
        const QString cut = cutAtWordBoundary(text, 1000);
        // At most one partial word is given up, and the words here are far shorter than 20
        // characters.
        QVERIFY2(cut.size() <= 1000 && cut.size() > 1000 - 20, qPrintable(QString::number(cut.size())));
        QVERIFY(text.startsWith(cut));
        QVERIFY(text.at(cut.size()).isSpace()); // the last word is whole
        QVERIFY(!cut.back().isSpace());
    }

    void theScriptOfMostLetters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("script");
        QTest::newRow("English") << "Token number A12, please go to room 3." << int(QChar::Script_Latin);
        // 24 Arabic letters stand against five Latin ones, "A" and "ROOM"; the digits and
        // punctuation do not count.
        QTest::newRow("Arabic with a Latin token and room") << arabicDemoMessage << int(QChar::Script_Arabic);
        // (with its vowel marks, which are not letters)
        QTest::newRow("Arabic with vowel marks") << "مَرْحَبًا" << int(QChar::Script_Arabic);
        QTest::newRow("Cyrillic") << "Номер А12, кабинет 3" << int(QChar::Script_Cyrillic);
        // Four letters against four: a tie gives no script, so such a text is no reason to change
        // the voice.
        QTest::newRow("half and half: none") << "abcd الرق" << int(QChar::Script_Unknown);
        QTest::newRow("digits and punctuation only: none") << "12, 13 - 14." << int(QChar::Script_Unknown);
        QTest::newRow("empty: none") << "" << int(QChar::Script_Unknown);
        // Deseret letters are two code units each: counted as letters, once each.
        QTest::newRow("letters beyond the BMP")
            << QString(QStringLiteral("a") + QString::fromUcs4(U"\U00010400\U00010401"))
            << int(QChar::Script_Deseret);
    }
    void theScriptOfMostLetters()
    {
        QFETCH(QString, text);
        QFETCH(int, script);
        QCOMPARE(int(dominantScript(text)), script);
    }

    // The tags come in several spellings, with a hyphen, an underscore, a lower-case region or no
    // region, and each has to lead to its language.
    void whichVoicesReadAScript_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("script");
        QTest::addColumn<bool>("reads");
        QTest::newRow("English voice, Arabic text") << "en-IN" << int(QChar::Script_Arabic) << false;
        QTest::newRow("English voice (espeak's name), Arabic text")
            << "en-gb" << int(QChar::Script_Arabic) << false;
        QTest::newRow("English voice, English text") << "en-IN" << int(QChar::Script_Latin) << true;
        QTest::newRow("Arabic voice, Arabic text") << "ar-kw" << int(QChar::Script_Arabic) << true;
        // The rule is not symmetric: the Arabic voice is taken to read Latin letters, while the
        // English one cannot read Arabic.
        QTest::newRow("Arabic voice, English text") << "ar" << int(QChar::Script_Latin) << true;
        QTest::newRow("Urdu voice, Arabic script") << "ur" << int(QChar::Script_Arabic) << true;
        QTest::newRow("Hebrew voice, Arabic text") << "he" << int(QChar::Script_Arabic) << false;
        QTest::newRow("Russian voice, Cyrillic text") << "ru_RU" << int(QChar::Script_Cyrillic) << true;
        // The script named in the tag wins over the others the language can be written in.
        QTest::newRow("Serbian in Latin, Cyrillic text") << "sr-Latn" << int(QChar::Script_Cyrillic) << false;
        QTest::newRow("Japanese voice, Han text") << "ja" << int(QChar::Script_Han) << true;
        QTest::newRow("Korean voice, Hangul text") << "ko" << int(QChar::Script_Hangul) << true;
        QTest::newRow("Chinese voice, Han text") << "zh-CN" << int(QChar::Script_Han) << true;
        QTest::newRow("Hindi voice, Malayalam text") << "hi" << int(QChar::Script_Malayalam) << false;
        // True means that the voice is kept. Nothing is known about this language, so there is no
        // ground for a switch.
        QTest::newRow("unknown language: nothing better to choose")
            << "xx-YY" << int(QChar::Script_Arabic) << true;
        // Fits the answer of dominantScript() for ties, digits and empty text: without a script,
        // each voice will do.
        QTest::newRow("no script: any voice") << "en" << int(QChar::Script_Unknown) << true;
    }
    void whichVoicesReadAScript()
    {
        QFETCH(QString, language);
        QFETCH(int, script);
        QFETCH(bool, reads);
        QCOMPARE(languageReads(language, QChar::Script(script)), reads);
    }

    // Checks the two tables against each other: the language offered for a script must itself list
    // that script, or a switch to it would pick a voice that cannot read the text.
    void eachScriptHasALanguageThatReadsIt()
    {
        for (QChar::Script script : {QChar::Script_Arabic, QChar::Script_Hebrew, QChar::Script_Cyrillic,
                                     QChar::Script_Greek, QChar::Script_Devanagari, QChar::Script_Malayalam,
                                     QChar::Script_Han, QChar::Script_Hangul, QChar::Script_Hiragana}) {
            const QString language = languageOfScript(script);
            QVERIFY2(!language.isEmpty(), qPrintable(scriptName(script)));
            QVERIFY2(scriptsOfLanguage(language).contains(script), qPrintable(language));
        }
        QCOMPARE(languageOfScript(QChar::Script_Arabic), QStringLiteral("ar"));
        QCOMPARE(scriptName(QChar::Script_Arabic), QStringLiteral("Arabic"));
        // An empty name means that there is no language to look for, so a caller has to check for
        // it before searching a voice.
        QVERIFY(languageOfScript(QChar::Script_Unknown).isEmpty());
    }
};

// Plain text functions need no GUI, so a QCoreApplication is enough and the test runs without a
// display.
QTEST_GUILESS_MAIN(TestSpeechText)
#include "test_speechtext.moc"
