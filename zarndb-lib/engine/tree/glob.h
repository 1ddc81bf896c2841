#pragma once
// Glob matching of names and paths. Patterns come from requests and stored
// configuration, so matching is iterative and bounded (no backtracking blow-up).
//
// Name globs: * and ? within a name, **, [...] classes with ! or ^ negation and
// ranges, {a,b} alternatives, \ escapes, a leading ! negates the whole pattern.
// Path globs: split on "/"; a segment "**" matches any number of whole
// segments, "*" and "?" match bytes within one segment, every other byte
// matches itself (no classes, braces or escapes).

#include <string_view>

namespace zarndb::tree {

bool glob_match_name(std::string_view pattern, std::string_view name);
bool glob_match_path(std::string_view pattern, std::string_view path);

}  // namespace zarndb::tree
