#include "platform/outofmemory.h"

#include <QLoggingCategory>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcMemory, "queue-display.memory", QtInfoMsg)

namespace {

std::terminate_handler g_previousTerminate = nullptr;

// Written without allocating: there may be no memory for anything else.
void writeLine(const char *text)
{
#if defined(Q_OS_UNIX)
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

void onNoMemory()
{
    writeLine("queue-display.memory: out of memory: an allocation failed (std::bad_alloc)\n");
    // The handler stays: each failure is named. Throwing is what operator new does without one.
    throw std::bad_alloc();
}

[[noreturn]] void onTerminate()
{
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc &) {
            writeLine("queue-display.memory: out of memory: the display ends (std::bad_alloc not caught)\n");
        } catch (const std::system_error &error) {
            if (isMemory(error.code())) {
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

void installOutOfMemoryReport()
{
    std::set_new_handler(&onNoMemory);
    std::terminate_handler previous = std::set_terminate(&onTerminate);
    if (previous != &onTerminate)
        g_previousTerminate = previous;
}

void reportThreadNotMade(const char *what, const std::system_error &error)
{
    if (isMemory(error.code()))
        qCCritical(lcMemory, "out of memory: no thread for %s could be made (%s); it is done without one",
                   what, error.what());
    else
        qCCritical(lcMemory, "no thread for %s could be made (%s); it is done without one", what,
                   error.what());
}
