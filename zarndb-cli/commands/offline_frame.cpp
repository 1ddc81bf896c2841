/*
 * Prints whole lines for the offline commands, opens the database file they work on, and decides
 * whether a key counts as a live root key. That check has two stages: the plaintext lookup proves
 * the secret, then the record found by the key's prefix tells whether it is revoked or expired.
 * Failures come back as text, so the caller decides how to print them.
 */
#include "zarndb-cli/commands/offline_frame.h"

#include <cstdio>
#include <filesystem>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/system/auth_records.h"

namespace zarndb::cli {

namespace {

void line_to(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
}

}  // namespace

void out_line(std::string_view line) { line_to(stdout, line); }

void err_line(std::string_view line) {
  // Standard output first, so the two streams keep their order on a terminal.
  std::fflush(stdout);
  line_to(stderr, line);
}

std::expected<std::shared_ptr<database::Database>, std::string> open_existing(const std::string& path) {
  auto opened = database::Database::open(path);
  if (!opened) {
    const database::OpenError& e = opened.error();
    return std::unexpected(e.step == database::OpenError::Step::Open ? e.error.message() : e.message());
  }
  return std::move(*opened);
}

std::expected<bool, std::string> is_live_root_key(tree::TreeHandle tree, std::string_view key) {
  auto root = auth::find_api_key_by_plaintext(tree, key);
  // A lookup error and a plain false both go back unchanged, so the code below handles only a
  // proven root key.
  if (!root || !*root) return root;
  // The lookup proved the secret; a revoked or expired root key is no key.
  auto parsed = auth::parse_api_key(key);
  if (!parsed) return std::unexpected(parsed.error());
  auto record = system::SystemStore::find_api_key_by_prefix(tree, parsed->key_id_prefix);
  if (!record) return std::unexpected("failed to read api key record: " + record.error().message());
  if (!*record) return std::unexpected("no api key found matching the provided key");
  const auto now = static_cast<std::int64_t>(core::now_ms());
  return !(*record)->is_revoked && !auth::api_key_expired(**record, now);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so its target need not exist. A failed query yields
  // none and counts as nothing there.
  const auto type = std::filesystem::symlink_status(path, ec).type();
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

}  // namespace zarndb::cli
