#include "zarndb-lib/engine/storage/void_reconcile.h"

#include <algorithm>
#include <limits>

namespace zarndb::storage {
namespace {

// Sorts and merges overlapping or touching ranges, dropping empty ones.
std::vector<ByteRange> merge(std::vector<ByteRange> ranges) {
  std::erase_if(ranges, [](const ByteRange& r) { return r.end <= r.begin; });
  auto by_begin = [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; };
  // Callers often hand them over in log order already.
  if (!std::is_sorted(ranges.begin(), ranges.end(), by_begin)) std::sort(ranges.begin(), ranges.end(), by_begin);
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    if (!out.empty() && r.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Appends [begin, end) as pieces that fit a u32 size, none shorter than min_size.
void emit(std::vector<FreeRange>& out, std::uint64_t begin, std::uint64_t end, std::uint64_t min_size) {
  constexpr std::uint64_t kMaxPiece = std::numeric_limits<std::uint32_t>::max();
  while (end > begin && end - begin >= min_size) {
    std::uint64_t len = end - begin;
    if (len > kMaxPiece) {
      len = kMaxPiece;
      // Leave the next piece long enough to be kept.
      if (end - begin - len < min_size) len = end - begin - min_size;
    }
    out.emplace_back(begin, static_cast<std::uint32_t>(len));
    begin += len;
  }
}

}  // namespace

std::vector<FreeRange> reconcile_free_ranges(std::vector<ByteRange> occupied, const std::vector<FreeRange>& known,
                                             std::uint64_t log_start, std::uint64_t log_end,
                                             std::uint64_t min_size, bool add_gaps) {
  if (min_size == 0) min_size = 1;
  std::vector<ByteRange> used = merge(std::move(occupied));

  std::vector<ByteRange> wanted;
  wanted.reserve(known.size() + 1);
  for (const auto& [offset, size] : known) wanted.push_back({offset, offset + size});
  if (add_gaps && !used.empty()) {
    // Gaps lie between entries only: the end of the log is never free.
    std::uint64_t last_end = 0;
    for (const ByteRange& r : used) last_end = std::max(last_end, r.end);
    wanted.push_back({log_start, std::min(last_end, log_end)});
  }
  wanted = merge(std::move(wanted));

  std::vector<FreeRange> out;
  auto u = used.begin();
  for (ByteRange w : wanted) {
    w.begin = std::max(w.begin, log_start);
    w.end = std::min(w.end, log_end);
    if (w.end <= w.begin) continue;
    // Skip occupied ranges that end before this one starts.
    while (u != used.end() && u->end <= w.begin) ++u;
    std::uint64_t cursor = w.begin;
    for (auto v = u; v != used.end() && v->begin < w.end; ++v) {
      if (v->begin > cursor) emit(out, cursor, v->begin, min_size);
      cursor = std::max(cursor, v->end);
    }
    if (cursor < w.end) emit(out, cursor, w.end, min_size);
  }
  return out;
}

bool ranges_overlap(std::vector<ByteRange> free, const std::vector<ByteRange>& live) {
  std::erase_if(free, [](const ByteRange& r) { return r.end <= r.begin; });
  std::sort(free.begin(), free.end(), [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < free.size(); ++i)
    if (free[i].begin < free[i - 1].end) return true;
  for (const ByteRange& r : live) {
    if (r.end <= r.begin) continue;
    // The first free range that ends after r begins.
    auto it = std::upper_bound(free.begin(), free.end(), r.begin,
                               [](std::uint64_t at, const ByteRange& f) { return at < f.end; });
    if (it != free.end() && it->begin < r.end) return true;
  }
  return false;
}

}  // namespace zarndb::storage
