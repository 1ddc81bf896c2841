#pragma once
// The command line of `zarndb`: ten subcommands, each parsed into its own
// record. Parsing never ends the process: it hands back either the command or
// what to print and the exit status (help and version 0, usage errors 2), so
// main decides and tests can look at everything.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zarndb::cli {

inline constexpr std::string_view kProgramName = "zarndb";
inline constexpr std::string_view kVersion = "0.9.5";

// Secrets that may come from the environment instead of the command line
// (kept out of shell history and `ps`). The option wins when both are given;
// an empty variable counts as unset.
inline constexpr std::string_view kJoinTokenEnv = "ZARNDB_JOIN_TOKEN";
inline constexpr std::string_view kRootKeyEnv = "ZARNDB_ROOT_KEY";
inline constexpr std::string_view kApiKeyEnv = "ZARNDB_API_KEY";

// `start`: every field holds no value unless its option was given; the
// defaults are applied when the options are merged with the configuration
// file (config.h). An option given with an empty text holds an empty text.
struct StartArgs {
  std::optional<std::string> config;
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  std::optional<std::string> database;
  std::optional<std::string> log_format;
  std::optional<std::string> auth;
  std::optional<std::string> hot_dir;
  std::optional<std::string> cors_origins;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::uint64_t> jwt_expiry;
  std::optional<std::uint64_t> chunk_size;
  std::optional<std::string> peers;  // one text; split by the merge
  std::optional<std::string> join;
  std::optional<std::string> join_token;  // or ZARNDB_JOIN_TOKEN
  std::optional<std::string> advertise_url;
  std::optional<std::string> public_url;

  bool operator==(const StartArgs&) const = default;
};

// `stress`: duration, operation and file size stay as typed; the stress
// driver checks them.
struct StressArgs {
  std::string target = "http://localhost:6830";
  std::string api_key;  // required, or ZARNDB_API_KEY
  std::uint64_t concurrency = 10;
  std::string duration = "10s";
  std::string operation = "mixed";
  std::string file_size = "1kb";
  std::string path_prefix = "/stress-test";

  bool operator==(const StressArgs&) const = default;
};

inline constexpr std::string_view kDefaultDatabase = "data.zarndb";

struct EmergencyResetArgs {
  std::string database;  // required
  bool force = false;
  bool operator==(const EmergencyResetArgs&) const = default;
};

struct ExportArgs {
  std::string database{kDefaultDatabase};
  std::string output;  // required
  std::optional<std::string> snapshot;
  std::optional<std::string> hash;
  std::optional<std::string> root_key;  // or ZARNDB_ROOT_KEY
  bool operator==(const ExportArgs&) const = default;
};

struct DiffArgs {
  std::string database{kDefaultDatabase};
  std::string output;  // required
  std::string from;    // required
  std::optional<std::string> to;  // absent: HEAD
  bool operator==(const DiffArgs&) const = default;
};

struct ImportArgs {
  std::string database{kDefaultDatabase};
  std::string file;  // required
  bool force = false;
  bool promote = false;
  std::optional<std::string> root_key;  // or ZARNDB_ROOT_KEY
  bool operator==(const ImportArgs&) const = default;
};

struct PromoteArgs {
  std::string database{kDefaultDatabase};
  std::string hash;  // required
  bool operator==(const PromoteArgs&) const = default;
};

struct VerifyArgs {
  std::string database{kDefaultDatabase};
  bool repair = false;
  bool force_fix_in_place = false;
  bool operator==(const VerifyArgs&) const = default;
};

struct GcArgs {
  std::string database{kDefaultDatabase};
  bool dry_run = false;
  bool operator==(const GcArgs&) const = default;
};

struct ProbeArgs {
  std::string database;  // required
  std::optional<std::string> path;
  std::optional<std::string> http_path;
  std::string route_prefix = "/files";
  bool read = false;
  bool chunks = false;
  bool list_files = false;
  bool growth_stats = false;
  bool wal_dump = false;
  std::optional<std::uint64_t> wal_tail_bytes;
  std::optional<std::string> diff_checkpoint;
  bool operator==(const ProbeArgs&) const = default;
};

// One alternative per subcommand, in the order of the help list.
using Command = std::variant<StartArgs, StressArgs, EmergencyResetArgs, ExportArgs, DiffArgs, ImportArgs,
                             PromoteArgs, VerifyArgs, GcArgs, ProbeArgs>;

struct Cli {
  Command command;
};

// The parser's answer when no command is to run: help, the version, or a
// usage error. Exactly one of `out` (standard output) and `err` (standard
// error) holds the text to print.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseResult = std::variant<Cli, ParseExit>;

// `args` is the whole argument list; its first element names the program (its
// last path component shows in usage lines). Reads ZARNDB_JOIN_TOKEN,
// ZARNDB_ROOT_KEY and ZARNDB_API_KEY for the options they stand in for.
[[nodiscard]] ParseResult parse_command_line(std::span<const std::string> args);

}  // namespace zarndb::cli
