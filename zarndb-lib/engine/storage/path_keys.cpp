#include "zarndb-lib/engine/storage/path_keys.h"

#include <vector>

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

}  // namespace

std::string_view strip_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(s, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 0x2 && end - start < 4) --start;
    char32_t cp = 0;
    std::size_t len = decode_utf8(s, start, cp);
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}


namespace {

std::string normalize_once(std::string_view path) {
  std::string text;
  text.reserve(path.size());
  for (char c : path)
    if (c != '\0') text.push_back(c);
  std::string_view rest = strip_white_space(text);

  std::vector<std::string_view> stack;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(piece);
  }
  if (stack.empty()) return "/";
  std::string out;
  for (std::string_view seg : stack) {
    out.push_back('/');
    out.append(seg);
  }
  return out;
}

}  // namespace

std::string normalize_path(std::string_view path) {
  // One pass strips white space only at the ends of the whole text, so a last
  // segment ending in white space ("/a/b /" -> "/a/b ") would lose it in the
  // next pass and the stored path could never be named again. Passes repeat
  // until the result is stable, so a canonical path normalises to itself.
  std::string out = normalize_once(path);
  while (true) {
    std::string again = normalize_once(out);
    if (again == out) return out;
    out = std::move(again);
  }
}

core::Result<core::Bytes> path_key(std::string_view prefix, std::string_view path, std::uint16_t hash_algorithm) {
  if (hash_algorithm != 1) return core::fail(core::EngineError::invalid_hash_algorithm(hash_algorithm));
  core::Hash h = core::blake3_prefixed(prefix, core::as_bytes(path));
  return core::Bytes(h.begin(), h.end());
}

}  // namespace zarndb::storage
