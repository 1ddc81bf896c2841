#pragma once
// The configuration file of `start` (TOML) and the merge of options over file
// over defaults into StartSettings, the values the start command runs with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-cli/lib/args.h"

namespace zarndb::cli {

// The file as read: every field optional, unset distinct from 0 and "".
struct TlsConfig {
  std::optional<std::string> cert;
  std::optional<std::string> key;
  bool operator==(const TlsConfig&) const = default;
};

struct CorsConfig {
  std::optional<std::vector<std::string>> origins;
  bool operator==(const CorsConfig&) const = default;
};

struct ServerConfig {
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  std::optional<std::string> log_format;
  std::optional<TlsConfig> tls;
  std::optional<CorsConfig> cors;
  std::optional<std::string> public_url;
  bool operator==(const ServerConfig&) const = default;
};

struct AuthConfig {
  std::optional<std::string> mode;
  std::optional<std::uint64_t> jwt_expiry_seconds;
  bool operator==(const AuthConfig&) const = default;
};

struct StorageConfig {
  std::optional<std::string> database;
  std::optional<std::uint64_t> chunk_size;
  std::optional<std::string> hot_dir;
  bool operator==(const StorageConfig&) const = default;
};

struct ZarnConfig {
  ServerConfig server;
  AuthConfig auth;
  StorageConfig storage;
  bool operator==(const ZarnConfig&) const = default;
};

// Reads the file at `path` (exactly as typed). Errors are the whole message
// to print after "Error: ": "Config file not found: <path>", "Failed to read
// config file '<path>': <reason>", "Failed to parse config file '<path>':
// <reason>". Nothing is returned from a file that fails anywhere.
[[nodiscard]] std::expected<ZarnConfig, std::string> load_config_file(const std::string& path);

// The TOML document in `text` read into the record; the error is the reason
// (position lines included) that load_config_file puts after the path.
[[nodiscard]] std::expected<ZarnConfig, std::string> parse_config_text(std::string_view text);

// Defaults of the start settings.
inline constexpr std::uint16_t kDefaultPort = 6830;
inline constexpr std::string_view kDefaultHost = "0.0.0.0";
inline constexpr std::string_view kDefaultLogFormat = "pretty";
// Access tokens have fixed lifetimes and files are cut into fixed chunks, so
// these two are the only values accepted (see start_settings).
inline constexpr std::uint64_t kJwtExpirySeconds = 604800;
inline constexpr std::uint64_t kChunkSizeBytes = 262144;

// What `start` runs with. Owns its texts.
struct StartSettings {
  std::uint16_t port = kDefaultPort;
  std::string host{kDefaultHost};
  std::string database{kDefaultDatabase};
  std::string log_format{kDefaultLogFormat};
  std::optional<std::string> auth;          // auth provider URI; absent: resolved by the start command
  std::optional<std::string> hot_dir;       // always absent: the hot tail lives inside the database file
  std::optional<std::string> cors_origins;  // "*" or comma-separated, unsplit
  std::optional<std::string> tls_cert;      // the pair rule is checked by the start command
  std::optional<std::string> tls_key;
  std::uint64_t jwt_expiry = kJwtExpirySeconds;  // informative only: always the fixed lifetime
  std::uint64_t chunk_size = kChunkSizeBytes;    // informative only: always the fixed chunk size
  std::vector<std::string> peers;  // trimmed, non-empty, in order
  std::optional<std::string> join;
  std::optional<std::string> join_token;
  std::optional<std::string> advertise_url;
  std::optional<std::string> public_url;  // where clients reach the server (links in e-mails)

  bool operator==(const StartSettings&) const = default;
};

// Option if given, else the file's key if present, else the default; no
// checks. `file` is an all-unset record when there is no --config.
[[nodiscard]] StartSettings merge_start_settings(const StartArgs& args, const ZarnConfig& file);

// "a, ,b,," gives {"a", "b"}: split at ",", trimmed, empty pieces dropped.
[[nodiscard]] std::vector<std::string> split_peer_list(std::string_view text);

// What the front end does for `start` before the start command runs: loads
// the --config file, merges, refuses --hot-dir and any token lifetime or
// chunk size other than the fixed ones, and refuses --join without a join
// token. The error is the text to print after "Error: " (exit status 1).
[[nodiscard]] std::expected<StartSettings, std::string> start_settings(const StartArgs& args);

}  // namespace zarndb::cli
