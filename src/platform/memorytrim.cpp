#include "platform/memorytrim.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void configureMemory()
{
#if defined(__GLIBC__)
    const char *defaults = std::getenv("QD_MALLOC_DEFAULTS");
    if (defaults && std::strcmp(defaults, "1") == 0)
        return;
    // A fixed threshold also ends glibc's growing one (up to 32 MiB on 64-bit).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
