/*
 * Wraps zstd for single frames held in memory. The compressing calls all end in zstd_compress_to,
 * which uses a context owned by the calling thread; the wrappers add buffer sizing. Decompression
 * streams through a fixed buffer, so it also handles frames that state no content length.
 */
#include "zarndb-lib/engine/tree/compress.h"

#include <zstd.h>

#include <memory>
#include <string>
#include <utility>

namespace zarndb::tree {

namespace {

// One compression context per thread: its tables (about a megabyte at level
// 1) are reused instead of allocated and faulted in for every frame.
ZSTD_CCtx* thread_cctx() {
  // Created on a thread's first call and freed when the thread ends. A failed creation leaves
  // null, which the caller checks.
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  return ctx.get();
}

}  // namespace

std::size_t zstd_bound(std::size_t size) { return ZSTD_compressBound(size); }

core::Result<std::size_t> zstd_compress_to(core::ByteView data, int level, core::MutableByteView out) {
  ZSTD_CCtx* ctx = thread_cctx();
  if (!ctx) return core::fail(core::EngineError::io("zstd: out of memory"));
  // An output smaller than the frame makes zstd return an error code, not a shortened frame.
  const std::size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) return core::fail(core::EngineError::io(std::string("zstd: ") + ZSTD_getErrorName(n)));
  return n;
}

core::Status zstd_compress_into(core::ByteView data, int level, core::Bytes& out) {
  // Grown to the worst case first, then cut to the real length below; shrinking a vector keeps its
  // capacity.
  out.resize(ZSTD_compressBound(data.size()));
  auto n = zstd_compress_to(data, level, out);
  if (!n) {
    out.clear();
    return core::fail(std::move(n.error()));
  }
  out.resize(*n);
  return {};
}

core::Result<core::Bytes> zstd_compress(core::ByteView data, int level) {
  core::Bytes out;
  ZARN_TRY(zstd_compress_into(data, level, out));
  return out;
}

std::optional<std::uint64_t> zstd_content_size(core::ByteView data) {
  const unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

core::Result<core::Bytes> zstd_decompress(core::ByteView data) {
  unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
  // Empty input ends here too, as it holds no header. An unknown size is accepted.
  if (size == ZSTD_CONTENTSIZE_ERROR) return core::fail(core::EngineError::io("zstd: not a zstd frame"));
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return core::fail(core::EngineError::io("zstd: out of memory"));
  core::Bytes out;
  // The stated size is only a hint for reserving. Above 2 GiB nothing is reserved and the output
  // grows as data arrives.
  if (size != ZSTD_CONTENTSIZE_UNKNOWN && size <= (1ull << 31)) out.reserve(static_cast<std::size_t>(size));
  core::Bytes buf(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t last = 0;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return core::fail(core::EngineError::io(std::string("zstd: ") + ZSTD_getErrorName(last)));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
    // Zero means the frame is complete; bytes after it are ignored.
    if (last == 0 && in.pos < in.size) break;  // one frame only
  }
  // Flush what the decoder still holds.
  while (last != 0) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return core::fail(core::EngineError::io(std::string("zstd: ") + ZSTD_getErrorName(last)));
    // With the input used up, a round that yields nothing while more is expected means the frame
    // was cut short.
    if (o.pos == 0 && last != 0) return core::fail(core::EngineError::io("zstd: truncated frame"));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(o.pos));
  }
  return out;
}

}  // namespace zarndb::tree
