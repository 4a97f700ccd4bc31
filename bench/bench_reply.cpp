// The queue reply as the display takes it, end to end: the whole interface (model slot, QML screen
// and panels, as AppHarness builds it) loads the queue from a server on 127.0.0.1 through the
// display's own HTTP client; the reply is decoded, parsed and taken into the model, the console
// lines of the load are written by the display's own writer to its standard output (made a pipe of
// the system's default size that a thread of the benchmark empties, as a terminal or a log
// collector reads it), and the token list panel makes its rows.
//
// The time measured runs from the moment the server has handed the last byte of the reply to the
// kernel to the moment the "quelist map11-----" line has been written. Beside it: the time to the
// moment the line was handed to the console (handed_ms; the rest is the console's write) and to the
// panel's rows (rows_ms). The reply is the one of bench_queue: n items of about 150 bytes each,
// with Arabic messages sent as raw UTF-8.
//
// Run: build-release/bench/bench_reply (QT_QPA_PLATFORM=offscreen is set when unset).
// bench_reply --write-replies DIR writes each reply (queue-N.json) and the text of the line the
// display printed for it (queue-N.trace) for bench/bench_queue.py, which does the parse and the
// records with Python's json module on the same bytes; scripts/bench reply runs both and prints them
// side by side, and bench/reply-path.sh puts another commit's build beside them in the same run.
#include "platform/taskstarter.h"
#include "platform/trace.h"
#include "screen/tokenlistpanel.h"
#include "support/appharness.h"
#include "support/fakespeechengine.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string queueReply(int items)
{
    std::string body = "[";
    for (int i = 0; i < items; ++i) {
        if (i)
            body += ',';
        body += QStringLiteral(R"({"queue_token":"A%1","cab_id":"room %2","queue_id":"%3",)"
                               R"("msg":"الرقم A%1 يرجى التوجه إلى الغرفة %2","voice_status":"%4"})")
                    .arg(i)
                    .arg(i % 40)
                    .arg(100000 + i)
                    .arg(i % 7)
                    .toStdString();
    }
    body += ']';
    return body;
}

const std::string settingsReply = R"([{"token_row":"10","show_token":"1","font_size":"28",)"
                                  R"("speech_rate":"0.5","adv_volume":"0.8","BranchName":"Reply Clinic"}])";

// A plain HTTP/1.1 server on 127.0.0.1, one connection at a time on a thread of its own: it reads a
// request whole, writes the reply in full and closes the connection (as a server that answers
// with Connection: close does). It notes the moment the last byte of each queue reply has been
// handed to the kernel.
class ReplyServer
{
public:
    ReplyServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            std::perror("bench_reply: the server cannot listen");
            std::exit(1);
        }
        m_port = ntohs(address.sin_port);
        if (::pipe2(m_wake, O_CLOEXEC) != 0) {
            std::perror("bench_reply: pipe");
            std::exit(1);
        }
        m_thread = std::thread([this] { run(); });
    }

    ~ReplyServer()
    {
        const char stop = 's';
        (void)!::write(m_wake[1], &stop, 1);
        m_thread.join();
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    void setQueue(std::string body)
    {
        auto reply = std::make_shared<const std::string>(replyOf(body));
        std::lock_guard lock(m_mutex);
        m_queue = std::move(reply);
    }

    int queueReplies() const { return m_queueReplies.load(); }
    int64_t lastByteNs() const { return m_lastByteNs.load(); }

private:
    static std::string replyOf(const std::string &body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

    void run()
    {
        for (;;) {
            pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0)
                continue;
            if (waits[1].revents)
                return;
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                serve(connection);
                ::close(connection);
            }
        }
    }

    void serve(int connection)
    {
        // The request: its head, then as many body bytes as its Content-Length says.
        std::string request;
        char buffer[4096];
        size_t headEnd = std::string::npos;
        size_t wanted = 0;
        for (;;) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            request.append(buffer, size_t(got));
            if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                std::string head = request.substr(0, headEnd);
                for (char &c : head)
                    c = char(std::tolower(static_cast<unsigned char>(c)));
                const size_t at = head.find("content-length:");
                wanted = headEnd + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
            }
            if (headEnd != std::string::npos && request.size() >= wanted)
                break;
        }
        const bool queue = request.compare(0, 25, "POST /API/queue_list.php ") == 0;
        std::shared_ptr<const std::string> reply;
        if (queue) {
            std::lock_guard lock(m_mutex);
            reply = m_queue;
        } else if (request.compare(0, 25, "POST /API/initialize.php ") == 0) {
            reply = std::make_shared<const std::string>(replyOf(settingsReply));
        } else {
            reply = std::make_shared<const std::string>(
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        if (!reply)
            return;
        size_t sent = 0;
        while (sent < reply->size()) {
            const ssize_t put = ::send(connection, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
            if (put <= 0)
                return;
            sent += size_t(put);
        }
        if (queue) {
            m_lastByteNs = nowNs();
            ++m_queueReplies;
        }
    }

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::shared_ptr<const std::string> m_queue;
    std::atomic<int> m_queueReplies{0};
    std::atomic<int64_t> m_lastByteNs{0};
};

// The display's console: its standard output, made a pipe (of the system's default size) whose
// other end a thread of its own reads and drops, as a terminal or a log collector reads it. The
// display writes its lines there through its own writer. What the benchmark reports goes to the
// standard output it was started with (report()).
class Console
{
public:
    Console()
    {
        int ends[2];
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        if (m_saved < 0 || ::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) {
            std::perror("bench_reply: the console pipe");
            std::exit(1);
        }
        ::close(ends[1]);
        m_reader = ends[0];
        m_drain = std::thread([this] {
            static char buffer[1 << 16];
            while (::read(m_reader, buffer, sizeof buffer) > 0) {
            }
        });
        m_report = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(::dup(m_saved), std::ios::out);
        m_reportStream = std::make_unique<std::ostream>(m_report.get());
    }
    ~Console()
    {
        m_reportStream->flush();
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO); // the pipe's last writer gone: the thread reads its end
        ::close(m_saved);
        m_drain.join();
        ::close(m_reader);
    }
    std::ostream &report() { return *m_reportStream; }
    bool reportsToTerminal() const { return ::isatty(m_saved) == 1; }

private:
    int m_saved = -1;
    int m_reader = -1;
    std::thread m_drain;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_report;
    std::unique_ptr<std::ostream> m_reportStream;
};

// What the console sink saw of the loaded-list lines.
struct ListLines
{
    trace::Sink display = nullptr; // the display's own writer of its standard output
    int count = 0;
    int64_t handedNs = 0; // the last one handed to the console
    int64_t lastNs = 0;   // the last one written
    qsizetype lastSize = 0;
    bool keep = false;
    QByteArray kept; // the last one, when keep is set
};
ListLines g_list;

void consoleSink(const QByteArray &line)
{
    const bool list = line.startsWith("quelist map11-----");
    if (list)
        g_list.handedNs = nowNs();
    g_list.display(line);
    if (list) {
        g_list.lastNs = nowNs();
        ++g_list.count;
        g_list.lastSize = line.size();
        if (g_list.keep)
            g_list.kept = line;
    }
}

// The display, its server and its console, made once for every benchmark of the run.
struct ReplyPath
{
    ReplyServer server;
    FakeEngineSource speech;
    std::unique_ptr<AppHarness> app;
    TokenListPanelModel *panel = nullptr;
    trace::Sink previousSink = nullptr;
    QString error;

    ReplyPath()
    {
        previousSink = trace::setSink(&consoleSink);
        g_list.display = previousSink;
        server.setQueue("[]");
        DisplayConfig config;
        config.serverBaseUrl = server.baseUrl();
        // The cycle does not reload the queue on its own while the benchmark runs.
        app = std::make_unique<AppHarness>(config, speech.maker(), std::chrono::hours(1));
        if (!app->load(1280, 720)) {
            error = QStringLiteral("the window did not come up");
            return;
        }
        Controller *model = app->slot->read();
        QEventLoop wait;
        QTimer poll;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
            if ((!model->isLoading() && model->isListLoaded()) || clock.elapsed() > 20000)
                wait.quit();
        });
        poll.start(5);
        wait.exec();
        if (model->isLoading() || !model->isListLoaded()) {
            error = QStringLiteral("the first loads did not succeed");
            return;
        }
        panel = app->window()->findChild<TokenListPanelModel *>(QStringLiteral("tokenListModel"));
        if (!panel)
            error = QStringLiteral("the token list panel is missing");
    }

    ~ReplyPath()
    {
        app.reset();
        trace::setSink(previousSink);
    }

    struct Load
    {
        bool ok = false;
        QString error;
        double handedMs = 0; // to the line handed to the console
        double lineMs = 0;   // to the line written
        double rowsMs = 0;   // to the panel's rows
    };

    // One queue load from the top (as the first load and the header's tap start it) of the reply
    // set with server.setQueue, run on the event loop until the panel has made its rows from it.
    // The server notes its last byte once its send has returned, on a thread of its own: a load
    // whose server thread was held up (by a busy machine) until after the line is done again.
    Load load(int items)
    {
        Load result;
        for (int attempt = 0; attempt < 5; ++attempt) {
            result = loadOnce(items);
            if (!result.ok || result.lineMs >= 0)
                return result;
        }
        result.ok = false;
        result.error = QStringLiteral("the server noted its last byte after the line, five times in a row");
        return result;
    }

    Load loadOnce(int items)
    {
        Load result;
        Controller *model = app->slot->read();
        const int linesBefore = g_list.count;
        const int repliesBefore = server.queueReplies();
        int64_t rowsNs = 0;
        QEventLoop loop;
        const QMetaObject::Connection rebuilt = QObject::connect(panel, &TokenListPanelModel::rebuilt, [&] {
            if (g_list.count > linesBefore && rowsNs == 0) {
                rowsNs = nowNs();
                loop.quit();
            }
        });
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(60000);
        startTask(model->getQueueList(0));
        loop.exec();
        QObject::disconnect(rebuilt);
        if (rowsNs == 0) {
            result.error = QStringLiteral("no loaded list within 60 s");
            return result;
        }
        // The display may be done before the server's thread has noted the end of its send.
        QElapsedTimer noted;
        noted.start();
        while (server.queueReplies() == repliesBefore && noted.elapsed() < 10000)
            std::this_thread::yield();
        if (server.queueReplies() != repliesBefore + 1 || g_list.count != linesBefore + 1) {
            result.error = QStringLiteral("not one reply and one loaded-list line");
            return result;
        }
        // The model, the line and the rows hold the reply.
        if (model->announcementList().size() != size_t(2 * items)) {
            result.error = QStringLiteral("the model did not take every item");
            return result;
        }
        TokenRowsModel *rows = panel->rows();
        const int shown = std::min(items, 10);
        for (int i = 0; i < shown; ++i) {
            const QModelIndex at = rows->index(2 * i);
            if (rows->data(at, TokenRowsModel::TokenTextRole).toString() != QStringLiteral("A%1").arg(i) ||
                rows->data(at, TokenRowsModel::RoomTextRole).toString() != QStringLiteral("ROOM %1").arg(i)) {
                result.error = QStringLiteral("row %1 does not show item %1").arg(i);
                return result;
            }
        }
        result.handedMs = double(g_list.handedNs - server.lastByteNs()) / 1e6;
        result.lineMs = double(g_list.lastNs - server.lastByteNs()) / 1e6;
        result.rowsMs = double(rowsNs - server.lastByteNs()) / 1e6;
        result.ok = true;
        return result;
    }
};

std::unique_ptr<ReplyPath> g_path;

ReplyPath &path()
{
    if (!g_path)
        g_path = std::make_unique<ReplyPath>();
    return *g_path;
}

void BM_ReplyPath(benchmark::State &state)
{
    const int items = int(state.range(0));
    ReplyPath &display = path();
    if (!display.error.isEmpty()) {
        state.SkipWithError(display.error.toStdString().c_str());
        return;
    }
    const std::string body = queueReply(items);
    display.server.setQueue(body);
    // The list before the first timed load is a list of the same size, as at every reload.
    if (ReplyPath::Load first = display.load(items); !first.ok) {
        state.SkipWithError(first.error.toStdString().c_str());
        return;
    }
    const qsizetype lineSize = g_list.lastSize;
    double handedMs = 0;
    double rowsMs = 0;
    for (auto _ : state) {
        const ReplyPath::Load load = display.load(items);
        if (!load.ok) {
            state.SkipWithError(load.error.toStdString().c_str());
            return;
        }
        if (g_list.lastSize != lineSize) {
            state.SkipWithError("the loaded-list line changed between loads of the same reply");
            return;
        }
        state.SetIterationTime(load.lineMs / 1e3);
        handedMs += load.handedMs;
        rowsMs += load.rowsMs;
    }
    state.counters["handed_ms"] = benchmark::Counter(handedMs, benchmark::Counter::kAvgIterations);
    state.counters["rows_ms"] = benchmark::Counter(rowsMs, benchmark::Counter::kAvgIterations);
    state.counters["reply_MB"] = double(body.size()) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// Writes queue-N.json and the text of the "quelist map11-----" line the display printed for it,
// queue-N.trace.
int writeReplies(const QString &folder)
{
    ReplyPath &display = path();
    if (!display.error.isEmpty() || !QDir().mkpath(folder)) {
        std::fprintf(stderr, "bench_reply: %s\n", qPrintable(display.error));
        return 1;
    }
    for (int items : {1000, 10000, 100000}) {
        const std::string body = queueReply(items);
        display.server.setQueue(body);
        g_list.keep = true;
        const ReplyPath::Load load = display.load(items);
        g_list.keep = false;
        if (!load.ok) {
            std::fprintf(stderr, "bench_reply: %s\n", qPrintable(load.error));
            return 1;
        }
        const QByteArray label = "quelist map11-----";
        QFile reply(QStringLiteral("%1/queue-%2.json").arg(folder).arg(items));
        QFile text(QStringLiteral("%1/queue-%2.trace").arg(folder).arg(items));
        if (!reply.open(QIODevice::WriteOnly) || !text.open(QIODevice::WriteOnly))
            return 1;
        reply.write(body.data(), qint64(body.size()));
        text.write(g_list.kept.mid(label.size(), g_list.kept.size() - label.size() - 1)); // no new line
        g_list.kept.clear();
    }
    return 0;
}

} // namespace

BENCHMARK(BM_ReplyPath)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
    // The display keeps its copy of the video in a cache folder of its own, never the user's.
    QTemporaryDir cache;
    if (qEnvironmentVariableIsEmpty("XDG_CACHE_HOME") && cache.isValid())
        qputenv("XDG_CACHE_HOME", cache.path().toLocal8Bit());
    QGuiApplication app(argc, argv);
    int status = 0;
    if (argc == 3 && std::strcmp(argv[1], "--write-replies") == 0) {
        Console console;
        status = writeReplies(QString::fromLocal8Bit(argv[2]));
        g_path.reset();
    } else {
        benchmark::Initialize(&argc, argv);
        Console console;
        benchmark::ConsoleReporter reporter(console.reportsToTerminal()
                                                ? benchmark::ConsoleReporter::OO_ColorTabular
                                                : benchmark::ConsoleReporter::OO_Tabular);
        reporter.SetOutputStream(&console.report());
        reporter.SetErrorStream(&console.report());
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        g_path.reset();
    }
    return status;
}
