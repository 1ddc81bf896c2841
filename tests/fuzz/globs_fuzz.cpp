// Feeds arbitrary globs and paths to the two glob matchers: the API-key rule
// globs and the tree's name and path globs. Both come from requests, so every
// match must end quickly (the runner's per-input timeout); a glob spelling a
// path literally (every character escaped) matches exactly that path, its
// negation does not, and "**" matches every path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/tree/glob.h"

namespace {

using namespace zarndb;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Printable ASCII but "/": every byte is one character.
char printable(std::uint8_t b) {
  const char c = static_cast<char>(0x20 + b % 0x5F);
  return c == '/' ? '_' : c;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  // Arbitrary glob and path, split at the first NUL.
  const std::size_t cut = input.find('\0');
  const std::string_view glob = input.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  (void)system::key_glob_matches(glob, path);
  (void)tree::glob_match_name(glob, path);
  (void)tree::glob_match_path(glob, path);

  // A path of printable segments from the same bytes: low values start a new
  // segment (empty ones included).
  std::string built = "/";
  std::string name;
  for (std::uint8_t b : bytes ? std::basic_string_view<std::uint8_t>(bytes, size)
                              : std::basic_string_view<std::uint8_t>()) {
    if (b < 16) {
      built.push_back('/');
    } else {
      built.push_back(printable(b));
      name.push_back(printable(b));
    }
  }
  // Globs past the length bound match nothing.
  if (escaped(built).size() < system::kMaxGlobBytes) {
    check(system::key_glob_matches(escaped(built), built));
    check(!system::key_glob_matches("!" + escaped(built), built));
  }
  check(system::key_glob_matches(system::kMatchAllGlob, built));
  check(tree::glob_match_name(escaped(name), name));
  check(!tree::glob_match_name("!" + escaped(name), name));
  // Path globs have no escapes: a path without wildcards is its own glob.
  if (built.find_first_of("*?") == std::string::npos) check(tree::glob_match_path(built, built));
  check(tree::glob_match_path("**", built));
  return 0;
}
