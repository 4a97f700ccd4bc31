#pragma once

// Gives memory that has been freed back to the system where the allocator keeps it (glibc keeps
// freed pages of its heaps resident): after a large part of the process, such as a video pipeline
// with its frames, has been taken down. Elsewhere nothing.
void returnFreedMemory();
