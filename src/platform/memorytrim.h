#pragma once

// The allocator's settings for a display that runs for months on a small machine, made once at the
// start of main before any thread (glibc; elsewhere nothing): blocks of 256 KiB and more (video
// frames, decoder buffers, large texts) are mapped of their own and go back to the system as soon
// as they are freed, instead of staying in the heap as glibc's own threshold, which follows the
// largest block freed, would keep them. QD_MALLOC_DEFAULTS=1 in the environment leaves glibc's
// defaults (for comparison).
void configureMemory();

// Gives memory that has been freed back to the system where the allocator keeps it (glibc keeps
// freed pages of its heaps resident): after a large part of the process, such as a video pipeline
// with its frames, has been taken down. Elsewhere nothing.
void returnFreedMemory();
