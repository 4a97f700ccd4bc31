#pragma once

// What the display's helper programs (queue-display-check, queue-display-prepare) do first.

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace gstvideo {

// The kernel's out-of-memory killer takes this process before the display (oom_score_adj 1000): a
// check or a copy not made leaves the kept copy playing, a display killed leaves the screen dark.
inline void offerToTheOutOfMemoryKiller()
{
#if defined(__linux__)
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::write(fd, "1000", 4) < 0) {
        }
        ::close(fd);
    }
#endif
}

} // namespace gstvideo
