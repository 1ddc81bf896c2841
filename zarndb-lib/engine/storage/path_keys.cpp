#include "zarndb-lib/engine/storage/path_keys.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/core/utf8.h"

namespace zarndb::storage {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const core::Utf8Step step = core::decode_utf8_at(s, i);
  if (!step.ok()) return 0;
  cp = step.value;
  return step.length;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view strip_leading_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(s, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  return s.substr(begin);
}

std::string_view strip_trailing_white_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (last != ' ' && (last < 0x09 || last > 0x0D)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) >> 6) == 0x2 && end - start < 4) --start;
    char32_t cp = 0;
    std::size_t len = decode_utf8(s, start, cp);
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace

std::string_view strip_white_space(std::string_view s) {
  return strip_trailing_white_space(strip_leading_white_space(s));
}

namespace {

// The canonical text being built, "/" + segment for each segment kept, in a
// buffer as long as the input: pieces are copied in place, never appended.
class CanonicalText {
 public:
  explicit CanonicalText(std::size_t capacity) : buf_(capacity + 1, '\0') {}

  void push(std::string_view segment) {
    buf_[n_++] = '/';
    if (segment.size() > 16) {
      std::memcpy(buf_.data() + n_, segment.data(), segment.size());
      n_ += segment.size();
    } else {
      for (char c : segment) buf_[n_++] = c;
    }
  }
  bool empty() const { return n_ == 0; }
  std::string_view view() const { return std::string_view(buf_.data(), n_); }
  std::string_view last_segment() const { return view().substr(view().rfind('/') + 1); }
  void drop_last_segment() { n_ = view().rfind('/'); }

  // Drops white space at the end and the separators it leaves at the end: a
  // last segment of white space goes whole, and so does the white space
  // ending the segment before it.
  void strip_tail() {
    while (n_ > 0) {
      if (buf_[n_ - 1] == '/') {
        --n_;
        continue;
      }
      const std::size_t kept = strip_trailing_white_space(view()).size();
      if (kept == n_) return;
      n_ = kept;
    }
  }

  std::string take() && {
    if (n_ == 0) return "/";
    buf_.resize(n_);
    return std::move(buf_);
  }

 private:
  std::string buf_;
  std::size_t n_ = 0;
};

}  // namespace

namespace {

// Whether normalize_path gives `p` back as it is: one scan, no copy, so that
// the lookups handed an already canonical path do not do the work again.
bool is_canonical(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/' || p.find('\0') != std::string_view::npos) return false;
  for (std::size_t at = 0; at < p.size();) {
    std::size_t next = at + 1;
    while (next < p.size() && p[next] != '/') ++next;
    const std::string_view segment = p.substr(at + 1, next - at - 1);
    if (segment.empty() || segment == "." || segment == "..") return false;
    at = next;
  }
  return strip_trailing_white_space(p).size() == p.size();
}

}  // namespace

std::string normalize_path(std::string_view path) {
  if (is_canonical(path)) return std::string(path);
  // NUL characters are dropped; the text is copied only when it holds one.
  std::string without_nul;
  if (path.find('\0') != std::string_view::npos) {
    without_nul.reserve(path.size());
    std::remove_copy(path.begin(), path.end(), std::back_inserter(without_nul), '\0');
    path = without_nul;
  }
  const std::string_view rest = strip_white_space(path);

  CanonicalText out(rest.size());
  for (std::size_t begin = 0; begin <= rest.size();) {
    std::size_t end = begin;
    while (end < rest.size() && rest[end] != '/') ++end;
    const std::string_view piece = rest.substr(begin, end - begin);
    begin = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!out.empty()) out.drop_last_segment();
      continue;
    }
    out.push(piece);
  }
  // The text ends with the last segment, so normalising it again would strip
  // white space ending that segment ("/a/b /" would become "/a/b ", then
  // "/a/b"): done here, so that a canonical path normalises to itself and the
  // stored path can always be named again. Only the end of the text changes,
  // and each step shortens it, so the whole stays linear.
  while (true) {
    out.strip_tail();
    if (out.empty()) break;
    const std::string_view last = out.last_segment();
    if (last == ".") {
      out.drop_last_segment();
    } else if (last == "..") {
      out.drop_last_segment();
      if (!out.empty()) out.drop_last_segment();
    } else {
      break;
    }
  }
  return std::move(out).take();
}

core::Result<core::Bytes> path_key(std::string_view prefix, std::string_view path, std::uint16_t hash_algorithm) {
  if (hash_algorithm != 1) return core::fail(core::EngineError::invalid_hash_algorithm(hash_algorithm));
  core::Hash h = core::blake3_prefixed(prefix, core::as_bytes(path));
  return core::Bytes(h.begin(), h.end());
}

}  // namespace zarndb::storage
