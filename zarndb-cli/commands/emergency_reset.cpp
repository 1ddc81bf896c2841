// `emergency-reset`: root access back for a database whose root key is lost
// or compromised. Every live root key is revoked before the one new key is
// made, and its text is shown only after its record is stored.

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "zarndb-cli/commands/offline_commands.h"
#include "zarndb-cli/commands/offline_frame.h"
#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/auth_records.h"

namespace zarndb::cli {

namespace {

constexpr std::string_view kResetLabel = "emergency-reset";

int fail(std::string_view line) {
  err_line(line);
  return 1;
}

// Exactly one "y" or "Y" once surrounding white space is gone.
bool confirmed() {
  std::fputs("WARNING: This will invalidate the current root API key.\n", stdout);
  std::fputs("A new root API key will be generated.\n", stdout);
  std::fputs("Proceed? [y/N]: ", stdout);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  const auto first = line.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return false;
  const auto last = line.find_last_not_of(" \t\r\n\v\f");
  const std::string answer = line.substr(first, last - first + 1);
  return answer == "y" || answer == "Y";
}

}  // namespace

int run_emergency_reset_command(const EmergencyResetArgs& args) {
  if (!args.force && !confirmed()) {
    out_line("Aborted.");
    return 0;
  }
  // A reset never makes a database: a mistyped path would otherwise end in a
  // new empty one with a key that opens nothing.
  if (!path_exists(args.database)) return fail(fmt::format("Error: database '{}' not found.", args.database));
  auto db = open_existing(args.database);
  if (!db) return fail("Error: " + db.error());
  const tree::TreeHandle tree = (*db)->tree();
  const auto ctx = events::RequestContext::system();

  auto keys = system::SystemStore::list_api_keys(tree);
  if (!keys) return fail("Failed to list API keys: " + keys.error().message());
  std::uint64_t revoked = 0;
  for (const system::ApiKeyRecord& key : *keys) {
    if (key.is_revoked || !key.user_id || !key.user_id->is_nil()) continue;
    if (auto r = system::SystemStore::revoke_api_key(tree, ctx, key.key_id); !r)
      return fail(fmt::format("Failed to revoke root key {}: {}", key.key_id.to_string(), r.error().message()));
    ++revoked;
  }
  out_line(fmt::format("Revoked {} existing root API key(s).", revoked));

  system::ApiKeyRecord record;
  record.key_id = system::Uuid::new_v4();
  const std::string text = auth::generate_api_key(record.key_id);
  auto hash = auth::hash_api_key(text);
  if (!hash) return fail("Failed to hash new root API key: " + hash.error());
  record.key_hash = std::move(*hash);
  record.user_id = system::Uuid::nil();
  record.created_at = system::utc_now();
  record.is_revoked = false;
  record.expires_at = static_cast<std::int64_t>(core::now_ms()) + auth::kRootKeyLifetimeMs;
  record.label = std::string(kResetLabel);
  if (auto stored = system::SystemStore::put_api_key(tree, ctx, record); !stored)
    return fail("Failed to store new root API key: " + stored.error().message());

  const std::string frame(58, '=');
  out_line("");
  out_line(frame);
  out_line("  NEW ROOT API KEY (shown once, save it now!):");
  out_line("  " + text);
  out_line(frame);
  return 0;
}

}  // namespace zarndb::cli
