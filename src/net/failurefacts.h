#pragma once

#include <QByteArray>
#include <string>
#include <string_view>

namespace http {
struct Limits;
struct Result;
} // namespace http

namespace wire {

// What became of a request that failed, as facts and as words an IT person can act on: the address
// tried, the kind of failure, the HTTP status when a reply came, and the words ("connection
// refused", "HTTP 404 Not Found", "redirect to https://... not followed", "not JSON: begins with
// <html>"). The status line on the screen and the diagnostic log show the words; a reader that counts
// failures by kind uses kindName().
struct FailureFacts
{
    enum class Kind {
        Address,      // serverBaseUrl gives no address
        Refused,      // nothing listens at that port
        NameNotFound, // the host name is not known
        Unreachable,  // no route, or the connection attempt timed out
        Tls,          // the TLS handshake failed (an http server at an https address, say)
        Certificate,  // the server's certificate is not trusted
        Closed,       // the connection closed or broke before the whole reply
        NotHttp,      // the server's answer is not HTTP
        Silent,       // no byte from the server for requestTimeoutSeconds
        Overdue,      // the reply not whole within requestDeadlineSeconds
        TooLarge,     // the reply is larger than maxReplyMB
        Redirect,     // a 3xx reply without the JSON (redirects are not followed)
        HttpStatus,   // a 4xx or 5xx reply without the JSON
        NotJson,      // a reply whose body is not JSON
        Charset,      // a body that does not decode by its charset
        BadReply,     // JSON, but not what the load needs (not an array, a setting missing)
        Other,
    };
    // The number of kinds (Other is the last).
    static constexpr int kKinds = int(Kind::Other) + 1;

    Kind kind = Kind::Other;
    std::string url;
    long status = 0; // 0: no reply arrived
    std::string statusText;
    std::string location;
    std::string words;
};

// A short stable name of the kind, for counting: "refused", "name_not_found", "http_status", ...
const char *kindName(FailureFacts::Kind kind);

// "HTTP 404 Not Found": the status with the server's reason phrase, or the standard one.
std::string statusWords(long status, const QByteArray &reasonPhrase);
// "begins with <html>": the first few characters of a body, on one line.
std::string beginningOf(std::string_view text);

// The facts of a request that got no whole reply (an outcome other than Complete).
FailureFacts transportFailure(const std::string &url, const http::Result &result, const http::Limits &limits);
// The facts of a whole reply that the load could not take: its status decides the words when it is
// not a success (a redirect or an error page), else what is wrong with the body (kind and words).
FailureFacts replyFailure(const std::string &url, long status, const QByteArray &statusText,
                          const QByteArray &location, FailureFacts::Kind bodyKind, std::string bodyWords);

} // namespace wire
