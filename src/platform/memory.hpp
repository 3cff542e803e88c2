// Memory for large buffers (picture pixels) straight from the system's
// allocator, aligned, and backed by huge pages where the system offers them:
// fewer page faults on first touch. Each platform implements this in
// memory_<platform>.cpp.
#pragma once

#include <cstddef>

namespace ombrix::platform {

// `bytes` (a multiple of `alignment`, itself a power of two) aligned to
// `alignment`; throws std::bad_alloc. Freed with free_large_block.
void* allocate_large_block(std::size_t bytes, std::size_t alignment);
void free_large_block(void* block) noexcept;

}  // namespace ombrix::platform
