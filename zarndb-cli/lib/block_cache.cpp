#include "zarndb-cli/lib/block_cache.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZARNDB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZARNDB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZARNDB_POISON(p, n) ((void)(p), (void)(n))
#define ZARNDB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zarndb::cli::block_cache {

namespace {

// Every block starts with a header: its class, or kLarge and the size asked
// for. 16 bytes keep the payload aligned as malloc's is.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kSmallest = 32;
constexpr std::size_t kClasses = 9;  // 32 .. 8192 bytes
constexpr std::uint64_t kLarge = ~std::uint64_t{0};
// Per class and thread; bounds what an idle thread holds.
constexpr std::uint32_t kMaxCached = 128;

struct Header {
  std::uint64_t size_class;
  std::uint64_t size;  // of a large block
};
static_assert(sizeof(Header) == kHeader);

constexpr std::size_t capacity(std::size_t c) { return kSmallest << c; }

std::size_t class_of(std::size_t size) {
  std::size_t c = 0;
  while (c < kClasses && capacity(c) < size) ++c;
  return c;  // kClasses: too large to cache
}

struct FreeBlock {
  FreeBlock* next;
};

// Plain data, so it stays usable after the thread's destructors ran: Owner
// empties it then, and later frees go straight to malloc.
struct Lists {
  std::array<FreeBlock*, kClasses> head;
  std::array<std::uint32_t, kClasses> count;
  bool owner_registered;
  bool ended;
};
thread_local Lists lists{};

// A cached block is poisoned from its header on, so a use after free or a
// second free of it shows under the address sanitizer.
void poison(FreeBlock* b, std::size_t c) { ZARNDB_POISON(reinterpret_cast<char*>(b) - kHeader, kHeader + capacity(c)); }
void unpoison(FreeBlock* b, std::size_t c) {
  ZARNDB_UNPOISON(reinterpret_cast<char*>(b) - kHeader, kHeader + capacity(c));
}

void drain() {
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* b = lists.head[c]) {
      unpoison(b, c);
      lists.head[c] = b->next;
      std::free(reinterpret_cast<char*>(b) - kHeader);
    }
    lists.count[c] = 0;
  }
}

struct Owner {
  bool armed = false;
  ~Owner() {
    drain();
    lists.ended = true;
  }
};
thread_local Owner owner;

Header* header_of(void* block) { return reinterpret_cast<Header*>(static_cast<char*>(block) - kHeader); }

}  // namespace

void* allocate(std::size_t size) {
  const std::size_t c = class_of(size);
  if (c < kClasses) {
    if (FreeBlock* b = lists.head[c]) {
      unpoison(b, c);
      lists.head[c] = b->next;
      --lists.count[c];
      return b;
    }
    auto* h = static_cast<Header*>(std::malloc(kHeader + capacity(c)));
    if (h == nullptr) return nullptr;
    *h = {c, 0};
    return reinterpret_cast<char*>(h) + kHeader;
  }
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(kHeader + size));
  if (h == nullptr) return nullptr;
  *h = {kLarge, size};
  return reinterpret_cast<char*>(h) + kHeader;
}

void release(void* block) {
  if (block == nullptr) return;
  Header* h = header_of(block);
  const std::uint64_t c = h->size_class;
  if (c == kLarge || lists.ended || lists.count[c] >= kMaxCached) {
    std::free(h);
    return;
  }
  if (!lists.owner_registered) {
    // First use on this thread: have its end give the blocks back.
    owner.armed = true;
    lists.owner_registered = true;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = lists.head[c];
  lists.head[c] = b;
  ++lists.count[c];
  poison(b, c);
}

void* reallocate(void* block, std::size_t size) {
  if (block == nullptr) return allocate(size);
  const Header* h = header_of(block);
  const std::size_t held = h->size_class == kLarge ? h->size : capacity(h->size_class);
  if (size <= held && (h->size_class != kLarge || size > capacity(kClasses - 1))) return block;
  void* grown = allocate(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, held < size ? held : size);
  release(block);
  return grown;
}

void* allocate_zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

char* duplicate(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(allocate(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

std::size_t cached_blocks() {
  std::size_t n = 0;
  for (std::uint32_t k : lists.count) n += k;
  return n;
}

}  // namespace zarndb::cli::block_cache
