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
    // glibc's default is 8 per processor, each reserving 64 MiB of address space.
    mallopt(M_ARENA_MAX, 2);
#endif
}

void returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
