#pragma once

#include <QString>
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
    void removeReply(const std::string &path);

    std::vector<Request> requests() const;
    std::vector<Request> requestsTo(const std::string &path) const;
    size_t countTo(const std::string &path) const;
    void clearRequests();

    // Stops listening; the port then refuses connections.
    void stop();

private:
    struct Route;
    void handle(const std::string &method, const void *request, void *response);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<Reply>> m_replies;
    std::map<std::string, size_t> m_replyIndex;
    std::map<std::string, std::pair<std::string, std::string>> m_files;
    std::vector<Request> m_requests;
};

// An address on 127.0.0.1 where nothing listens.
QString unusedLocalBaseUrl();
