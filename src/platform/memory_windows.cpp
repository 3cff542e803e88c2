#include "platform/memory.hpp"

#include <malloc.h>

#include <new>

namespace ombrix::platform {

// Large pages on Windows need a privilege the server does not hold: ordinary
// pages, aligned.
void* allocate_large_block(std::size_t bytes, std::size_t alignment) {
  void* block = ::_aligned_malloc(bytes, alignment);
  if (!block) throw std::bad_alloc();
  return block;
}

void free_large_block(void* block) noexcept { ::_aligned_free(block); }

}  // namespace ombrix::platform
