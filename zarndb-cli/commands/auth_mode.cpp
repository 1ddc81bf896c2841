/*
 * Turns a setting, an environment variable or the presence of a file into one authentication mode.
 * resolve_auth_mode picks the source and parse_auth_uri reads its text; both use expand_tilde for
 * paths.
 */
#include "zarndb-cli/commands/auth_mode.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "zarndb-lib/engine/fuzzy/utf8.h"

namespace zarndb::cli {

namespace {

constexpr std::string_view kFilePrefix = "file://";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// With HOME=/home/u, "~/x" keeps its slash and becomes "/home/u/x", and "~" becomes "/home/u".
// "~bob/x" stays as it is, as does any path when HOME is unset.
std::string expand_tilde(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string(path);
  return fuzzy::encode_utf8(fuzzy::decode_utf8(home)) + std::string(path.substr(1));
}

std::optional<server::AuthMode> parse_auth_uri(std::string_view text) {
  // Only ASCII letters fold onto these keywords, so ASCII lower-casing is the
  // whole Unicode test here.
  const std::string lower = ascii_lower(text);
  if (lower == "0" || lower == "no" || lower == "null" || lower == "false" || lower == "disabled")
    return server::AuthMode(server::AuthDisabled{});
  if (lower == "./" || lower == "self") return server::AuthMode(server::AuthSelfStore{});
  if (text.size() > kFilePrefix.size() && text.starts_with(kFilePrefix))
    return server::AuthMode(server::AuthIdentityFile{expand_tilde(text.substr(kFilePrefix.size()))});
  return std::nullopt;
}

server::AuthMode resolve_auth_mode(const std::optional<std::string>& auth) {
  // A given setting ends the search even when its text names no mode; the environment is not
  // consulted then.
  if (auth) return parse_auth_uri(*auth).value_or(server::AuthSelfStore{});
  if (const char* env = std::getenv("ZARNDB_AUTH"); env != nullptr && *env != '\0' && fuzzy::is_valid_utf8(env))
    return parse_auth_uri(env).value_or(server::AuthSelfStore{});
  const std::filesystem::path identity = expand_tilde(kDefaultIdentityFile);
  std::error_code ec;
  const auto status = std::filesystem::status(identity, ec);
  // Anything at the path counts, even a directory; a failed status lookup falls back to the self
  // store.
  if (!ec && std::filesystem::exists(status)) return server::AuthIdentityFile{identity};
  return server::AuthSelfStore{};
}

std::string auth_mode_label(const server::AuthMode& mode) {
  if (std::holds_alternative<server::AuthDisabled>(mode)) return "disabled (dev mode)";
  if (const auto* file = std::get_if<server::AuthIdentityFile>(&mode)) return "file://" + file->path.string();
  return "self-contained";
}

}  // namespace zarndb::cli
