#pragma once
// Memory for libcurl under load: small blocks come back from per-thread free
// lists by size class, so the few dozen blocks a request allocates and frees
// skip malloc's bookkeeping. The functions have the shapes libcurl's memory
// callbacks take; a block may be freed on another thread than the one that
// made it. Each thread's cached blocks go back to malloc when it ends.

#include <cstddef>

namespace zarndb::cli::block_cache {

void* allocate(std::size_t size);
void release(void* block);
void* reallocate(void* block, std::size_t size);
void* allocate_zeroed(std::size_t count, std::size_t size);
char* duplicate(const char* text);

// Blocks this thread holds for reuse.
std::size_t cached_blocks();

}  // namespace zarndb::cli::block_cache
