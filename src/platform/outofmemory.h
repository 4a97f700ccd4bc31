#pragma once

#include <system_error>

// The display's word when it finds no memory, in the diagnostic log before it ends, as
// "queue-display.memory: out of memory: ...":
//   - an allocation that fails (operator new): one line, then std::bad_alloc as usual;
//   - the end by an exception nobody caught: a line naming memory for std::bad_alloc and for a
//     thread that could not be made (std::system_error EAGAIN/ENOMEM, as pthread_create gives when
//     the address space is used up), then the usual report and abort.
// Installed first thing in main.
void installOutOfMemoryReport();

// A thread that could not be made (std::thread's std::system_error), where the work then goes on
// without it: one line naming what and why.
void reportThreadNotMade(const char *what, const std::system_error &error);
