// The JSON reader of the replies: what it accepts, what it refuses, and the values it gives
// (key order, repeated keys, the integer/real distinction and the text form of numbers).
#include "controller/jsontext.h"
#include "controller/wire.h"

#include <QTest>

namespace {
// The parsed value's compact text, or "refused" when the reader refuses the text.
QString parsed(const QByteArray &json)
{
    try {
        const nlohmann::ordered_json value = wire::parseJson(json.toStdString());
        std::string text;
        jsontext::appendCompactJson(text, value);
        return QString::fromStdString(text);
    } catch (const wire::Failure &) {
        return QStringLiteral("refused");
    }
}
} // namespace

class TestJson : public QObject
{
    Q_OBJECT
private slots:
    // A key given twice keeps its first place and takes its last value.
    void repeatedKeys_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("value");
        QTest::newRow("twice") << QByteArray(R"({"a":1,"a":2})") << R"({"a":2})";
        QTest::newRow("first place, last value")
            << QByteArray(R"({"a":1,"b":2,"a":3})") << R"({"a":3,"b":2})";
        QTest::newRow("another type")
            << QByteArray(R"({"a":[1],"b":null,"a":"x"})") << R"({"a":"x","b":null})";
        QTest::newRow("nested") << QByteArray(R"([{"k":{"x":1,"x":{"y":2}}}])") << R"([{"k":{"x":{"y":2}}}])";
        QTest::newRow("three times") << QByteArray(R"({"q":"1","r":"2","q":"3","q":"4"})")
                                     << R"({"q":"4","r":"2"})";
    }
    void repeatedKeys()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, value);
        QCOMPARE(parsed(json), value);
    }

    void keyOrderIsKept()
    {
        const QByteArray json = "{\"z\":1,\"a\":2,\"m\":{\"y\":true,\"b\":false},\"\":null}";
        QCOMPARE(parsed(json), QString::fromLatin1(json));
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("white space only") << QByteArray(" \n\t");
        QTest::newRow("invalid UTF-8 in a text") << QByteArray("[\"a\xff\"]");
        QTest::newRow("invalid UTF-8 outside a text") << QByteArray("[1]\xff");
        QTest::newRow("truncated UTF-8") << QByteArray("[\"\xd8\"]");
        QTest::newRow("overlong UTF-8") << QByteArray("[\"\xc0\xaf\"]");
        QTest::newRow("UTF-8 surrogate") << QByteArray("[\"\xed\xa0\x80\"]");
        QTest::newRow("trailing comma in an array") << QByteArray("[1,2,]");
        QTest::newRow("trailing comma in an object") << QByteArray(R"({"a":1,})");
        QTest::newRow("comma alone") << QByteArray("[,]");
        QTest::newRow("line comment") << QByteArray("[1]// note");
        QTest::newRow("block comment") << QByteArray("/* note */[1]");
        QTest::newRow("comment inside") << QByteArray("[1,/* two */2]");
        QTest::newRow("lone high surrogate") << QByteArray(R"(["\ud800"])");
        QTest::newRow("lone low surrogate") << QByteArray(R"(["\udc00"])");
        QTest::newRow("high surrogate and a letter") << QByteArray(R"(["\ud800\u0041"])");
        QTest::newRow("two high surrogates") << QByteArray(R"(["\ud800\ud800"])");
        QTest::newRow("unescaped control character") << QByteArray("[\"a\x01\"]");
        QTest::newRow("unescaped new line") << QByteArray("[\"a\nb\"]");
        QTest::newRow("unknown escape") << QByteArray(R"(["\x41"])");
        QTest::newRow("short unicode escape") << QByteArray(R"(["\u12"])");
        QTest::newRow("single quotes") << QByteArray("['a']");
        QTest::newRow("bare word") << QByteArray("[abc]");
        QTest::newRow("NaN") << QByteArray("[NaN]");
        QTest::newRow("Infinity") << QByteArray("[Infinity]");
        QTest::newRow("leading zero") << QByteArray("[01]");
        QTest::newRow("leading plus") << QByteArray("[+1]");
        QTest::newRow("point without digits") << QByteArray("[1.]");
        QTest::newRow("point first") << QByteArray("[.5]");
        QTest::newRow("exponent without digits") << QByteArray("[1e]");
        QTest::newRow("hexadecimal") << QByteArray("[0x10]");
        QTest::newRow("real out of range") << QByteArray("[1e400]");
        QTest::newRow("negative real out of range") << QByteArray("[-1e400]");
        QTest::newRow("missing comma") << QByteArray("[1 2]");
        QTest::newRow("missing colon") << QByteArray(R"({"a" 1})");
        QTest::newRow("number as key") << QByteArray("{1:2}");
        QTest::newRow("unclosed array") << QByteArray("[1,[2]");
        QTest::newRow("unclosed object") << QByteArray(R"({"a":{})");
        QTest::newRow("unclosed text") << QByteArray("[\"abc");
        QTest::newRow("wrong closing bracket") << QByteArray("[1}");
        QTest::newRow("extra closing bracket") << QByteArray("[1]]");
        QTest::newRow("second value") << QByteArray("[1] [2]");
        QTest::newRow("trailing word") << QByteArray("true x");
        QTest::newRow("second number at the top") << QByteArray("1 2");
        QTest::newRow("number and a bracket at the top") << QByteArray("1]");
        QTest::newRow("text and a word at the top") << QByteArray("\"a\" b");
        QTest::newRow("null and a word at the top") << QByteArray("null x");
        QTest::newRow("literal with a tail at the top") << QByteArray("nullx");
        QTest::newRow("bad escape at the top") << QByteArray("\"\\q\"");
        QTest::newRow("truncated literal") << QByteArray("[tru]");
        QTest::newRow("literal with a tail") << QByteArray("[nulls]");
        QTest::newRow("capital literal") << QByteArray("[True]");
        QTest::newRow("form feed as white space") << QByteArray("\f[1]");
        QTest::newRow("byte order mark after white space") << QByteArray(" \xef\xbb\xbf[1]");
    }
    void refused()
    {
        QFETCH(QByteArray, json);
        QCOMPARE(parsed(json), QStringLiteral("refused"));
    }

    void accepted_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("value");
        QTest::newRow("white space around")
            << QByteArray(" \r\n\t[ 1 , {\"a\" : 2 } ]\n ") << R"([1,{"a":2}])";
        QTest::newRow("text at the top") << QByteArray(R"("ok")") << R"("ok")";
        QTest::newRow("true at the top") << QByteArray("true") << "true";
        QTest::newRow("null at the top") << QByteArray(" null ") << "null";
        QTest::newRow("number at the top") << QByteArray("42") << "42";
        QTest::newRow("spaced number at the top") << QByteArray(" -4.5e1\r\n") << "-45.0";
        QTest::newRow("false at the top") << QByteArray("\tfalse\n") << "false";
        QTest::newRow("spaced text at the top") << QByteArray(" \"a b\" ") << "\"a b\"";
        QTest::newRow("empty containers") << QByteArray(R"([[],{},[{}]])") << R"([[],{},[{}]])";
        QTest::newRow("escapes") << QByteArray("[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]")
                                 << "[\"\\\"\\\\/\\b\\f\\n\\r\\t\"]";
        QTest::newRow("unicode escapes")
            << QByteArray(R"(["\u0041\u00e9\u0627"])") << QStringLiteral("[\"Aéا\"]");
        QTest::newRow("surrogate pair") << QByteArray(R"(["\ud83d\ude00"])") << QStringLiteral("[\"😀\"]");
        QTest::newRow("escaped NUL") << QByteArray(R"(["a\u0000b"])") << R"(["a\u0000b"])";
        QTest::newRow("raw UTF-8") << QStringLiteral("[\"الرقم A1\"]").toUtf8()
                                   << QStringLiteral("[\"الرقم A1\"]");
        QTest::newRow("DEL unescaped") << QByteArray("[\"\x7f\"]") << QStringLiteral("[\"\x7f\"]");
        QTest::newRow("byte order mark at the start") << QByteArray("\xef\xbb\xbf[1]") << "[1]";
    }
    void accepted()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, value);
        QCOMPARE(parsed(json), value);
    }

    // A number keeps its kind: written without a point or exponent it is an integer (unsigned when
    // not negative), otherwise a real; an integer beyond 64 bits becomes a real.
    void numbers_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("17") << QByteArray("17") << "unsigned"
                            << "17";
        QTest::newRow("0") << QByteArray("0") << "unsigned"
                           << "0";
        QTest::newRow("-17") << QByteArray("-17") << "integer"
                             << "-17";
        QTest::newRow("-0") << QByteArray("-0") << "integer"
                            << "0";
        QTest::newRow("5.0") << QByteArray("5.0") << "real"
                             << "5.0";
        QTest::newRow("5.00") << QByteArray("5.00") << "real"
                              << "5.0";
        QTest::newRow("-0.0") << QByteArray("-0.0") << "real"
                              << "-0.0";
        QTest::newRow("1E2") << QByteArray("1E2") << "real"
                             << "100.0";
        QTest::newRow("0.5") << QByteArray("0.5") << "real"
                             << "0.5";
        QTest::newRow("-2.25") << QByteArray("-2.25") << "real"
                               << "-2.25";
        QTest::newRow("tiny underflows to zero") << QByteArray("1e-400") << "real"
                                                 << "0.0";
        QTest::newRow("64-bit signed max") << QByteArray("9223372036854775807") << "unsigned"
                                           << "9223372036854775807";
        QTest::newRow("64-bit signed min") << QByteArray("-9223372036854775808") << "integer"
                                           << "-9223372036854775808";
        QTest::newRow("64-bit unsigned max") << QByteArray("18446744073709551615") << "unsigned"
                                             << "18446744073709551615";
        QTest::newRow("past 64 bits") << QByteArray("18446744073709551616") << "real"
                                      << "1.8446744073709552e+19";
        QTest::newRow("past 64 bits, negative") << QByteArray("-9223372036854775809") << "real"
                                                << "-9.223372036854776e+18";
        QTest::newRow("30 digits") << QByteArray("123456789012345678901234567890") << "real"
                                   << "1.2345678901234568e+29";
        QTest::newRow("long fraction") << QByteArray("0.1000000000000000055511151231257827") << "real"
                                       << "0.1";
    }
    void numbers()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        const nlohmann::ordered_json value = wire::parseJson(json.toStdString());
        const QString actual = value.is_number_unsigned()  ? QStringLiteral("unsigned")
                               : value.is_number_integer() ? QStringLiteral("integer")
                               : value.is_number_float()   ? QStringLiteral("real")
                                                           : QStringLiteral("other");
        QCOMPARE(actual, kind);
        QCOMPARE(QString::fromStdString(value.dump()), text);
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "test_json.moc"
