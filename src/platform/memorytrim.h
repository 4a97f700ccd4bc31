#pragma once

// The allocator's settings for a display that runs for months on a small machine, made once at the
// start of main before any thread (glibc; elsewhere nothing): two heaps (arenas) for all threads
// instead of up to eight per processor. Each arena reserves 64 MiB of address space and keeps
// freed memory of its own: with the dozens of threads of the video pipelines that is gigabytes of
// address space (under an address-space limit, prlimit --as, threads then cannot be made). Measured
// on the 720p loop: the address space 1,877 -> 607 MB, resident and CPU the same
// (docs/memory.md). QD_MALLOC_DEFAULTS=1 in the environment leaves glibc's defaults (to compare).
void configureMemory();

// Gives memory that has been freed back to the system where the allocator keeps it (glibc keeps
// freed pages of its heaps resident): after a large part of the process, such as a video pipeline
// with its frames, has been taken down. Elsewhere nothing.
void returnFreedMemory();
