/*
 * Hooks the ways a process can end or complain (operator new's failure handler, std::terminate,
 * Qt's message handler and, on Unix, four fatal signals) and writes plain lines to standard error
 * when memory is the cause. The hooks share g_memoryWasShort: a failed allocation or a message
 * about memory sets it, and the signal handler reads it to decide whether a later crash is worth a
 * line. The terminate and message hooks pass control on to the handlers they replaced, the signal
 * handler to the default action.
 */
#include "platform/outofmemory.h"

#include <QLoggingCategory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <atomic>
#include <csignal>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcMemory, "queue-display.memory", QtInfoMsg)

namespace {

std::terminate_handler g_previousTerminate = nullptr;
QtMessageHandler g_previousMessageHandler = nullptr;
// Lines written after messages that named memory (at most kMaxNotes a run).
std::atomic<int> g_notes{0};
constexpr int kMaxNotes = 3;
// Cleared only in onTerminate: after a failure the program survived, a fatal signal much later
// still gets the line.
std::atomic<bool> g_memoryWasShort{false};

// Written without allocating: there may be no memory for anything else.
void writeLine(const char *text)
{
#if defined(Q_OS_UNIX)
    // write may take only part of the text, so the loop goes on from where it stopped; an error
    // drops the rest.
    const size_t length = std::strlen(text);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(2, text + done, length - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
#else
    std::fputs(text, stderr);
    std::fflush(stderr);
#endif
}

bool isMemory(const std::error_code &code)
{
    return code == std::errc::resource_unavailable_try_again || code == std::errc::not_enough_memory;
}

bool mentionsMemory(const char *message)
{
    if (!message)
        return false;
    // Not "Resource temporarily unavailable" alone: a socket with nothing to read says that too.
    for (const char *phrase : {"Cannot allocate memory", "failed to allocate", "failed to map segment",
                               "creating thread", "Thread creation error", "Out of memory", "out of memory"})
        if (std::strstr(message, phrase))
            return true;
    return false;
}

void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The note is written before the message is passed on, so it stands above it in the log. It
    // goes out through writeLine, not Qt's logging, so it cannot re-enter this handler.
    if (message.contains(QLatin1String("Cannot allocate memory")) ||
        message.contains(QLatin1String("failed to allocate")) ||
        message.contains(QLatin1String("Thread creation error")))
        noteIfMemory(message.toLocal8Bit().constData());
    if (g_previousMessageHandler)
        g_previousMessageHandler(type, context, message);
}

#if defined(Q_OS_UNIX)
// The address space in use and its limit, in MiB (0 when there is no limit); signal-safe.
void addressSpace(long *usedMb, long *limitMb)
{
    *usedMb = 0;
    *limitMb = 0;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        *limitMb = long(limit.rlim_cur / (1024 * 1024));
    // The first number in statm is the total size in pages: 25600 pages of 4096 bytes give 25600 *
    // 4 / 1024 = 100 MiB. If the file cannot be opened or read, the use stays 0.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[64] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    long pages = 0;
    for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i)
        pages = pages * 10 + (buffer[i] - '0');
    *usedMb = long(pages * (sysconf(_SC_PAGESIZE) / 1024) / 1024);
}

// Digits of value into out (signal-safe); returns the end.
char *digits(char *out, long value)
{
    char reversed[24];
    // The remainders come lowest digit first (304 gives 4, 0, 3), so they are copied out
    // backwards. The do loop makes 0 print as "0". No terminator is added, and the caller must
    // leave room.
    int n = 0;
    do {
        reversed[n++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 23);
    while (n > 0)
        *out++ = reversed[--n];
    return out;
}

void onFatalSignal(int number)
{
    long used = 0, limit = 0;
    addressSpace(&used, &limit);
    // Near means at least 85 %: with a limit of 1000 MB, 850 counts and 849 does not. A limit of 0
    // means none, so only the flag counts then.
    const bool nearLimit = limit > 0 && used * 100 >= limit * 85;
    if (g_memoryWasShort || nearLimit) {
        char line[200];
        char *at = line;
        // Stops short of the end of line so that the terminator fits.
        auto put = [&at, &line](const char *text) {
            while (*text && at < line + sizeof line - 2)
                *at++ = *text++;
        };
        put("queue-display.memory: out of memory: the display ends on signal ");
        at = digits(at, number);
        put(" after memory ran short (address space ");
        at = digits(at, used);
        put(" MB");
        if (limit > 0) {
            put(" of its limit of ");
            at = digits(at, limit);
            put(" MB");
        }
        put(")\n");
        *at = '\0';
        writeLine(line);
    }
    // The handler went with this call (SA_RESETHAND): the signal does what it would have done.
    raise(number);
}

void installFatalSignalReport()
{
    // Its own stack: a stack that overflowed or could not grow still gets the line.
    static char alternate[64 * 1024];
    // Static because the kernel keeps using it after this function returns. sigaltstack holds for
    // the calling thread only.
    stack_t stack = {};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    struct sigaction action = {};
    action.sa_handler = &onFatalSignal;
    // SA_NODEFER leaves the signal unblocked inside the handler, so the raise there acts at once.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGSEGV, SIGBUS, SIGABRT, SIGTRAP}) {
        struct sigaction before = {};
        // A handler someone else set is left alone.
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_DFL)
            sigaction(number, &action, nullptr);
    }
}
#endif

void onNoMemory()
{
    // A new handler that returned without freeing anything would make operator new try again
    // without end, so this one has to throw.
    g_memoryWasShort = true;
    writeLine("queue-display.memory: out of memory: an allocation failed (std::bad_alloc)\n");
    // The handler stays: each failure is named. Throwing is what operator new does without one.
    throw std::bad_alloc();
}

[[noreturn]] void onTerminate()
{
    // Rethrowing is how the exception's type is found; with no current exception, or one of
    // another type, no line is written.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc &) {
            // Otherwise the SIGABRT that follows would make onFatalSignal write a second line on
            // account of the flag.
            g_memoryWasShort = false; // named here already
            writeLine("queue-display.memory: out of memory: the display ends (std::bad_alloc not caught)\n");
        } catch (const std::system_error &error) {
            if (isMemory(error.code())) {
                g_memoryWasShort = false; // named here already
                char line[256];
                std::snprintf(line, sizeof line,
                              "queue-display.memory: out of memory: the display ends (%s: a thread or a "
                              "resource could not be had)\n",
                              error.what());
                writeLine(line);
            }
        } catch (...) {
        }
    }
    if (g_previousTerminate)
        g_previousTerminate();
    std::abort();
}

} // namespace

void noteIfMemory(const char *message)
{
    if (!mentionsMemory(message))
        return;
    g_memoryWasShort = true;
    // fetch_add returns the old count, so 0, 1 and 2 write and later calls stop here, with the
    // flag already set.
    if (g_notes.fetch_add(1) >= kMaxNotes)
        return;
    char line[320];
    // The cut at 240 bytes keeps prefix, message and newline within the buffer, so the newline is
    // not lost.
    std::snprintf(line, sizeof line, "queue-display.memory: out of memory: %.240s\n", message);
    writeLine(line);
}

void installOutOfMemoryReport()
{
    std::set_new_handler(&onNoMemory);
    g_previousMessageHandler = qInstallMessageHandler(&onMessage);
#if defined(Q_OS_UNIX)
    installFatalSignalReport();
#endif
    std::terminate_handler previous = std::set_terminate(&onTerminate);
    // Were onTerminate stored as its own predecessor, it would call itself without end.
    if (previous != &onTerminate)
        g_previousTerminate = previous;
}

void reportThreadNotMade(const char *what, const std::system_error &error)
{
    // Logged through Qt, unlike the other reports, because the program goes on.
    if (isMemory(error.code()))
        qCCritical(lcMemory, "out of memory: no thread for %s could be made (%s); it is done without one",
                   what, error.what());
    else
        qCCritical(lcMemory, "no thread for %s could be made (%s); it is done without one", what,
                   error.what());
}
