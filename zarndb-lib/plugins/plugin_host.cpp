/*
 * Builds the process-wide set of host functions that WASM plugins import from module "zarndb",
 * plus the helpers their bodies share. When a guest calls one, a wrapper finds the call's
 * PluginHostContext in the calling store, applies the quick-call rule and runs the body. The
 * helpers copy JSON arguments out of guest memory, judge a path against API key rules and user
 * permissions, and write the JSON answer back at offset 0. The not_quick flag in the context
 * carries a quick call's failure from one host function to the next.
 */
#include "zarndb-lib/plugins/plugin_host.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "zarndb-lib/auth/api_key.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/system/api_key_rules.h"
#include "zarndb-lib/engine/system/permission_resolver.h"
#include "zarndb-lib/engine/system/single_flight_cache.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/logging/log.h"
#include "zarndb-lib/plugins/host_functions.h"
#include "zarndb-lib/plugins/wasm/runtime.h"
#include "zarndb-lib/plugins/wasm_runtime.h"

namespace zarndb::plugins {
namespace {

using nlohmann::json;

constexpr std::string_view kNotQuickTrap = "not a quick call";

// Relies on the store's data pointer having been set to the call's PluginHostContext; the cast
// itself checks nothing.
PluginHostContext& context_of(wasm::Caller& caller) { return *static_cast<PluginHostContext*>(caller.store.data()); }

using DatabaseBody = std::int64_t (*)(PluginHostContext&, std::int32_t, std::int32_t);

struct DatabaseFunction {
  const char* name;
  DatabaseBody body;
};

// One wrapper serves every row, so each body must take (ptr, len) and return an i64. In a quick
// call only zarndb_read_file gets past that wrapper.
constexpr DatabaseFunction kDatabaseFunctions[] = {
    {"zarndb_read_file", host::zarndb_read_file},         {"zarndb_write_file", host::zarndb_write_file},
    {"zarndb_extract_file", host::zarndb_extract_file},   {"zarndb_delete_file", host::zarndb_delete_file},
    {"zarndb_file_metadata", host::zarndb_file_metadata}, {"zarndb_list_directory", host::zarndb_list_directory},
    {"zarndb_query", host::zarndb_query},                 {"zarndb_aggregate", host::zarndb_aggregate},
};

// An i32 sits in the low half of a 64-bit word. Going through uint32_t drops the high half and
// keeps the bits, so 0xFFFFFFFF becomes -1 and meets the negative checks of the readers.
std::int32_t i32_arg(std::uint64_t word) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(word)); }

// Whether the text nests arrays and objects deeper than the limit (strings
// skipped). Iterative, so any depth costs nothing but time.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  // Counts open brackets of both kinds without matching them; a mismatch such as "[}" is left to
  // the parser. With limit 2, "[[]" reaches depth 2 and passes, while "[[[" is refused at the
  // third bracket.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets after it stay uncounted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Guest text for the log: invalid UTF-8 replaced, control characters (C0,
// DEL, C1, line and paragraph separators) and backslashes escaped, so that a
// plugin cannot end a log line or forge another.
std::string loggable_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : fuzzy::decode_utf8(bytes)) {
    // Doubling the backslash keeps escapes made here apart from the same characters sent by the
    // guest: a real newline becomes \n, a typed \n becomes \\n.
    if (c == U'\\') {
      out += "\\\\";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      fuzzy::append_utf8(out, c);
    }
  }
  return out;
}

// A guest range as text, or nothing when it leaves the memory.
std::optional<std::string> read_guest_text(wasm::Memory& memory, std::int32_t ptr, std::int32_t len) {
  // The buffer is allocated before the range is checked, and a negative len would become an
  // enormous size_t. Callers must therefore reject negatives and cap the length first.
  std::string text(static_cast<std::size_t>(len), '\0');
  if (!memory.read(static_cast<std::uint32_t>(ptr),
                   std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())))
    return std::nullopt;
  return text;
}

// Reading and listing in the index and log areas is for root and "system".
bool restricted_internal_path(std::string_view path) {
  // Compares whole segments: "/a/.zarndb-logs/x" matches, "/a/.zarndb-logs-old" does not. After a
  // trailing slash start equals path.size(), where substr still yields an empty segment, and the
  // next step ends the loop.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == ".zarndb-indexes" || seg == ".zarndb-logs") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

const wasm::Linker& plugin_host_functions() {
  // Never destroyed: calls on other threads may outlive static destruction.
  // The store owning the functions stays reachable beside the linker.
  struct HostFunctions {
    wasm::Store store;
    wasm::Linker linker;
  };
  static const HostFunctions* const host = [] {
    using wasm::ValType;
    auto* made_host = new HostFunctions();
    wasm::Store* store = &made_host->store;
    wasm::Linker* made = &made_host->linker;
    for (const DatabaseFunction& f : kDatabaseFunctions) {
      wasm::Func* func = store->create_host_function(
          {{ValType::I32, ValType::I32}, {ValType::I64}},
          [body = f.body](wasm::Caller& caller, std::span<const std::uint64_t> args,
                          std::span<std::uint64_t> results) -> std::expected<void, std::string> {
            PluginHostContext& context = context_of(caller);
            // A quick call reads, within its bounds, and does nothing else.
            if (context.quick != nullptr && body != &host::zarndb_read_file) context.not_quick = true;
            // The flag stays set for the rest of the call, so after one refused function even a
            // later read is refused. Testing it before the body runs means the refused function
            // has done nothing.
            if (context.not_quick) return std::unexpected(std::string(kNotQuickTrap));
            try {
              results[0] = static_cast<std::uint64_t>(body(context, i32_arg(args[0]), i32_arg(args[1])));
              // Tested again because the body receives the context and may set the flag while it
              // runs; its answer is then dropped and the call ends in the trap.
              if (context.not_quick) return std::unexpected(std::string(kNotQuickTrap));
              return {};
            } catch (const std::exception& e) {
              // Turned into an error return so that the exception does not unwind through the
              // runtime.
              return std::unexpected(std::string("host function failed: ") + e.what());
            }
          });
      (void)made->define("zarndb", f.name, wasm::Extern::of(func));
    }
    wasm::Func* log = store->create_host_function(
        {{ValType::I32, ValType::I32, ValType::I32, ValType::I32}, {}},
        [](wasm::Caller& caller, std::span<const std::uint64_t> args,
           std::span<std::uint64_t>) -> std::expected<void, std::string> {
          // Its line would be written twice when the call is made again in full.
          if (context_of(caller).quick != nullptr) {
            context_of(caller).not_quick = true;
            return std::unexpected(std::string(kNotQuickTrap));
          }
          try {
            host_log_message(context_of(caller), i32_arg(args[0]), i32_arg(args[1]), i32_arg(args[2]),
                             i32_arg(args[3]));
          } catch (const std::exception&) {
            // Logging never fails the call.
          }
          return {};
        });
    (void)made->define("zarndb", "log_message", wasm::Extern::of(log));
    return made_host;
  }();
  return host->linker;
}

std::expected<json, std::string> read_guest_json_args(PluginHostContext& context, std::int32_t ptr,
                                                      std::int32_t len) {
  // Negatives go first because the unsigned casts below would make them huge, and the size cap
  // comes before the buffer is allocated. Exactly 16777216 bytes are accepted, one more is
  // refused.
  if (ptr < 0 || len < 0)
    return std::unexpected("Invalid guest memory access: ptr=" + std::to_string(ptr) + ", len=" + std::to_string(len) +
                           " (negative values not allowed)");
  if (static_cast<std::uint32_t>(len) > kMaxGuestMessageBytes)
    return std::unexpected("Guest message too large: " + std::to_string(len) + " bytes (max " +
                           std::to_string(kMaxGuestMessageBytes) + " bytes)");
  if (context.memory == nullptr) return std::unexpected(std::string("Memory not available"));
  std::optional<std::string> text = read_guest_text(*context.memory, ptr, len);
  if (!text) return std::unexpected(std::string("Failed to read from guest memory"));
  if (nests_deeper_than(*text, kMaxArgumentDepth))
    return std::unexpected("Failed to parse JSON arguments: nesting deeper than " + std::to_string(kMaxArgumentDepth) +
                           " levels");
  try {
    return json::parse(*text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Failed to parse JSON arguments: ") + e.what());
  }
}

// Returns the number of bytes written. Zero is the failure value both for a text that does not fit
// and for a value that cannot be serialised, such as a string that is not valid UTF-8.
std::int64_t write_guest_json_result(PluginHostContext& context, const json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const json::exception&) {
    return 0;
  }
  return write_guest_text(context, text);
}

// Overwrites guest memory from offset 0, where the arguments may lie too. A body that read them
// through read_guest_json_args works on a host copy and loses nothing.
std::int64_t write_guest_text(PluginHostContext& context, std::string_view text) {
  if (context.memory == nullptr) return 0;
  if (!context.memory->write(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
    return 0;
  return static_cast<std::int64_t>(text.size());
}

std::int64_t write_guest_error(PluginHostContext& context, std::string_view message) {
  return write_guest_json_result(context, json{{"error", std::string(message)}});
}

// Judges the identity, the path, the API key, the internal areas and last the user's own
// permissions. Key rules can only narrow what the permission check would grant. A failed lookup
// comes back as a refusal message, so an error never grants access.
std::optional<std::string> check_plugin_access(PluginHostContext& context, std::string_view raw_path,
                                               PluginAccessOp op) {
  if (!context.database) return "Database access not available in this plugin context";
  if (!context.caller) return "Request context not available in this plugin context";
  const events::RequestContext& caller = *context.caller;
  if (caller.user_id == "system") return std::nullopt;

  // Dot segments are resolved here, so that no rule judges a path that the
  // engine will read under another name; a trailing "/" names a directory.
  std::string path = raw_path.empty() || raw_path.front() != '/' ? "/" + std::string(raw_path) : std::string(raw_path);
  // The slash is noted before normalizing and put back afterwards, so the rules see "/docs/" for
  // the input "docs/".
  const bool trailing_slash = path.size() > 1 && path.back() == '/';
  path = tree::normalize_path(path);
  if (trailing_slash && path != "/") path += '/';
  const std::string denied = "Permission denied: " + path;
  // Holds for every operation and for root as well; only the "system" identity, let through above,
  // gets past it.
  if (tree::is_system_path(path)) return denied;

  // The cast keeps the number, so PluginAccessOp and system::CrudlifyOp must agree value for
  // value.
  const char letter = system::crudlify_letter(static_cast<system::CrudlifyOp>(op));
  if (caller.key_id) {
    if (!context.api_key_cache) return "API key cache not available in this plugin context";
    auto found = context.api_key_cache->get_api_key(*caller.key_id, context.database->tree());
    if (!found) return "Failed to verify API key: " + found.error().message();
    if (!*found) return "API key not found";
    const system::ApiKeyRecord& key = **found;
    if (key.is_revoked) return "API key has been revoked";
    if (auth::api_key_expired(key, static_cast<std::int64_t>(core::now_ms()))) return "API key expired";
    // A key without rules adds no path limit. Otherwise the first matching rule decides alone and
    // no match means refusal, except that Read and List also pass when path_leads_to_rule holds.
    if (!key.rules.empty()) {
      const bool on_the_way =
          (op == PluginAccessOp::Read || op == PluginAccessOp::List) && system::path_leads_to_rule(key.rules, path);
      if (!on_the_way) {
        const system::KeyRule* rule = system::first_matching_rule(key.rules, path);
        if (rule == nullptr || !system::rule_permits(rule->permitted, letter)) return denied;
      }
    }
  }
  // An id that is not a UUID leaves this empty and so fails the root test below; it is refused as
  // invalid only after share identities have been handled.
  const std::optional<system::Uuid> user = system::Uuid::parse(caller.user_id);
  // The nil UUID is root. It passes this test but still goes through check_permission.
  if ((op == PluginAccessOp::Read || op == PluginAccessOp::List) && restricted_internal_path(path) &&
      !(user && user->is_nil()))
    return denied;
  // Must come before the UUID test, which a "share:" id would fail. For such a caller the checks
  // above are the whole decision.
  if (caller.key_id && caller.user_id.starts_with("share:")) return std::nullopt;
  if (!user) return "Invalid user identity";
  if (!context.group_cache) return "Group cache not available in this plugin context";
  auto allowed = system::check_permission(context.database->system(), *context.group_cache, *user, path,
                                          static_cast<system::CrudlifyOp>(op));
  if (!allowed) return "Permission check failed: " + allowed.error().message();
  if (!*allowed) return denied;
  return std::nullopt;
}

std::expected<std::pair<std::shared_ptr<database::Database>, events::RequestContext>, std::string>
require_db_access(PluginHostContext& context) {
  if (!context.database) return std::unexpected(std::string("Database access not available in this plugin context"));
  // Without a caller the actor is system, whereas check_plugin_access refuses such a call. This
  // result names an actor and is no permission; the access check has to be asked separately.
  if (!context.caller) return std::make_pair(context.database, events::RequestContext::system());
  events::RequestContext actor{context.caller->user_id, context.caller->event_bus};
  // Gives the engine a bus to publish on even when the caller brought none.
  if (!actor.event_bus) actor.event_bus = std::make_shared<events::EventBus>();
  return std::make_pair(context.database, std::move(actor));
}

std::vector<json> filter_readable_query_results(PluginHostContext& context,
                                                const std::vector<PluginQueryResult>& results) {
  std::vector<json> kept;
  for (const PluginQueryResult& r : results) {
    // A non-empty answer is a refusal, so the result is left out without an error; a failed
    // permission lookup drops it in the same way.
    if (check_plugin_access(context, r.path, PluginAccessOp::Read)) continue;
    kept.push_back(json{{"content_type", r.content_type ? json(*r.content_type) : json(nullptr)},
                        {"created_at", r.created_at},
                        {"matched_by", r.matched_by},
                        {"path", r.path},
                        {"score", r.score},
                        {"total_size", r.total_size},
                        {"updated_at", r.updated_at}});
  }
  return kept;
}

void host_log_message(PluginHostContext& context, std::int32_t level_ptr, std::int32_t level_len,
                      std::int32_t msg_ptr, std::int32_t msg_len) {
  // Must come before the min calls below, which would let negative lengths through to the
  // allocation.
  if (level_ptr < 0 || level_len < 0 || msg_ptr < 0 || msg_len < 0) {
    logging::warn(kRuntimeLogTarget, "log_message: negative ptr/len (level_ptr=" + std::to_string(level_ptr) +
                                         ", level_len=" + std::to_string(level_len) +
                                         ", msg_ptr=" + std::to_string(msg_ptr) +
                                         ", msg_len=" + std::to_string(msg_len) + ")");
    return;
  }
  const auto cap = static_cast<std::int32_t>(kMaxGuestMessageBytes);
  // Long texts are cut here, not refused as in read_guest_json_args. If the cut splits a UTF-8
  // character, decoding replaces the broken bytes.
  level_len = std::min(level_len, cap);
  msg_len = std::min(msg_len, cap);
  if (context.memory == nullptr) {
    logging::warn(kRuntimeLogTarget, "log_message called before memory was set");
    return;
  }
  const std::optional<std::string> level_bytes = read_guest_text(*context.memory, level_ptr, level_len);
  std::string level = level_bytes ? fuzzy::encode_utf8(fuzzy::decode_utf8(*level_bytes)) : "unknown";
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::optional<std::string> msg_bytes = read_guest_text(*context.memory, msg_ptr, msg_len);
  const std::string message = msg_bytes ? loggable_text(*msg_bytes) : "<unreadable>";
  // Unknown and unreadable levels stay at Info. Case does not matter: "WARNING" was lowered to
  // "warning" and logs as Warn.
  logging::Level at = logging::Level::Info;
  if (level == "error") at = logging::Level::Error;
  else if (level == "warn" || level == "warning") at = logging::Level::Warn;
  else if (level == "debug") at = logging::Level::Debug;
  else if (level == "trace") at = logging::Level::Trace;
  logging::log(at, kPluginLogTarget, message);
}

}  // namespace zarndb::plugins
