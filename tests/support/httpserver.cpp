#include "support/httpserver.h"

#include <QTcpServer>
#include <algorithm>
#include <cctype>
#include <httplib.h>

namespace {
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
} // namespace

std::string TestHttpServer::Request::header(const std::string &lowerName) const
{
    auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
}

size_t TestHttpServer::Request::headerCount(const std::string &lowerName) const
{
    return headers.count(lowerName);
}

TestHttpServer::TestHttpServer() : m_server(std::make_unique<httplib::Server>())
{
    auto handler = [this](const char *method) {
        return [this, method](const httplib::Request &request, httplib::Response &response) {
            handle(method, &request, &response);
        };
    };
    m_server->Get(".*", handler("GET"));
    m_server->Post(".*", handler("POST"));
    m_server->Put(".*", handler("PUT"));
    m_server->Delete(".*", handler("DELETE"));
    m_server->set_keep_alive_max_count(100);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer()
{
    stop();
}

void TestHttpServer::stop()
{
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

void TestHttpServer::setReply(const std::string &path, Reply reply)
{
    setReplySequence(path, {std::move(reply)});
}

void TestHttpServer::setJson(const std::string &path, const std::string &jsonBody, int status)
{
    Reply reply;
    reply.status = status;
    reply.body = jsonBody;
    setReply(path, std::move(reply));
}

void TestHttpServer::setReplySequence(const std::string &path, std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    m_replies[path] = std::move(replies);
    m_replyIndex[path] = 0;
}

void TestHttpServer::serveFile(const std::string &path, std::string bytes, std::string contentType)
{
    std::lock_guard lock(m_mutex);
    m_files[path] = {std::move(bytes), std::move(contentType)};
}

void TestHttpServer::removeReply(const std::string &path)
{
    std::lock_guard lock(m_mutex);
    m_replies.erase(path);
    m_files.erase(path);
}

std::vector<TestHttpServer::Request> TestHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<TestHttpServer::Request> TestHttpServer::requestsTo(const std::string &path) const
{
    std::vector<Request> result;
    std::lock_guard lock(m_mutex);
    for (const Request &r : m_requests)
        if (r.path == path)
            result.push_back(r);
    return result;
}

size_t TestHttpServer::countTo(const std::string &path) const
{
    return requestsTo(path).size();
}

void TestHttpServer::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

void TestHttpServer::handle(const std::string &method, const void *rawRequest, void *rawResponse)
{
    const auto &request = *static_cast<const httplib::Request *>(rawRequest);
    auto &response = *static_cast<httplib::Response *>(rawResponse);

    Request recorded;
    recorded.method = method;
    recorded.path = request.path;
    recorded.body = request.body;
    recorded.remotePort = request.remote_port;
    for (const auto &[name, value] : request.headers)
        recorded.headers.emplace(lower(name), value);

    std::optional<Reply> reply;
    std::optional<std::pair<std::string, std::string>> file;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(recorded);
        if (auto f = m_files.find(request.path); f != m_files.end()) {
            file = f->second;
        } else if (auto r = m_replies.find(request.path); r != m_replies.end() && !r->second.empty()) {
            size_t &index = m_replyIndex[request.path];
            reply = r->second[std::min(index, r->second.size() - 1)];
            ++index;
        }
    }

    if (file) {
        response.set_content(file->first, file->second.c_str());
        return;
    }
    if (!reply) {
        response.status = 404;
        response.set_content("<html><body>Not Found</body></html>", "text/html");
        return;
    }
    if (reply->delay.count() > 0)
        std::this_thread::sleep_for(reply->delay);
    response.status = reply->status;
    for (const auto &[name, value] : reply->headers)
        response.set_header(name.c_str(), value);
    if (reply->dropMidBody) {
        const std::string body = reply->body;
        const size_t half = body.size() / 2;
        const std::string type = reply->contentType.value_or("application/octet-stream");
        response.set_content_provider(body.size(), type.c_str(),
                                      [body, half](size_t offset, size_t, httplib::DataSink &sink) {
                                          if (offset < half) {
                                              sink.write(body.data() + offset, half - offset);
                                              return true;
                                          }
                                          return false; // closes the connection mid-body
                                      });
        return;
    }
    if (reply->contentType)
        response.set_content(reply->body, reply->contentType->c_str());
    else
        response.body = reply->body;
}

QString unusedLocalBaseUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}
