#pragma once
// Small helpers shared by the benchmark programs: temp dirs, timing, deterministic data.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/hash.h"

namespace zarndb::bench {

// A figure from the environment (ZARNDB_BENCH_*), else the default.
inline std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Ends the run at the first failed set-up step: a figure over a half-built fixture means nothing.
template <class R>
inline void check(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

inline std::filesystem::path temp_dir(const std::string& name) {
  auto base = std::filesystem::temp_directory_path() / ("zarndb-bench-" + std::to_string(::getpid()));
  auto dir = base / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void remove_temp_dirs() {
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("zarndb-bench-" + std::to_string(::getpid())));
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Key i of a benchmark: the BLAKE3 digest of its number.
inline core::Hash key_for(std::uint64_t i) {
  std::uint8_t b[8];
  core::store_u64le(b, i);
  return core::blake3(b);
}

inline core::Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  core::Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = std::uint8_t(v >> (8 * j));
  }
  return out;
}

}  // namespace zarndb::bench
