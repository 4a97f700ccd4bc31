#pragma once

#include "net/endpoint.h"
#include "net/failurefacts.h"
#include "net/httpclient.h"
#include "platform/config.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The wire to the clinic server: form posts answered with JSON. Every failure is thrown as a
// wire::Failure whose text says what went wrong.
namespace wire {

// What came with a whole reply, for the words of a failure that its reader finds later.
struct ReplyInfo
{
    bool arrived = false;
    long status = 0;
    QByteArray statusText;
    QByteArray location;
};

using Fields = std::vector<std::pair<QString, QString>>;

// application/x-www-form-urlencoded from the UTF-8 bytes: letters, digits and *-._ unchanged,
// a space as '+', every other byte as %XX.
QByteArray formEncode(const Fields &fields);
// The fields as they appear in trace lines: {branch_id: 1}.
QString fieldsText(const Fields &fields);

enum class Charset { Utf8, Latin1, Ascii, Unnamed };
// The charset named by a Content-Type header value; names are matched without regard to case, and a
// name that is none of the three known ones counts as Latin-1.
Charset charsetOf(const QByteArray &contentType);

// The reply body as UTF-8 bytes for the JSON reader, by the charset of its Content-Type.
// utf-8 and us-ascii are strict; Latin-1 maps one character per byte. With no charset at all the
// body is read as UTF-8 when its bytes are valid UTF-8, and as Latin-1 otherwise.
std::string decodeBody(const QByteArray &body, const QByteArray &contentType);
bool isValidUtf8(const char *data, size_t size);

// Standard JSON, any value at the top, nested at most jsonparse::maxDepth levels deep. readable is
// how many bytes from the start of the text may be read (see jsonparse::parse).
nlohmann::ordered_json parseJson(std::string_view utf8, size_t readable = 0);

// The limits of every post: requestTimeoutSeconds without a byte, requestDeadlineSeconds in all,
// maxReplyMB of body.
http::Limits limitsOf(const DisplayConfig &config);

// Posts the form fields once, on a connection of its own, waits for the whole reply (whatever its
// status; a redirect is not followed) and returns its body decoded and parsed. A reply beyond the
// limits is a failure, and its connection is closed at once. Every failure carries its facts; a
// failure to decode or parse a reply whose status is not a success names the address and the status.
// *info, when given, is filled as soon as a whole reply is in.
QCoro::Task<nlohmann::ordered_json> post(http::HttpClient *client, QUrl url, Fields fields,
                                         http::Limits limits, ReplyInfo *info = nullptr);

} // namespace wire
