/*
 * Computes parents, last segments and reserved-path tests on path text, without touching the
 * engine. Apart from file_name and child_path, the functions normalise their input first, so
 * callers may pass raw paths.
 */
#include "zarndb-lib/engine/tree/paths.h"

namespace zarndb::tree {

std::optional<std::string> parent_path(std::string_view path) {
  std::string p = normalize_path(path);
  if (p == "/") return std::nullopt;
  std::size_t cut = p.rfind('/');
  // For /a the last slash is at 0 and cutting there would give an empty string; /a/b is cut at 2
  // and gives /a.
  if (cut == 0) return std::string("/");
  return p.substr(0, cut);
}

std::optional<std::string_view> file_name(std::string_view path) {
  std::string_view s = storage::strip_white_space(path);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::size_t cut = s.rfind('/');
  return cut == std::string_view::npos ? s : s.substr(cut + 1);
}

std::string child_path(std::string_view parent, std::string_view name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  if (parent != "/") out.append(parent);
  out.push_back('/');
  out.append(name);
  return out;
}

bool is_system_path(std::string_view path) {
  std::string p = normalize_path(path);
  if (p.size() == 15) return p == "/.zarndb-system" || p == "/.zarndb-config";
  if (p.size() > 15) {
    // Both names are 15 characters long, so the 16th must be a slash; /.zarndb-system2 is
    // therefore not a system path.
    std::string_view head = std::string_view(p).substr(0, 16);
    return head == "/.zarndb-system/" || head == "/.zarndb-config/";
  }
  return false;
}

bool is_index_data_path(std::string_view path) {
  const std::string p = normalize_path(path);
  for (std::string_view segment : {std::string_view("/.zarndb-indexes"), std::string_view("/.zarndb-logs")}) {
    // A hit inside a longer name does not end the search: in /.zarndb-logs-old/.zarndb-logs the
    // first is followed by "-", the second ends the path.
    for (std::size_t at = p.find(segment); at != std::string::npos; at = p.find(segment, at + 1)) {
      const std::size_t end = at + segment.size();
      if (end == p.size() || p[end] == '/') return true;
    }
  }
  return false;
}

bool is_internal_path(std::string_view path) {
  std::string p = normalize_path(path);
  std::string_view rest = p;
  while (true) {
    std::size_t cut = rest.find('/');
    std::string_view seg = rest.substr(0, cut);
    if (seg == ".zarndb-indexes" || seg == ".zarndb-config" || seg == ".zarndb-logs") return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace zarndb::tree
