/*
 * Takes aligned blocks from the C allocator and advises the kernel to back them with huge pages.
 */
#include "platform/memory.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace ombrix::platform {

void* allocate_large_block(std::size_t bytes, std::size_t alignment) {
  // madvise wants a page-aligned start, so a smaller alignment can lose the huge pages.
  void* block = std::aligned_alloc(alignment, bytes);
  if (!block) throw std::bad_alloc();
  ::madvise(block, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
  return block;
}

void free_large_block(void* block) noexcept { std::free(block); }

}  // namespace ombrix::platform
