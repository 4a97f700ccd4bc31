// queue-display-demo-server: a stand-in for the clinic's web server, so the display can be tried
// without one. It answers the three form posts of the display and serves the advertisement video.
#include "simulation.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *kProgram = "queue-display-demo-server";
// Used for bad options and for files that cannot be used, to keep them apart from exit status 1,
// which a failed bind returns.
constexpr int kUsageError = 2;
const std::string kJson = "application/json; charset=utf-8";

const char *kUsage = R"(Usage: queue-display-demo-server [OPTION]...
A stand-in for the clinic's web server, for trying the queue display.

  --port N          TCP port to listen on (default 8080; 0 picks a free port)
  --bind ADDRESS    address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)
  --video FILE      the advertisement video served at /API/add.mp4 (with Range support,
                    ETag and Last-Modified, 304 to a conditional request); without it
                    that address answers 404
  --settings FILE   JSON file sent as the reply of /API/initialize.php instead of the
                    built-in settings
  --queue FILE      JSON file sent as the reply of /API/queue_list.php instead of the
                    simulated, changing queue
  --ack-log FILE    append the ids of each acknowledgement (/API/update_list.php),
                    exactly as sent, as one line to FILE
  --help            show this help and exit

Endpoints: POST /API/initialize.php, POST /API/queue_list.php, POST /API/update_list.php
(form fields, JSON replies in UTF-8) and GET or HEAD /API/add.mp4.
One line per request is logged on standard error (for the video: the body bytes sent).
Exit status: 0 after SIGINT/SIGTERM, 1 when the address cannot be bound, 2 for bad options
or unreadable files.
)";

// An empty string in a file field means the option was not given, and main tests for just that;
// "--video=" therefore acts like no --video at all.
struct Options
{
    std::string bind = "127.0.0.1";
    int port = 8080;
    std::string video;
    std::string settingsFile;
    std::string queueFile;
    std::string ackLog;
};

// Ends the process at once. Its callers all run during start-up, before the server or the signal
// thread exists, so there is nothing to shut down. Being noreturn lets a caller use it as the last
// step of a branch that would otherwise have to return a value.
[[noreturn]] void usageError(const std::string &message)
{
    std::cerr << kProgram << ": " << message << "\n"
              << "Try '" << kProgram << " --help' for more information.\n";
    std::exit(kUsageError);
}

// Accepts both "--port 80" and "--port=80". Options are applied from left to right, so a repeated
// one replaces the earlier value.
Options parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        // Splits at the first equals sign only, so "--video=a=b.mp4" gives the value "a=b.mp4". An
        // argument that does not start with -- is left whole and ends up as an unknown option.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        // Called only by the options that take a value. It captures i by reference, so taking the
        // next argument also moves the loop past it; an inline value, even an empty one, leaves i
        // where it is.
        auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= argc)
                usageError("option '" + arg + "' needs a value");
            return argv[++i];
        };
        if (arg == "--port") {
            const std::string text = value();
            char *end = nullptr;
            // strtol reports overflow only through errno and does not reset it on success, so it
            // must be zero beforehand.
            errno = 0;
            const long port = std::strtol(text.c_str(), &end, 10);
            // Each test catches something different: an empty text, trailing characters as in
            // "80x", a number too large for long, and one outside the port range. Zero passes,
            // because it asks for a free port.
            if (text.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
                usageError("invalid port '" + text + "' (expected 0 to 65535)");
            options.port = static_cast<int>(port);
        } else if (arg == "--bind") {
            options.bind = value();
            if (options.bind.empty())
                usageError("--bind needs an address");
        } else if (arg == "--video") {
            options.video = value();
        } else if (arg == "--settings") {
            options.settingsFile = value();
        } else if (arg == "--queue") {
            options.queueFile = value();
        } else if (arg == "--ack-log") {
            options.ackLog = value();
        } else {
            // Prints argv[i] and not arg, so that the message shows the argument as typed,
            // including any part after an equals sign. No value was taken in this branch, so i
            // still points at it.
            usageError(std::string("unknown option '") + argv[i] + "'");
        }
    }
    return options;
}

// Checks a file at start-up so that a wrong path stops the program there and not at the first
// request. Nothing is kept open, and for the video serveVideo opens the file again on each request
// and handles failure itself.
void checkReadableOrExit(const std::string &path, const char *what)
{
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0)
        usageError(std::string("cannot read the ") + what + " file '" + path + "': " + std::strerror(errno));
    // A directory needs a test of its own, because opening one for reading can succeed on Linux
    // and fail only when it is read.
    if (!S_ISREG(info.st_mode))
        usageError(std::string("the ") + what + " file '" + path + "' is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        usageError(std::string("cannot open the ") + what + " file '" + path + "': " + std::strerror(errno));
}

std::string readFileOrExit(const std::string &path, const char *what)
{
    checkReadableOrExit(path, what);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A JSON reply file is sent byte for byte as written (so a test can send exactly what it wants),
// after checking that it is JSON at all.
std::string readJsonFileOrExit(const std::string &path, const char *what)
{
    std::string text = readFileOrExit(path, what);
    try {
        const auto parsed = nlohmann::ordered_json::parse(text);
        // Valid JSON that is not an array is still served, with only a note, so the display's
        // handling of such a reply can be tried.
        if (!parsed.is_array())
            std::cerr << kProgram << ": note: the " << what << " file '" << path
                      << "' is not a JSON array; the display will fail to load it\n";
    } catch (const nlohmann::json::exception &error) {
        // Text that does not parse ends the program, unlike the wrong kind of JSON above.
        usageError(std::string("the ") + what + " file '" + path + "' is not JSON: " + error.what());
    }
    // Returns the text read and not a dump of the parsed value, which would lose the file's
    // spacing and escapes.
    return text;
}

// The logger may run on several server threads at once, so this uses localtime_r with a buffer of
// its own; localtime would share one static result among them.
std::string timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// Gives " name=value&name=value", with the leading space that sets it off from the log line, or an
// empty string when there are no fields. The values are already decoded, so an & inside one looks
// the same as a separator.
std::string formSummary(const httplib::Request &request)
{
    std::string summary;
    for (const auto &[name, value] : request.params) {
        summary += summary.empty() ? " " : "&";
        summary += name + "=" + value;
    }
    return summary;
}

nlohmann::ordered_json defaultSettings()
{
    // Every numeric setting travels as JSON text, as the clinic's server sends it.
    nlohmann::ordered_json record;
    record["token_row"] = "5";
    record["show_token"] = "1";
    record["font_size"] = "28";
    record["speech_rate"] = "0.5";
    record["adv_volume"] = "0.8";
    record["BranchName"] = "Demo Clinic";
    // The display expects an array even for the settings, so the single record is wrapped in one.
    return nlohmann::ordered_json::array({record});
}

// Body bytes of the video written to the connection by the request this thread is serving;
// the request log line names them.
thread_local size_t t_videoBytesSent = 0;

// The video's validators, from the file's length and modification time: a new file (or a
// rewritten one) gets a new ETag and Last-Modified.
std::string etagOf(const struct stat &info)
{
    char text[64];
    // The tag is the length and the modification time in nanoseconds, both in hexadecimal: 1000
    // bytes modified one second after the epoch give "3e8-3b9aca00". The quotes belong to the tag
    // and take part in every comparison. The cast comes before the multiplication so that the
    // product is computed in unsigned 64 bits.
    std::snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ULL +
                      static_cast<unsigned long long>(info.st_mtim.tv_nsec));
    return text;
}

std::string httpDate(std::time_t when)
{
    std::tm utc = {};
    ::gmtime_r(&when, &utc);
    // The names are spelled out because HTTP dates are English, while strftime would follow the
    // locale.
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    // tm counts months from 0 and years from 1900. Time zero comes out as "Thu, 01 Jan 1970
    // 00:00:00 GMT".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch; nullopt if it is not one.
std::optional<std::time_t> parseHttpDate(const std::string &text)
{
    static const char *months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char day[4] = {}, month[4] = {}, zone[4] = {};
    int mday = 0, year = 0, hour = 0, minute = 0, second = 0;
    // All eight items must be filled, so a shorter or differently laid out date is refused. The
    // width of 3 leaves room for the terminator in the four-byte arrays. The weekday is read to
    // get past it and is not compared with the date.
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", day, &mday, month, &year, &hour, &minute,
                    &second, zone) != 8 ||
        std::strcmp(zone, "GMT") != 0)
        return std::nullopt;
    const char *found = std::strstr(months, month);
    // A month counts only if it has three letters and starts at a multiple of three: "Nov" is
    // found at 30 and gives month 10, while "anF" is found at 1 and is refused. The length test
    // stops "Ja", which would be found at 0.
    if (!found || std::strlen(month) != 3 || (found - months) % 3 != 0)
        return std::nullopt;
    std::tm utc = {};
    utc.tm_mday = mday;
    utc.tm_mon = static_cast<int>((found - months) / 3);
    utc.tm_year = year - 1900;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC; mktime would take them as local time and shift the result by
    // the zone's offset.
    return ::timegm(&utc);
}

// Whether an If-None-Match list ("a", W/"b", or *) names etag.
bool etagListMatches(const std::string &list, const std::string &etag)
{
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        // For a blank item the search finds nothing and the whole item is erased. The next line
        // copes with the empty string, since npos + 1 is 0, and an empty item matches none of the
        // forms below.
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        // A weak tag counts as a match for the strong one, which suits If-None-Match. The If-Range
        // test in serveVideo is stricter and compares the exact text.
        if (item == "*" || item == etag || item == "W/" + etag)
            return true;
    }
    return false;
}

// Serves a file from disk with its length known, so that the server answers Range requests with
// 206 and the part asked for; the file is read piece by piece, never whole. It carries an ETag and
// a Last-Modified, answers a conditional request for the same file with 304, and serves a range
// with If-Range only while that validator still names the file.
void serveVideo(const std::string &path, const httplib::Request &constRequest, httplib::Response &response)
{
    // The Range the library parsed is dropped below when the whole file must go out instead.
    auto &request = const_cast<httplib::Request &>(constRequest);
    // Opened anew for each request, so a replaced file is noticed without a restart. Length, time
    // and bytes all come from this one descriptor, so a file renamed into place midway cannot mix
    // the two.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info = {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        // Without this, a Range meant for the video could be applied to the short JSON text.
        request.ranges.clear();
        response.status = 500;
        response.set_content("{\"error\":\"video file unreadable\"}", kJson);
        return;
    }
    // The content provider runs after this function has returned, so it must own the descriptor. A
    // shared_ptr is used because the provider is stored in a std::function, which needs a copyable
    // callable; the last copy to go closes the file.
    auto file = std::shared_ptr<int>(new int(fd), [](int *descriptor) {
        ::close(*descriptor);
        delete descriptor;
    });
    const std::string etag = etagOf(info);
    const std::string lastModified = httpDate(info.st_mtim.tv_sec);
    // Set before the conditional checks, so a 304 carries the validators too.
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("ETag", etag);
    response.set_header("Last-Modified", lastModified);

    bool notModified = false;
    // If-None-Match takes precedence: when it is present, If-Modified-Since is not looked at, even
    // if the tag does not match.
    if (request.has_header("If-None-Match")) {
        notModified = etagListMatches(request.get_header_value("If-None-Match"), etag);
    } else if (request.has_header("If-Modified-Since")) {
        const auto since = parseHttpDate(request.get_header_value("If-Modified-Since"));
        // Compares whole seconds, because the date sent out has no fraction: a file changed at
        // 1000.7 was announced as 1000, and a client returning 1000 gets the 304. A date that does
        // not parse counts as no condition, and the file is sent.
        notModified = since && *since >= info.st_mtim.tv_sec;
    }
    if (notModified) {
        request.ranges.clear();
        response.status = 304;
        return;
    }
    // A client resuming a download sends the validator of the part it holds. If that no longer
    // fits, dropping the range sends the whole file, so that bytes of two different files are not
    // joined.
    if (request.has_header("If-Range")) {
        const std::string validator = request.get_header_value("If-Range");
        if (validator != etag && validator != lastModified)
            request.ranges.clear();
    }
    response.set_content_provider(static_cast<size_t>(info.st_size), "video/mp4",
                                  [file](size_t offset, size_t length, httplib::DataSink &sink) {
                                      char buffer[64 * 1024];
                                      while (length > 0) {
                                          // A request for 150000 bytes is read as 65536, 65536 and
                                          // 18928, so memory use does not grow with the video.
                                          // pread may return less than wanted, and the loop then
                                          // carries on from the new offset.
                                          const size_t want = std::min(length, sizeof buffer);
                                          const ssize_t got =
                                              ::pread(*file, buffer, want, static_cast<off_t>(offset));
                                          // Zero means the file became shorter than the length
                                          // already announced. Returning false breaks off the
                                          // transfer, since the promised bytes cannot be supplied.
                                          if (got <= 0)
                                              return false;
                                          // A failed write usually means that the client has gone,
                                          // as players do when they seek. That piece is not
                                          // counted, because the counter is raised only after a
                                          // successful write.
                                          if (!sink.write(buffer, static_cast<size_t>(got)))
                                              return false;
                                          t_videoBytesSent += static_cast<size_t>(got);
                                          offset += static_cast<size_t>(got);
                                          length -= static_cast<size_t>(got);
                                      }
                                      return true;
                                  });
}

} // namespace

// Start-up runs in a fixed order: options and files are checked first, then the stop signals are
// blocked, the handlers registered and the port bound, and only then does the signal thread start.
// The main thread spends the rest of its life in listen_after_bind, and the handlers use the
// locals declared here by reference.
int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);

    // A compact dump with ASCII escaping turned off, so other characters go out as UTF-8 and fit
    // the charset in kJson.
    std::string settingsReply = defaultSettings().dump(-1, ' ', false);
    if (!options.settingsFile.empty())
        settingsReply = readJsonFileOrExit(options.settingsFile, "settings");
    // Whether this holds a value chooses between the file and the simulation, both when the queue
    // is asked for and when an acknowledgement arrives.
    std::optional<std::string> fixedQueue;
    if (!options.queueFile.empty())
        fixedQueue = readJsonFileOrExit(options.queueFile, "queue");
    if (!options.video.empty())
        checkReadableOrExit(options.video, "video");
    std::unique_ptr<std::ofstream> ackLog;
    if (!options.ackLog.empty()) {
        // Append mode keeps the lines of earlier runs, and binary mode writes the ids without any
        // translation.
        ackLog = std::make_unique<std::ofstream>(options.ackLog, std::ios::app | std::ios::binary);
        if (!*ackLog)
            usageError("cannot open the acknowledgement log '" + options.ackLog +
                       "': " + std::strerror(errno));
    }

    // SIGINT and SIGTERM are taken by one thread that stops the server; block them everywhere else
    // before any thread exists.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the mask of the one that creates it, so the server's own threads are
    // covered as well. If one of them left these signals unblocked, the default action could end
    // the process before sigwait saw them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QueueSimulation simulation(QueueSimulation::Clock::now());
    // Handlers run on several threads at once. One mutex keeps the lines of the acknowledgement
    // log whole and the other those on standard error.
    std::mutex ackMutex;
    std::mutex logMutex;
    httplib::Server server;

    // The line is put together before the lock is taken and written in one go, so requests
    // finishing together do not mix their text or wait for each other's formatting.
    server.set_logger([&](const httplib::Request &request, const httplib::Response &response) {
        std::string line = timestamp() + " " + request.remote_addr + " " + request.method + " " +
                           request.path + " " + std::to_string(response.status);
        if (request.has_header("Range"))
            line += " range " + request.get_header_value("Range");
        if (request.path == "/API/add.mp4") {
            line += " (" + std::to_string(t_videoBytesSent) + " bytes)";
            t_videoBytesSent = 0;
        }
        if (request.method == "POST")
            line += formSummary(request);
        std::lock_guard lock(logMutex);
        std::cerr << line << std::endl;
    });

    server.Post("/API/initialize.php", [&](const httplib::Request &request, httplib::Response &response) {
        // A wrong or missing branch only causes a note; the settings are sent regardless.
        if (request.get_param_value("branch_id") != "1") {
            std::lock_guard lock(logMutex);
            std::cerr << kProgram << ": note: initialize.php without branch_id=1\n";
        }
        response.set_content(settingsReply, kJson);
    });

    server.Post("/API/queue_list.php", [&](const httplib::Request &, httplib::Response &response) {
        if (fixedQueue)
            response.set_content(*fixedQueue, kJson);
        else
            response.set_content(simulation.queueAt(QueueSimulation::Clock::now()).dump(-1, ' ', false),
                                 kJson);
    });

    server.Post("/API/update_list.php", [&](const httplib::Request &request, httplib::Response &response) {
        // The value arrives decoded, so "12%2C15" is logged as "12,15". A missing field gives an
        // empty string, which is logged as an empty line.
        const std::string ids = request.get_param_value("arr");
        const auto list = splitIds(ids);
        // A queue read from a file does not change, so an acknowledgement then has no effect
        // beyond the log and the reply.
        if (!fixedQueue)
            simulation.acknowledge(list, QueueSimulation::Clock::now());
        if (ackLog) {
            std::lock_guard lock(ackMutex);
            *ackLog << ids << '\n';
            // Flushed before the reply is set, so a test that has received its answer can already
            // read the line.
            ackLog->flush();
        }
        nlohmann::ordered_json reply;
        reply["status"] = "ok";
        reply["received"] = list.size();
        response.set_content(reply.dump(), kJson);
    });

    server.Get("/API/add.mp4", [&](const httplib::Request &request, httplib::Response &response) {
        // The counter belongs to the thread, which may have served the video before. Resetting it
        // first keeps an answer without a body, such as a 404 or 304, from reporting older bytes.
        t_videoBytesSent = 0;
        if (options.video.empty()) {
            response.status = 404;
            response.set_content("{\"error\":\"no video; start the server with --video FILE\"}", kJson);
            return;
        }
        serveVideo(options.video, request, response);
    });

    // SO_REUSEADDR only: cpp-httplib's default adds SO_REUSEPORT, with which a second server binds a
    // port already in use and the two share its requests.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&yes), sizeof(yes));
    });
    int port = options.port;
    bool bound = false;
    if (port == 0) {
        // Returns the port that the system chose, or a negative number on failure.
        port = server.bind_to_any_port(options.bind);
        bound = port > 0;
    } else {
        bound = server.bind_to_port(options.bind, port);
    }
    if (!bound) {
        std::cerr << kProgram << ": cannot listen on " << options.bind << ":" << options.port
                  << " (address in use, or not an address of this machine)\n";
        // Returning here is simple because the signal thread has not been started, so there is
        // nothing to join.
        return 1;
    }

    // Atomic because the signal thread sets it while the main thread reads it.
    std::atomic<bool> stopped{false};
    // sigwait takes a pending signal as an ordinary call and not in a handler, so this thread may
    // freely call server.stop(). The flag is set before stop(), so the main thread finds it set
    // when listening ends for that reason.
    std::thread signalThread([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopped = true;
        server.stop();
    });

    {
        std::lock_guard lock(logMutex);
        // Printed after binding and with the local port, so with --port 0 it names the port
        // actually in use.
        std::cerr << kProgram << ": listening on http://" << options.bind << ":" << port << " ("
                  << (fixedQueue ? "queue from " + options.queueFile : std::string("simulated queue"))
                  << (options.video.empty() ? ", no video" : ", video " + options.video) << ")" << std::endl;
    }
    // Blocks here, serving requests, until stop() is called or the server fails.
    const bool ok = server.listen_after_bind();

    if (!stopped) {
        // The server ended on its own; wake the signal thread so it can be joined.
        pthread_kill(signalThread.native_handle(), SIGTERM);
    }
    // The thread refers to locals of main, and destroying a std::thread that has not been joined
    // would terminate the program.
    signalThread.join();
    std::cerr << kProgram << ": stopped" << std::endl;
    return ok || stopped ? 0 : 1;
}
