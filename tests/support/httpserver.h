#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

// A real HTTP server on 127.0.0.1 at an ephemeral port, run on a thread of its own. It records
// every request and answers each path as the test scripts it.
class TestHttpServer
{
public:
    struct Request
    {
        std::string method;
        std::string path;
        std::multimap<std::string, std::string> headers; // names in lower case
        std::string body;
        int remotePort = 0;
        std::string header(const std::string &lowerName) const;
        size_t headerCount(const std::string &lowerName) const;
    };

    struct Reply
    {
        int status = 200;
        // Content-Type to send; std::nullopt sends none at all.
        std::optional<std::string> contentType = std::string("application/json; charset=utf-8");
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::chrono::milliseconds delay{0};
        // Sends the headers and half of the body, then closes the connection.
        bool dropMidBody = false;
    };

    // How a file given to serveFile() is served.
    struct FileOptions
    {
        // Sent as ETag; an If-None-Match naming it (or "*") is answered 304, and an If-Range
        // naming it lets a Range through. Empty: no ETag.
        std::string etag;
        // Sent as Last-Modified; without If-None-Match, an If-Modified-Since equal to it is
        // answered 304, and an If-Range equal to it lets a Range through. Empty: none.
        std::string lastModified;
        // false: a Range header is ignored and the whole file sent with 200.
        bool ranges = true;
        // false: a Range is served whatever If-Range names, as by a server that ignores If-Range.
        bool ifRange = true;
        // false: a 206 answer carries neither ETag nor Last-Modified.
        bool validatorsOnRanges = true;
        // true: every answer names the file by an ETag of its own (etag with a count in it), as
        // two servers behind one name with ETags of their own may; If-None-Match never matches.
        bool newEtagEachAnswer = false;
        // true: the body goes out in chunks, without a Content-Length (and without ranges).
        bool chunked = false;
        // The first cutReplies replies with a body (-1: every one) close the connection when
        // byte cutAt of the file is due, after sending the bytes before it.
        std::optional<size_t> cutAt;
        int cutReplies = -1;
        // The first stallReplies replies with a body (-1: every one) stop before byte stallAt
        // of the file and send nothing more until releaseStalls() or stop().
        std::optional<size_t> stallAt;
        int stallReplies = -1;
    };

    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    int port() const { return m_port; }
    QString baseUrl() const;

    // Every request to path (any method) is answered with reply from now on.
    void setReply(const std::string &path, Reply reply);
    // Convenience: a JSON body with charset utf-8.
    void setJson(const std::string &path, const std::string &jsonBody, int status = 200);
    // Replies answered in order; once used up, the last one keeps being sent.
    void setReplySequence(const std::string &path, std::vector<Reply> replies);
    // A file served to GET with Range support (206 for a range request).
    void serveFile(const std::string &path, std::string bytes, std::string contentType);
    // The same with validators, conditional requests and the faults of options. Serving a path
    // again swaps the file (a new etag makes it a new video); the counts below carry on.
    void serveFile(const std::string &path, std::string bytes, std::string contentType, FileOptions options);
    // Lets every stalled reply send the rest of its body.
    void releaseStalls();
    // Replies holding a stalled body at this moment.
    int stalledNow() const;
    // Body bytes written to the connection for path (files and scripted replies), all methods.
    size_t bytesServed(const std::string &path) const;
    void removeReply(const std::string &path);

    std::vector<Request> requests() const;
    std::vector<Request> requestsTo(const std::string &path) const;
    size_t countTo(const std::string &path) const;
    void clearRequests();

    // Stops listening; the port then refuses connections. Stalled replies are cut.
    void stop();
    // Listens again on the same port after stop(), with the same replies, files and counts.
    // False when the port could not be bound again.
    bool start();

private:
    struct Route;
    struct File
    {
        std::string bytes;
        std::string contentType;
        FileOptions options;
        int bodyReplies = 0;
    };
    void listen(bool samePort);
    void handle(const std::string &method, const void *request, void *response);
    void handleFile(const File &file, int replyIndex, const void *request, void *response);
    void countServed(const std::string &path, size_t bytes);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<Reply>> m_replies;
    std::map<std::string, size_t> m_replyIndex;
    std::map<std::string, File> m_files;
    std::map<std::string, size_t> m_bytesServed;
    std::vector<Request> m_requests;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_stallGeneration{0};
    std::atomic<int> m_stalledNow{0};
    std::atomic<int> m_answers{0}; // for newEtagEachAnswer
};

// An address on 127.0.0.1 where nothing listens.
QString unusedLocalBaseUrl();
