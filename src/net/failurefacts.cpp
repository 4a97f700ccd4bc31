/*
 * Turns the ways a request can fail into a FailureFacts: a kind to count by and a short text to
 * show. transportFailure() serves a request without a whole reply and reads the outcome first,
 * then curl's error code; replyFailure() serves a whole reply, where a redirect or error status
 * outranks the complaint about the body. The helpers build the texts and keep no state, so calls
 * may come in any order.
 */
#include "net/failurefacts.h"

#include "net/httpclient.h"

#include <cerrno>
#include <curl/curl.h>

namespace wire {

namespace {

// The system's error numbers for a failed connection, as POSIX and as Windows sockets give them.
bool isOsError(int osError, int posix, int winsock)
{
    // 0 means the system reported nothing, so it matches neither number. Both are compared because
    // the errno macros on Windows have other values than the socket errors.
    return osError != 0 && (osError == posix || osError == winsock);
}

// An unlisted status gives an empty string, never nullptr, as statusWords() makes a std::string of
// it.
const char *standardReason(long status)
{
    switch (status) {
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

} // namespace

const char *kindName(FailureFacts::Kind kind)
{
    using Kind = FailureFacts::Kind;
    // Without a default, a compiler that checks enum switches can point out a kind added without a
    // name.
    switch (kind) {
    case Kind::Address:
        return "address";
    case Kind::Refused:
        return "refused";
    case Kind::NameNotFound:
        return "name_not_found";
    case Kind::Unreachable:
        return "unreachable";
    case Kind::Tls:
        return "tls";
    case Kind::Certificate:
        return "certificate";
    case Kind::Closed:
        return "closed";
    case Kind::NotHttp:
        return "not_http";
    case Kind::Silent:
        return "no_answer";
    case Kind::Overdue:
        return "overdue";
    case Kind::TooLarge:
        return "too_large";
    case Kind::Redirect:
        return "redirect";
    case Kind::HttpStatus:
        return "http_status";
    case Kind::NotJson:
        return "not_json";
    case Kind::Charset:
        return "charset";
    case Kind::BadReply:
        return "bad_reply";
    case Kind::Other:
        return "other";
    }
    // Reached only by a value outside the enum.
    return "other";
}

std::string statusWords(long status, const QByteArray &reasonPhrase)
{
    std::string words = "HTTP " + std::to_string(status);
    // The server's phrase is held to 60 bytes. A blank one falls back to the standard words, and
    // if there are none the number stands alone: 404 gives "HTTP 404 Not Found", 418 gives "HTTP
    // 418".
    const QByteArray reason = reasonPhrase.trimmed().left(60);
    const std::string phrase = reason.isEmpty() ? standardReason(status) : reason.toStdString();
    if (!phrase.empty())
        words += " " + phrase;
    return words;
}

std::string beginningOf(std::string_view text)
{
    // Counted in bytes, not characters.
    constexpr size_t kShown = 24;
    std::string start;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    // A body of nothing but white space counts as empty too.
    if (i == text.size())
        return "empty";
    bool cut = false;
    for (; i < text.size(); ++i) {
        // Unsigned, because where char is signed the bytes from 0x80 up would be negative and turn
        // into spaces below.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n')
            break;
        if (start.size() >= kShown) {
            // Not in the middle of a UTF-8 sequence.
            if ((c & 0xC0) == 0x80) {
                // Continuation bytes may pass the limit so that a character stays whole: 23 ASCII
                // bytes and then a three-byte character give 26 bytes.
                start += char(c);
                continue;
            }
            cut = true;
            break;
        }
        // Tabs and other control characters become spaces, which keeps the excerpt on one line.
        start += c < 0x20 ? ' ' : char(c);
    }
    // A stop at a line end leaves i short of the size, so it gets the dots as well: "<html>"
    // followed by a newline gives "begins with <html>...".
    return "begins with " + start + (cut || i < text.size() ? "..." : "");
}

FailureFacts transportFailure(const std::string &url, const http::Result &result, const http::Limits &limits)
{
    using Kind = FailureFacts::Kind;
    FailureFacts facts;
    facts.url = url;
    // A status line that came before the reply broke off: the reply was an HTTP one.
    facts.status = result.status;
    facts.statusText = result.statusText.toStdString();
    switch (result.outcome) {
    // Not a failure, but a caller that passes one still gets defined facts.
    case http::Result::Outcome::Complete:
        facts.kind = Kind::Other;
        facts.words = "no failure";
        return facts;
    case http::Result::Outcome::Silent:
        facts.kind = Kind::Silent;
        facts.words = "no answer within " + std::to_string(limits.inactivitySeconds) + " s";
        return facts;
    case http::Result::Outcome::Overdue:
        facts.kind = Kind::Overdue;
        facts.words = "reply not complete within " + std::to_string(limits.deadlineSeconds) + " s";
        return facts;
    case http::Result::Outcome::TooLarge:
        facts.kind = Kind::TooLarge;
        // Whole units of 1024 * 1024 bytes, rounded down: a limit of 8388608 reads as 8 MB.
        facts.words = "reply larger than " + std::to_string(limits.maxBodyBytes / (1024 * 1024)) + " MB";
        return facts;
    case http::Result::Outcome::Failed:
        break;
    }

    // Only Failed comes this far; curl's code picks the kind, and the system's error number
    // refines it where one code covers several causes.
    const int os = result.osError;
    switch (CURLcode(result.errorCode)) {
    case CURLE_COULDNT_RESOLVE_HOST:
        facts.kind = Kind::NameNotFound;
        facts.words = "name not found";
        return facts;
    case CURLE_COULDNT_CONNECT:
        if (isOsError(os, ECONNREFUSED, 10061)) {
            facts.kind = Kind::Refused;
            facts.words = "connection refused";
        } else if (isOsError(os, EHOSTUNREACH, 10065) || isOsError(os, ENETUNREACH, 10051)) {
            facts.kind = Kind::Unreachable;
            facts.words = os == ENETUNREACH || os == 10051 ? "network unreachable" : "host unreachable";
        } else if (isOsError(os, ETIMEDOUT, 10060)) {
            facts.kind = Kind::Unreachable;
            facts.words = "no connection (timed out)";
        } else {
            facts.kind = Kind::Unreachable;
            facts.words = "cannot connect";
        }
        return facts;
    // The client sets no timeout of curl's, so this is curl's own limit on connecting. Silence and
    // the deadline run on the client's timers and have returned above as outcomes.
    case CURLE_OPERATION_TIMEDOUT:
        facts.kind = Kind::Unreachable;
        facts.words = "no connection (timed out)";
        return facts;
    case CURLE_PEER_FAILED_VERIFICATION:
        facts.kind = Kind::Certificate;
        facts.words = "certificate not trusted";
        return facts;
    case CURLE_SSL_CONNECT_ERROR:
        facts.kind = Kind::Tls;
        facts.words = "TLS handshake failed (an http server at an https address?)";
        return facts;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The scheme was checked before: here this is an answer without an HTTP status line.
        if (result.reason.find("HTTP/0.9") != std::string::npos) {
            facts.kind = Kind::NotHttp;
            facts.words = "not an HTTP server";
        } else {
            facts.kind = Kind::Address;
            facts.words = "scheme not supported";
        }
        return facts;
    case CURLE_URL_MALFORMAT:
        facts.kind = Kind::Address;
        facts.words = "not a valid address";
        return facts;
    case CURLE_GOT_NOTHING:
        facts.kind = Kind::Closed;
        facts.words = "connection closed without a reply";
        return facts;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        facts.kind = Kind::Closed;
        facts.words = isOsError(os, ECONNRESET, 10054) ? "connection reset" : "connection broken";
        return facts;
    // The connection ended before the announced length had come; the status copied above may well
    // be a 200.
    case CURLE_PARTIAL_FILE:
        facts.kind = Kind::Closed;
        facts.words = "reply cut short";
        return facts;
    case CURLE_WEIRD_SERVER_REPLY:
        facts.kind = Kind::NotHttp;
        facts.words = "not an HTTP server";
        return facts;
    case CURLE_BAD_CONTENT_ENCODING:
        facts.kind = Kind::NotHttp;
        facts.words = "reply compressed in a way that cannot be decoded";
        return facts;
    default:
        facts.kind = Kind::Other;
        // The client's reason already holds curl's text and, when there was one, the system's
        // error.
        facts.words = result.reason.empty() ? "request failed" : result.reason;
        return facts;
    }
}

FailureFacts replyFailure(const std::string &url, long status, const QByteArray &statusText,
                          const QByteArray &location, FailureFacts::Kind bodyKind, std::string bodyWords)
{
    FailureFacts facts;
    facts.url = url;
    facts.status = status;
    facts.statusText = statusText.toStdString();
    facts.location = location.toStdString();
    // The status goes first because a redirect or error page seldom has the expected body: a 404
    // with an HTML page is reported as HttpStatus, and the bodyKind and bodyWords passed in are
    // dropped.
    if (status >= 300 && status < 400) {
        facts.kind = FailureFacts::Kind::Redirect;
        // Without a Location the status has to speak: a 302 with no phrase gives "HTTP 302 Found,
        // a redirect not followed".
        facts.words = location.isEmpty() ? statusWords(status, statusText) + ", a redirect not followed"
                                         : "redirect to " + facts.location + " not followed";
    } else if (status >= 400) {
        facts.kind = FailureFacts::Kind::HttpStatus;
        facts.words = statusWords(status, statusText);
    } else {
        // Below 300 the status explains nothing, so the caller's finding about the body stands.
        facts.kind = bodyKind;
        facts.words = std::move(bodyWords);
    }
    return facts;
}

} // namespace wire
