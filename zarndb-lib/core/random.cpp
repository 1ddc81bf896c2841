/*
 * Fills buffers from the kernel's getrandom; random_bytes and random_u64 both draw through
 * random_fill.
 */
#include "zarndb-lib/core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zarndb::core {

void random_fill(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked: after 256 of 1000, the next pass asks for the
    // other 744.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: the system random source failed (errno %d)\n", errno);
      std::abort();
    }
    done += std::size_t(n);
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  random_fill(b);
  return load_u64le(b);
}

}  // namespace zarndb::core
