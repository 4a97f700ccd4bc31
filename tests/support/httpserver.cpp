/*
 * Runs an httplib server on a background thread, records its requests and answers them from tables
 * keyed by path. GET, HEAD, POST, PUT and DELETE all reach handle(), which copies the matching
 * file or scripted reply under the mutex and builds the answer after releasing it. A file wins
 * over a scripted reply, and a path with neither gets 404. handleFile() settles validators and
 * ranges, then streams the body through a provider that can stall or break off. The stall and stop
 * flags are atomics because server threads poll them while the test thread changes them.
 */
#include "support/httpserver.h"

#include <QTcpServer>
#include <algorithm>
#include <cctype>
#include <httplib.h>

namespace {
std::string lower(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}
} // namespace

std::string TestHttpServer::Request::header(const std::string &lowerName) const
{
    // A missing header and an empty one both give an empty string; headerCount() tells them apart.
    auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
}

size_t TestHttpServer::Request::headerCount(const std::string &lowerName) const
{
    return headers.count(lowerName);
}

TestHttpServer::TestHttpServer()
{
    listen(false);
}

void TestHttpServer::listen(bool samePort)
{
    // Each start gets a new httplib server. The scripted replies, files and counts belong to this
    // object and so survive a restart.
    m_server = std::make_unique<httplib::Server>();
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
    if (samePort) {
        if (!m_server->bind_to_port("127.0.0.1", m_port)) {
            // The null pointer is how start() learns that binding failed; m_port is kept for
            // another attempt.
            m_server.reset();
            return;
        }
    } else {
        m_port = m_server->bind_to_any_port("127.0.0.1");
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Returns only once the accept loop runs, so a request or a stop() made straight afterwards
    // meets a running server.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer()
{
    stop();
}

void TestHttpServer::stop()
{
    // Set before the join: a reply waiting in a stall leaves its loop only on this flag or a
    // release, and would otherwise keep the server thread from ending. It is reset below so that a
    // restarted server can stall again.
    m_stopping = true;
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    m_stopping = false;
}

bool TestHttpServer::start()
{
    // Makes start() a restart when the server is still running, since the port must be free before
    // it is bound again.
    stop();
    listen(true);
    return m_server != nullptr;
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
    // A new script begins with its first reply, however far the old one had got.
    m_replyIndex[path] = 0;
}

void TestHttpServer::serveFile(const std::string &path, std::string bytes, std::string contentType)
{
    serveFile(path, std::move(bytes), std::move(contentType), FileOptions{});
}

void TestHttpServer::serveFile(const std::string &path, std::string bytes, std::string contentType,
                               FileOptions options)
{
    std::lock_guard lock(m_mutex);
    // The body reply number starts at 0 again, so cutReplies and stallReplies apply afresh to the
    // new file.
    m_files[path] = File{std::move(bytes), std::move(contentType), std::move(options), 0};
}

void TestHttpServer::releaseStalls()
{
    // A stalled reply waits until this number differs from the one it noted when it was set up.
    // Raising it frees all of those at once, while replies set up later note the new number and
    // can stall again.
    ++m_stallGeneration;
}

int TestHttpServer::stalledNow() const
{
    return m_stalledNow;
}

size_t TestHttpServer::bytesServed(const std::string &path) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_bytesServed.find(path);
    return found == m_bytesServed.end() ? 0 : found->second;
}

void TestHttpServer::countServed(const std::string &path, size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_bytesServed[path] += bytes;
}

void TestHttpServer::removeReply(const std::string &path)
{
    std::lock_guard lock(m_mutex);
    m_replies.erase(path);
    m_files.erase(path);
}

std::vector<TestHttpServer::Request> TestHttpServer::requests() const
{
    // The result is a copy made under the lock, so a test can go through it while the server
    // records more requests.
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
    recorded.method = request.method == "HEAD" ? request.method : method; // HEAD is routed as GET
    recorded.path = request.path;
    recorded.body = request.body;
    recorded.remotePort = request.remote_port;
    // Header names are case-insensitive in HTTP but header() looks them up exactly, so they are
    // stored in lower case.
    for (const auto &[name, value] : request.headers)
        recorded.headers.emplace(lower(name), value);

    std::optional<Reply> reply;
    std::optional<File> file;
    int fileReply = 0;
    {
        // The request is recorded before any delay or stall, so a test can see it while its answer
        // is pending. The file or reply is copied out because the lock must not be held while
        // sleeping or sending: other requests and the test need it.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(recorded);
        if (auto f = m_files.find(request.path); f != m_files.end()) {
            file = f->second;
            // HEAD takes no number and so uses up none of the planned cuts or stalls. The first
            // number given is 0.
            if (request.method != "HEAD")
                fileReply = f->second.bodyReplies++;
        } else if (auto r = m_replies.find(request.path); r != m_replies.end() && !r->second.empty()) {
            size_t &index = m_replyIndex[request.path];
            // With replies A and B, three requests get A, B and B: index 2 is clamped to 1.
            reply = r->second[std::min(index, r->second.size() - 1)];
            ++index;
        }
    }

    if (file) {
        handleFile(*file, fileReply, rawRequest, rawResponse);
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
        // For a body of 9 bytes, 4 are sent; the next call comes at offset 4 and ends the reply.
        // The full size was announced as the length, so the client can tell that the body is
        // short.
        const size_t half = body.size() / 2;
        const std::string type = reply->contentType.value_or("application/octet-stream");
        const std::string path = request.path;
        // The provider runs after this function has returned, so it captures copies of the path
        // and body.
        response.set_content_provider(
            body.size(), type.c_str(),
            [this, path, body, half](size_t offset, size_t, httplib::DataSink &sink) {
                if (offset < half) {
                    sink.write(body.data() + offset, half - offset);
                    countServed(path, half - offset);
                    return true;
                }
                return false; // closes the connection mid-body
            });
        return;
    }
    if (request.method != "HEAD")
        countServed(request.path, reply->body.size());
    // set_content() also sets a type; assigning the body directly leaves Content-Type unset.
    if (reply->contentType)
        response.set_content(reply->body, reply->contentType->c_str());
    else
        response.body = reply->body;
}

namespace {

// Whether an If-None-Match list ("a", W/"b", or *) names etag.
bool etagListMatches(const std::string &list, const std::string &etag)
{
    // A file without an etag matches nothing here, not even "*".
    if (etag.empty())
        return false;
    size_t start = 0;
    while (start <= list.size()) {
        // The list "a", "b" is cut at its comma; the second item keeps its leading blank until the
        // trimming below removes it.
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string item = list.substr(start, end - start);
        item.erase(0, item.find_first_not_of(" \t"));
        // For an item of blanks only, npos + 1 wraps to 0 and the item ends up empty.
        item.erase(item.find_last_not_of(" \t") + 1);
        if (item == "*" || item == etag)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

void TestHttpServer::handleFile(const File &file, int replyIndex, const void *rawRequest, void *rawResponse)
{
    // httplib reads the ranges again after the handler returns, so clearing them is how this
    // function chooses the whole file. That needs write access to the request.
    auto &request = const_cast<httplib::Request &>(*static_cast<const httplib::Request *>(rawRequest));
    auto &response = *static_cast<httplib::Response *>(rawResponse);
    const FileOptions &options = file.options;
    std::string etag = options.etag;
    // The count goes inside the closing quote: "v1" becomes "v1-1", then "v1-2". The counter is
    // shared by all files.
    if (options.newEtagEachAnswer && etag.size() >= 2)
        etag.insert(etag.size() - 1, "-" + std::to_string(++m_answers));
    auto setValidators = [&] {
        if (!etag.empty())
            response.set_header("ETag", etag);
        if (!options.lastModified.empty())
            response.set_header("Last-Modified", options.lastModified);
    };
    if (options.ranges)
        response.set_header("Accept-Ranges", "bytes");

    bool notModified = false;
    // If-None-Match takes precedence: when it is present, the date is not looked at even if no
    // etag matches. The date is compared as text, so only the exact string sent earlier matches.
    if (request.has_header("If-None-Match"))
        notModified = etagListMatches(request.get_header_value("If-None-Match"), etag);
    else if (request.has_header("If-Modified-Since"))
        notModified = !options.lastModified.empty() &&
                      request.get_header_value("If-Modified-Since") == options.lastModified;
    if (notModified) {
        setValidators();
        // A 304 has no body, so no range may be left for httplib to apply.
        request.ranges.clear();
        response.status = 304;
        return;
    }
    if (options.chunked) {
        setValidators();
        request.ranges.clear();
        // Shared with the provider, which outlives this call; a reply under way keeps its own
        // bytes even if the path is given another file.
        auto bytes = std::make_shared<const std::string>(file.bytes);
        const std::string path = request.path;
        response.set_chunked_content_provider(
            file.contentType.c_str(), [this, bytes, path](size_t offset, httplib::DataSink &sink) {
                // At most 64 KiB go out per call: a file of 150000 bytes is sent as 65536, 65536
                // and 18928.
                const size_t end = std::min(bytes->size(), offset + 64 * 1024);
                if (offset < end) {
                    if (!sink.write(bytes->data() + offset, end - offset))
                        return false;
                    countServed(path, end - offset);
                }
                // The end is signalled in the same call as the last piece; an empty file writes
                // nothing and ends on the first call.
                if (end == bytes->size())
                    sink.done();
                return true;
            });
        return;
    }
    // The range asked for is served only when the validator of If-Range still names this file;
    // otherwise the whole file goes out with 200.
    if (!options.ranges) {
        request.ranges.clear();
    } else if (request.has_header("If-Range") && options.ifRange) {
        const std::string validator = request.get_header_value("If-Range");
        // A weak etag, one starting with W/, cannot vouch for a byte range, so it never matches
        // here; Last-Modified still can.
        const bool same = (!etag.empty() && etag.rfind("W/", 0) != 0 && validator == etag) ||
                          (!options.lastModified.empty() && validator == options.lastModified);
        if (!same)
            request.ranges.clear();
    }
    // With no ranges left the answer is the whole file, which carries its validators whatever
    // validatorsOnRanges says.
    if (options.validatorsOnRanges || request.ranges.empty())
        setValidators();

    // With cutReplies at 2, replies 0 and 1 are cut and reply 2 is not; a negative value sets no
    // limit.
    const bool cut = options.cutAt && (options.cutReplies < 0 || replyIndex < options.cutReplies);
    const bool stall = options.stallAt && (options.stallReplies < 0 || replyIndex < options.stallReplies);
    // SIZE_MAX lies beyond any offset in the file, so the provider needs no extra flag for a fault
    // that is off.
    const size_t cutAt = cut ? *options.cutAt : SIZE_MAX;
    const size_t stallAt = stall ? *options.stallAt : SIZE_MAX;
    // Noted when the reply is set up, so a release that comes before the stall point is reached
    // also lets this reply through.
    const int generation = m_stallGeneration;
    auto bytes = std::make_shared<const std::string>(file.bytes);
    const std::string path = request.path;
    // Offsets count from the start of the file even for a range, so cutAt and stallAt name the
    // same bytes in whole and partial answers.
    response.set_content_provider(bytes->size(), file.contentType.c_str(),
                                  [this, bytes, path, cutAt, stallAt,
                                   generation](size_t offset, size_t length, httplib::DataSink &sink) {
                                      // The wait occupies the server thread that handles this
                                      // reply. A release falls through to the cut check and the
                                      // write below; a stop ends the reply.
                                      if (offset >= stallAt && m_stallGeneration == generation) {
                                          ++m_stalledNow;
                                          while (!m_stopping && m_stallGeneration == generation)
                                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                          --m_stalledNow;
                                          if (m_stopping)
                                              return false;
                                      }
                                      if (offset >= cutAt)
                                          return false; // closes the connection mid-body
                                      size_t end = std::min(offset + length, offset + size_t(64 * 1024));
                                      // Each piece ends at the next fault, so the following call
                                      // starts exactly on it. With stallAt 100 and cutAt 150,
                                      // bytes 0 to 99 go out, the next call waits, then sends 100
                                      // to 149, and the call at 150 closes the connection.
                                      if (cutAt > offset)
                                          end = std::min(end, cutAt);
                                      if (stallAt > offset && m_stallGeneration == generation)
                                          end = std::min(end, stallAt);
                                      // A failed write means the client has gone; those bytes are
                                      // not counted.
                                      if (!sink.write(bytes->data() + offset, end - offset))
                                          return false;
                                      countServed(path, end - offset);
                                      return true;
                                  });
}

QString unusedLocalBaseUrl()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free port. Closing the probe gives it up again, so
    // connections are refused for as long as nothing else binds it.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}
