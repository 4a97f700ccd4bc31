/*
 * Sends form fields to the server by POST and turns the answer into a JSON value, or throws a
 * Failure whose facts the load health can show. In post a reply passes through its transport
 * outcome, content coding, charset and JSON reader in that order, each step working on the bytes
 * the one before it left. The steps for charset and JSON throw plain Failures, and post rethrows
 * them with the address, status and kind added. Nothing is kept between calls: a reply and its
 * converted text live in the coroutine that reads them.
 */
#include "controller/wire.h"

#include "controller/jsonparse.h"
#include "net/contentcoding.h"
#include "platform/diaglog.h"

#include <QStringList>
#include <cstring>
#include <memory>
#include <simdjson.h>
#include <string_view>

namespace wire {

// Names and values are encoded alike, from their UTF-8 bytes: the value "a b/é" is written as
// "a+b%2F%C3%A9".
QByteArray formEncode(const Fields &fields)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray body;
    // Only a first guess at the size, three bytes for each UTF-16 unit plus "=" and "&". A
    // character such as "é" needs six, and the array then simply grows.
    qsizetype expected = 0;
    for (const auto &[name, value] : fields)
        expected += 3 * (name.size() + value.size()) + 2;
    body.reserve(expected);
    for (const auto &[name, value] : fields) {
        // A non-empty body means that a pair came before: even an empty name with an empty value
        // leaves "=" behind.
        if (!body.isEmpty())
            body += '&';
        bool first = true;
        for (const QString *part : {&name, &value}) {
            if (!first)
                body += '=';
            first = false;
            for (const char c : part->toUtf8()) {
                // Without the unsigned type a byte above 127 could be negative, and u >> 4 would
                // then index outside the table of digits.
                const auto u = static_cast<unsigned char>(c);
                if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '*' ||
                    u == '-' || u == '.' || u == '_') {
                    body += c;
                } else if (u == ' ') {
                    body += '+';
                } else {
                    body += '%';
                    body += hex[u >> 4];
                    body += hex[u & 0xF];
                }
            }
        }
    }
    return body;
}

// Makes text for trace lines only, such as "{branch_id: 1}". Nothing is escaped, so it cannot be
// split back into fields when a value holds ", " or ": ".
QString fieldsText(const Fields &fields)
{
    QStringList pairs;
    for (const auto &[name, value] : fields)
        pairs << name + QLatin1String(": ") + value;
    return QLatin1Char('{') + pairs.join(QLatin1String(", ")) + QLatin1Char('}');
}

// The first charset parameter decides, whatever its letter case and with or without quotes: both
// charset=utf-8 and Charset="UTF-8" give Utf8. Unnamed means that no such parameter is there; one
// with an empty name gives Latin1.
Charset charsetOf(const QByteArray &contentType)
{
    const QList<QByteArray> parts = contentType.split(';');
    // Part 0 is the media type itself, so the parameters start at 1.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray name = parameter.mid(equals + 1).trimmed();
        // The size test keeps a lone quote, which both starts and ends the name, from being cut to
        // a negative length.
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"'))
            name = name.mid(1, name.size() - 2);
        name = name.toLower();
        if (name == "utf-8" || name == "utf8")
            return Charset::Utf8;
        if (name == "us-ascii" || name == "ascii")
            return Charset::Ascii;
        return Charset::Latin1; // iso-8859-1, latin1 and every name that is none of the three
    }
    return Charset::Unnamed;
}

bool isValidUtf8(const char *data, size_t size)
{
    // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
    return simdjson::validate_utf8(data, size);
}

namespace {
// Every Latin-1 byte is the code point of the same number, so this cannot fail. Bytes from 0x80
// become two: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string latin1ToUtf8(const QByteArray &body)
{
    std::string out;
    // Room for a few characters of two bytes, and for the JSON reader to read past the end.
    out.reserve(static_cast<size_t>(body.size()) + static_cast<size_t>(body.size()) / 8 +
                simdjson::SIMDJSON_PADDING);
    for (const char ch : body) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The body as UTF-8, by the charset of its Content-Type: false when its own bytes are that text
// (checked as the charset asks), true when the text had to be made, into *converted.
bool decodeInto(const QByteArray &body, const QByteArray &contentType, std::string *converted)
{
    const auto size = static_cast<size_t>(body.size());
    switch (charsetOf(contentType)) {
    case Charset::Utf8:
        if (!isValidUtf8(body.constData(), size))
            throw Failure("the reply is not valid UTF-8 although its charset is utf-8");
        return false;
    case Charset::Ascii:
        // Stops at the first byte outside the charset; the offset in the message counts from 0.
        for (qsizetype i = 0; i < body.size(); ++i)
            if (static_cast<unsigned char>(body[i]) > 127)
                throw Failure("the reply holds the byte " +
                              std::to_string(static_cast<unsigned char>(body[i])) + " at offset " +
                              std::to_string(i) + ", which us-ascii does not have");
        return false;
    case Charset::Latin1:
        *converted = latin1ToUtf8(body);
        return true;
    // With no charset named, the bytes themselves decide: valid UTF-8 is taken as it is, and
    // everything else is read as Latin-1, so this case never refuses a body.
    case Charset::Unnamed:
        if (isValidUtf8(body.constData(), size))
            return false;
        *converted = latin1ToUtf8(body);
        return true;
    }
    return false;
}
} // namespace

// Gives the caller a string of its own in both cases, whereas post avoids that copy by calling
// decodeInto directly.
std::string decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    std::string converted;
    if (decodeInto(body, contentType, &converted))
        return converted;
    return std::string(body.constData(), static_cast<size_t>(body.size()));
}

// The count in readable starts at the first byte of utf8 and includes the room behind the text;
// post passes the capacity of the buffer, not the length of the text.
nlohmann::ordered_json parseJson(std::string_view utf8, size_t readable)
{
    try {
        return jsonparse::parse(utf8, readable);
    } catch (const jsonparse::Error &error) {
        // post recognises this case by the opening words "the reply is refused", so the two places
        // must change together.
        if (error.kind == jsonparse::Error::Kind::TooDeep)
            throw Failure(std::string("the reply is refused: ") + error.what());
        std::string start(utf8.substr(0, 60));
        // Line breaks become blanks so that the excerpt keeps the failure message on one line.
        for (char &c : start)
            if (c == '\n' || c == '\r')
                c = ' ';
        throw Failure(std::string("the reply is not JSON (") + error.what() + ", at byte " +
                      std::to_string(error.offset) + "); it begins: " + start);
    }
}

// Whether a body reads as JSON as it stands, by its charset: a body whose content coding could not
// be undone is then taken as sent.
bool readsAsItStands(const QByteArray &body, const QByteArray &contentType)
{
    // Every exception counts as "no", a charset that does not fit as well as a parse error. The
    // parsed value is dropped, and post parses the body again on its normal path.
    try {
        std::string converted;
        const bool isConverted = decodeInto(body, contentType, &converted);
        const std::string padded =
            isConverted ? converted : std::string(body.constData(), size_t(body.size()));
        jsonparse::parse(padded);
        return true;
    } catch (...) {
        return false;
    }
}

http::Limits limitsOf(const DisplayConfig &config)
{
    http::Limits limits;
    limits.inactivitySeconds = config.requestTimeoutSeconds;
    limits.deadlineSeconds = config.requestDeadlineSeconds;
    // Widened before multiplying: 2048 MB is 2147483648 bytes, one more than a 32-bit int holds.
    limits.maxBodyBytes = qint64(config.maxReplyMB) * 1024 * 1024;
    return limits;
}

// The url, fields and limits are taken by value because the coroutine still needs them after it
// has been suspended. What client and info point to must outlive the wait; the callers keep info
// in their own coroutine frame.
QCoro::Task<nlohmann::ordered_json> post(http::HttpClient *client, QUrl url, Fields fields,
                                         http::Limits limits, ReplyInfo *info)
{
    http::Result reply =
        co_await client->post(url, QByteArrayLiteral("application/x-www-form-urlencoded; charset=utf-8"),
                              formEncode(fields), limits);
    const std::string address = url.toString().toStdString();
    // For failures without a complete reply; it reads the reply when called, so the facts match
    // the outcome being reported.
    const auto fail = [&](const std::string &text) {
        return Failure(text, transportFailure(address, reply, limits));
    };
    // Every outcome except Complete throws, so the code below can count on a whole reply.
    switch (reply.outcome) {
    case http::Result::Outcome::Complete:
        break;
    case http::Result::Outcome::Silent:
        throw fail("no answer from " + address + " within " + std::to_string(limits.inactivitySeconds) +
                   " s");
    case http::Result::Outcome::Overdue:
        throw fail("request to " + address + " failed: the reply was not complete within " +
                   std::to_string(limits.deadlineSeconds) + " s (requestDeadlineSeconds)");
    case http::Result::Outcome::TooLarge:
        // A negative announcedSize means that no size is known, and the message then leaves it
        // out.
        throw fail("request to " + address + " failed: the reply" +
                   (reply.announcedSize >= 0 ? " of " + std::to_string(reply.announcedSize) + " bytes"
                                             : std::string()) +
                   " is larger than the limit of " + std::to_string(limits.maxBodyBytes / (1024 * 1024)) +
                   " MB (maxReplyMB)");
    case http::Result::Outcome::Failed:
        throw fail("request to " + address + " failed: " + reply.reason);
    }
    // Filled in before the body is examined, so that a caller who later rejects the parsed content
    // can still name the status it came with.
    if (info)
        *info = ReplyInfo{true, reply.status, reply.statusText, reply.location};

    // A reply that is not a success (an error page, a redirect) is named by its address and status
    // when its body is not what the load can read.
    const bool success = reply.status >= 200 && reply.status < 300;
    // The status alone fails nothing: a 404 whose body parses as JSON is returned just like a 200.
    // The prefix only shows up in failures raised further down.
    const std::string prefix =
        success
            ? std::string()
            : "the reply of " + address + " is " + statusWords(reply.status, reply.statusText) +
                  (reply.location.isEmpty() ? std::string() : " to " + reply.location.toStdString()) + ": ";
    // Keeps the full wording for the log line in what(), while words is the shorter phrase that
    // goes into the facts.
    const auto failWith = [&](const Failure &failure, FailureFacts::Kind kind, std::string words) {
        return Failure(prefix + failure.what(), replyFailure(address, reply.status, reply.statusText,
                                                             reply.location, kind, std::move(words)));
    };
    // A content coding is undone here. A body that is not in the coding its label names, or whose
    // label names none decoded here, is read as sent when it reads as it stands (one line says so);
    // a coded stream cut short is a cut reply.
    if (!reply.contentEncoding.isEmpty()) {
        const QByteArray label = reply.contentEncoding;
        // The byte limit applies again to the decoded size, so a reply that was small enough on
        // the wire can still be refused here.
        contentcoding::Decoded decoded = contentcoding::decode(label, reply.body, limits.maxBodyBytes);
        using Outcome = contentcoding::Decoded::Outcome;
        if (decoded.outcome == Outcome::Decoded) {
            // From here on the charset check and the parser see the decoded bytes.
            reply.body = std::move(decoded.body);
        } else if (decoded.outcome == Outcome::TooLarge) {
            throw Failure(
                "request to " + address + " failed: the reply of " + std::to_string(reply.body.size()) +
                    " bytes (" + decoded.coding + ", more than " + std::to_string(limits.maxBodyBytes) +
                    " bytes decoded) is larger than the limit of " +
                    std::to_string(limits.maxBodyBytes / (1024 * 1024)) + " MB (maxReplyMB)",
                FailureFacts{FailureFacts::Kind::TooLarge, address, reply.status,
                             reply.statusText.toStdString(), reply.location.toStdString(),
                             "reply larger than " + std::to_string(limits.maxBodyBytes / (1024 * 1024)) +
                                 " MB once decoded (" + std::to_string(reply.body.size()) +
                                 " bytes received)"});
        } else if (readsAsItStands(reply.body, reply.contentType) || decoded.outcome == Outcome::AsSent) {
            qCWarning(lcNet).noquote()
                << QStringLiteral("the reply of %1 is labelled Content-Encoding: %2, "
                                  "but %3; it is read as sent")
                       .arg(QString::fromStdString(address), QString::fromLatin1(label),
                            decoded.outcome == Outcome::AsSent
                                ? QStringLiteral("%1 is not decoded here")
                                      .arg(QString::fromStdString(decoded.coding))
                                : QString::fromStdString(decoded.words));
        } else {
            // A cut stream is reported as Closed, like a connection that ended early; other
            // undecodable bodies are a BadReply.
            const bool cut = decoded.outcome == Outcome::Cut;
            throw Failure(
                prefix + "request to " + address +
                    " failed: " + (cut ? "the reply was cut short (" + decoded.words + ")" : decoded.words),
                FailureFacts{cut ? FailureFacts::Kind::Closed : FailureFacts::Kind::BadReply, address,
                             reply.status, reply.statusText.toStdString(), reply.location.toStdString(),
                             cut ? "reply cut short (" + decoded.words + ")" : decoded.words});
        }
    }
    // The text is the body's own bytes where they are UTF-8 already: the body then goes to the JSON
    // reader as it came, with the room after it that the client keeps (no copy of a long reply).
    std::string converted;
    // Points into either converted or reply.body, so neither may change between here and the end
    // of the parse.
    std::string_view text;
    size_t readable = 0;
    try {
        if (decodeInto(reply.body, reply.contentType, &converted)) {
            reply.body = QByteArray(); // the bytes are not needed while the reply is parsed
            text = converted;
            readable = converted.capacity();
        } else {
            text = std::string_view(reply.body.constData(), size_t(reply.body.size()));
            readable = size_t(reply.body.capacity());
        }
    } catch (const Failure &failure) {
        // Only the utf-8 and us-ascii cases of decodeInto throw, so these two phrases cover every
        // failure that arrives here.
        throw failWith(failure, FailureFacts::Kind::Charset,
                       charsetOf(reply.contentType) == Charset::Utf8
                           ? "not valid UTF-8 although its charset is utf-8"
                           : "bytes above 127 although its charset is us-ascii");
    }
    try {
        co_return parseJson(text, readable);
    } catch (const Failure &failure) {
        // Nesting beyond the reader's depth limit is told apart from text that is not JSON by the
        // opening words parseJson gives it, since both arrive as a Failure.
        const bool tooDeep = std::string_view(failure.what()).starts_with("the reply is refused");
        throw failWith(failure, tooDeep ? FailureFacts::Kind::BadReply : FailureFacts::Kind::NotJson,
                       tooDeep ? "JSON nested too deep" : "not JSON: " + beginningOf(text));
    }
}

} // namespace wire
