/* The benchmark kernels, built by clang-16 -O2 both natively and as a
 * WebAssembly guest. */
#include <stdint.h>

#ifdef __wasm__
#define EXPORT(name) __attribute__((export_name(name)))
#else
#define EXPORT(name)
#endif

/* 10^8 dependent adds in the benchmark: each step needs the previous sum. */
EXPORT("dependent_adds") uint64_t dependent_adds(uint64_t n) {
  uint64_t s = 0;
  for (uint64_t i = 0; i < n; ++i) s += i ^ (s >> 7);
  return s;
}

static uint8_t data[1 << 20];

/* FNV-1a over 1 MiB, `passes` times; the data is filled on the first call. */
EXPORT("fnv1a_passes") uint32_t fnv1a_passes(uint32_t passes) {
  if (data[0] == 0) {
    uint32_t x = 2463534242u;
    for (uint32_t i = 0; i < sizeof data; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data[i] = (uint8_t)(x | 1);
    }
  }
  uint32_t h = 2166136261u;
  for (uint32_t p = 0; p < passes; ++p)
    for (uint32_t i = 0; i < sizeof data; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}
