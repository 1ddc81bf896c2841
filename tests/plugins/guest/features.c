/* A plugin guest that uses every feature plugins are built with: bulk
 * memory, multi-value, mutable globals, non-trapping float-to-int
 * conversions, reference types (indirect calls) and sign extension. The same
 * source is built natively by the tests, whose results the guest must match. */
#include <stdint.h>

#ifdef __wasm__
#define EXPORT(name) __attribute__((export_name(name)))
#else
#define EXPORT(name)
#endif

typedef struct {
  int64_t quotient;
  int32_t remainder;
} divided;

static divided divide(int64_t x, int32_t y) {
  divided d = {x / y, (int32_t)(x % y)};
  return d;
}

typedef uint32_t (*binary_op)(uint32_t, uint32_t);
static uint32_t op_add(uint32_t a, uint32_t b) { return a + b; }
static uint32_t op_mul(uint32_t a, uint32_t b) { return a * (b | 1); }
static uint32_t op_xor(uint32_t a, uint32_t b) { return a ^ (b << 3); }
static uint32_t op_rot(uint32_t a, uint32_t b) { return (a << (b & 31)) | (a >> ((32 - (b & 31)) & 31)); }
static binary_op const ops[4] = {op_add, op_mul, op_xor, op_rot};

static uint8_t buffer[16384];
static int32_t sorted[256];
static int64_t calls;

static uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 1099511628211ull; }

EXPORT("run") uint64_t run(uint32_t seed) {
  uint64_t h = 1469598103934665603ull;
  ++calls;
  /* Bulk memory: fill and overlapping copies. */
  __builtin_memset(buffer, (int)(seed & 0xff), sizeof buffer);
  for (uint32_t i = 0; i < 64; ++i) buffer[i * 97 % sizeof buffer] = (uint8_t)(i * seed);
  __builtin_memmove(buffer + 100, buffer, 4000);
  __builtin_memcpy(buffer + 8000, buffer + 50, 3000);
  for (uint32_t i = 0; i < sizeof buffer; i += 61) h = mix(h, buffer[i]);
  /* Sign extension of narrow values. */
  for (uint32_t i = 0; i < 32; ++i) {
    int8_t c = (int8_t)(seed * 7 + i * 31);
    int16_t s = (int16_t)(seed * 13 + i * 1031);
    h = mix(h, (uint64_t)(int64_t)c);
    h = mix(h, (uint64_t)(int64_t)s);
  }
  /* Floating point and conversions to integers. */
  double d = (double)seed * 1.5 + 0.25;
  for (uint32_t i = 0; i < 32; ++i) {
    float f = (float)d / 3.0f + (float)i;
    int32_t t = (int32_t)(f * 100.0f);
    int64_t u = (int64_t)(d * 1000.0);
    uint32_t w = (uint32_t)(f < 0 ? -f : f);
    h = mix(h, (uint64_t)t);
    h = mix(h, (uint64_t)u);
    h = mix(h, w);
    d = d * 1.0001 + 0.5;
  }
  /* Indirect calls. */
  for (uint32_t i = 0; i < 64; ++i) h = mix(h, ops[(h >> 7) & 3]((uint32_t)h, i + seed));
  /* A small sort. */
  for (int i = 0; i < 256; ++i) sorted[i] = (int32_t)((uint32_t)(h >> (i % 32)) * 2654435761u);
  for (int i = 1; i < 256; ++i) {
    int32_t v = sorted[i];
    int j = i - 1;
    while (j >= 0 && sorted[j] > v) {
      sorted[j + 1] = sorted[j];
      --j;
    }
    sorted[j + 1] = v;
  }
  for (int i = 0; i < 256; i += 17) h = mix(h, (uint64_t)(int64_t)sorted[i]);
  /* 64-bit division returning two values. */
  divided q = divide((int64_t)(h >> 1) | 1, (int32_t)(seed % 1000) + 7);
  h = mix(h, (uint64_t)q.quotient);
  h = mix(h, (uint64_t)(int64_t)q.remainder);
  return h;
}

#ifdef __wasm__
static uint64_t answer;

/* The plugin convention: the request's first four bytes are the seed; the
 * answer is run's result as eight bytes. */
EXPORT("handle") uint64_t handle(uint32_t ptr, uint32_t len) {
  const volatile uint8_t* request = (const volatile uint8_t*)(uintptr_t)ptr;
  uint32_t seed = 0;
  for (uint32_t i = 0; i < 4 && i < len; ++i) seed |= (uint32_t)request[i] << (8 * i);
  answer = run(seed);
  return ((uint64_t)(uintptr_t)&answer << 32) | sizeof answer;
}
#endif
