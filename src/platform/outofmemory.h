#pragma once

#include <system_error>

// The display's word when it finds no memory, in the diagnostic log before it ends, as
// "queue-display.memory: out of memory: ...":
//   - an allocation that fails (operator new): one line, then std::bad_alloc as usual;
//   - the end by an exception nobody caught: a line naming memory for std::bad_alloc and for a
//     thread that could not be made (std::system_error EAGAIN/ENOMEM, as pthread_create gives when
//     the address space is used up), then the usual report and abort.
//   - a message of the toolkit or of GLib/GStreamer (noteIfMemory()) that says memory or a thread
//     could not be had ("Cannot allocate memory", "failed to allocate", "failed to map segment",
//     "creating thread", "Thread creation error"): a line naming memory before it (at most a few
//     a run);
//   - the end on a fatal signal (SIGSEGV, SIGBUS, SIGABRT, SIGTRAP) after such a message, or with
//     the address space near its limit (RLIMIT_AS, as prlimit --as sets): one line naming memory.
// Installed first thing in main.
void installOutOfMemoryReport();

// Looks at a message about to be logged; when it says memory could not be had, writes the line
// naming memory first. Any thread; allocates nothing.
void noteIfMemory(const char *message);

// A thread that could not be made (std::thread's std::system_error), where the work then goes on
// without it: one line naming what and why.
void reportThreadNotMade(const char *what, const std::system_error &error);
