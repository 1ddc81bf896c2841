/*
 * Turns the argument list into either one filled command struct or a ParseExit that carries an
 * exit code and the text to print. parse_command_line handles the top level itself and looks the
 * subcommand up in the table from grammar(). parse_subcommand then runs a fixed sequence:
 * normalize rewrites the arguments, CLI11 collects them into Parsed, check refuses repeated or
 * missing options, and to_command converts the values. The same table feeds the help pages, usage
 * lines and error texts, so they follow from one definition.
 */
#include "zarndb-cli/lib/args.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "zarndb-cli/lib/utf8.h"

namespace zarndb::cli {

namespace {

// Only Flag changes how an argument is read: it takes no value, the others take exactly one. Port
// and U64 are read like Text here, and the conversion is chosen in to_command, so changing a kind
// between those three in the table does not change how its value is checked.
enum class Kind { Text, Port, U64, Flag };

// One row of the table. The texts are views, so they must outlive the table, which the string
// literals and constants used below do. The constructor's default arguments let a row leave out
// the fields it does not need.
struct OptionDef {
  OptionDef(std::string_view id_, char short_, Kind kind_, std::string_view help_,
          std::optional<std::string_view> default_ = std::nullopt, bool required_ = false,
          std::optional<std::string_view> env_ = std::nullopt)
      : id(id_), short_flag(short_), kind(kind_), help(help_), default_value(default_), required(required_), env(env_) {}

  // Serves as the lookup key in Parsed and as the source of the printed names: "tls_cert" becomes
  // "--tls-cert" and "<TLS_CERT>". Renaming it changes the command line and must be matched in
  // to_command.
  std::string_view id;
  // Zero means the option has no short form.
  char short_flag;
  Kind kind;
  std::string_view help;
  std::optional<std::string_view> default_value;  // applied by the parser
  bool required;
  std::optional<std::string_view> env;  // a secret that may come from the environment
};

// The order of the options is visible to users: help rows, required options in the usage line and
// the list of missing options all follow it.
struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::vector<OptionDef> options;
};

constexpr std::string_view kAbout = "ZarnDB \u2014 Content-addressed database with built-in versioning";
constexpr std::string_view kAfterHelp =
    "Use 'zarndb help <command>' or 'zarndb <command> --help' for more information on a specific command.";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kDbHelp = "Path to the database file (default: \"data.zarndb\")";

// The table is built on the first call and lives until the program ends, so pointers and views
// into it stay valid. A new subcommand also needs a branch in to_command, because whatever is not
// matched there is filled in as probe. The start options name their defaults only in the help text
// and stay unset when not given.
const std::vector<CommandDef>& grammar() {
  static const std::vector<CommandDef> subs = {
      {"start",
       "Start the database server",
       {
           {"config", 'c', Kind::Text, "Path to a TOML configuration file"},
           {"port", 'p', Kind::Port, "HTTP server port (default: 6830)"},
           {"host", 0, Kind::Text, "Bind address (default: \"0.0.0.0\")"},
           {"database", 'D', Kind::Text, kDbHelp},
           {"log_format", 0, Kind::Text, "Log output format: \"pretty\", \"json\", or \"compact\" (default: \"pretty\")"},
           {"auth", 0, Kind::Text, "Auth provider URI: disabled/false/null/no/0, self, file:///path/to/identity"},
           // The write-ahead tail is part of the database file, so there is no
           // directory to choose; the option is refused rather than ignored.
           {"hot_dir", 0, Kind::Text,
            "Directory for write-ahead hot files (not supported: the write-ahead hot tail is kept inside the "
            "database file, so any value is refused)"},
           {"cors_origins", 0, Kind::Text,
            "CORS allowed origins: \"*\" for all, or comma-separated origins (e.g. "
            "\"https://app.example.com\",\"https://admin.example.com\")"},
           {"tls_cert", 0, Kind::Text, "Path to TLS certificate PEM file (requires --tls-key)"},
           {"tls_key", 0, Kind::Text, "Path to TLS private key PEM file (requires --tls-cert)"},
           {"jwt_expiry", 0, Kind::U64,
            "JWT token lifetime in seconds (default: 604800 = 7 days; the lifetime is fixed, other values are "
            "refused)"},
           {"chunk_size", 0, Kind::U64,
            "Write chunk size in bytes (default: 262144 = 256 KiB; the chunk size is fixed, other values are "
            "refused)"},
           {"peers", 0, Kind::Text,
            "Comma-separated list of peer URLs to register at startup (e.g. "
            "\"http://node2.example.com:6830\",\"http://node3.example.com:6830\"). Peers are persisted; this flag "
            "is idempotent"},
           {"join", 0, Kind::Text,
            "Join an existing cluster: URL of any existing cluster member. Combined with --join-token, the new node "
            "fetches the cluster's JWT signing key (so JWTs validate cluster-wide) and registers the joined node as "
            "a peer"},
           {"join_token", 0, Kind::Text,
            "Root API key (or bearer token) of an existing cluster member, used to authorize the join request. "
            "Required with --join. Can also be set via ZARNDB_JOIN_TOKEN env var",
            std::nullopt, false, kJoinTokenEnv},
           {"advertise_url", 0, Kind::Text,
            "URL that other nodes should use to reach this node (e.g. \"https://node1.example.com:6841\"). If "
            "omitted, --join falls back to http://localhost:PORT, which is unreachable from any other host. "
            "Required for multi-host clusters"},
           {"public_url", 0, Kind::Text,
            "Public URL of the server that links in e-mails point to (e.g. \"https://files.example.com\"). If omitted, the Host and X-Forwarded-* headers of the request are used"},
       }},
      {"stress",
       "Run stress tests against a running instance",
       {
           {"target", 't', Kind::Text, "Target server URL", "http://localhost:6830"},
           {"api_key", 'a', Kind::Text, "API key for authentication. Can also be set via ZARNDB_API_KEY env var",
            std::nullopt, true, kApiKeyEnv},
           {"concurrency", 'c', Kind::U64, "Number of concurrent workers", "10"},
           {"duration", 'd', Kind::Text, "Test duration (e.g., \"30s\", \"5m\")", "10s"},
           {"operation", 'o', Kind::Text, "Operation type: write, read, mixed", "mixed"},
           {"file_size", 'f', Kind::Text, "File size for write operations (e.g., \"1kb\", \"1mb\", \"512b\")", "1kb"},
           {"path_prefix", 'p', Kind::Text, "Path prefix for stress test files", "/stress-test"},
       }},
      {"emergency-reset",
       "Emergency reset: revoke the current root API key and generate a new one",
       {
           {"database", 'D', Kind::Text, "Path to the database file", std::nullopt, true},
           {"force", 0, Kind::Flag, "Skip confirmation prompt"},
       }},
      {"export",
       "Export a version as a self-contained .zarndb file",
       {
           {"database", 'D', Kind::Text, kDbHelp, kDefaultDatabase},
           {"output", 'o', Kind::Text, "Output file path for the exported .zarndb", std::nullopt, true},
           {"snapshot", 's', Kind::Text, "Snapshot name to export (default: current HEAD)"},
           {"hash", 0, Kind::Text, "Version hash to export (alternative to snapshot name)"},
           {"root_key", 0, Kind::Text,
            "Root API key for full backup mode (includes system data and all snapshots). Can also be set via "
            "ZARNDB_ROOT_KEY env var",
            std::nullopt, false, kRootKeyEnv},
       }},
      {"diff",
       "Create a patch .zarndb containing only the changeset between two versions",
       {
           {"database", 'D', Kind::Text, kDbHelp, kDefaultDatabase},
           {"output", 'o', Kind::Text, "Output file path for the patch .zarndb", std::nullopt, true},
           {"from", 0, Kind::Text, "Source version (snapshot name or hash)", std::nullopt, true},
           {"to", 0, Kind::Text, "Target version (default: current HEAD)"},
       }},
      {"import",
       "Import an export or patch .zarndb file into a target database",
       {
           {"database", 'D', Kind::Text, "Path to the target database file (default: \"data.zarndb\")",
            kDefaultDatabase},
           {"file", 'f', Kind::Text, "Path to the .zarndb file to import", std::nullopt, true},
           {"force", 0, Kind::Flag, "Force import, overwriting conflicts"},
           {"promote", 0, Kind::Flag, "Promote imported version to HEAD after import"},
           {"root_key", 0, Kind::Text,
            "Root API key for the target database. Required when importing system data (users, groups, keys). Can "
            "also be set via ZARNDB_ROOT_KEY env var",
            std::nullopt, false, kRootKeyEnv},
       }},
      {"promote",
       "Promote a version hash to HEAD",
       {
           {"database", 'D', Kind::Text, kDbHelp, kDefaultDatabase},
           {"hash", 0, Kind::Text, "Version hash to promote to HEAD", std::nullopt, true},
       }},
      {"verify",
       "Verify database integrity and optionally repair issues",
       {
           {"database", 'D', Kind::Text, kDbHelp, kDefaultDatabase},
           {"repair", 0, Kind::Flag,
            "Auto-repair recoverable issues (rebuild KV, quarantine corrupt entries). By default, repairs are "
            "written to a copy (<database>.repaired). Use --force-fix-in-place to modify the original file "
            "directly"},
           {"force_fix_in_place", 0, Kind::Flag,
            "Apply repairs directly to the original database file instead of creating a repaired copy. Use when "
            "disk space is limited or the database is too large to copy"},
       }},
      {"gc",
       "Run garbage collection to reclaim unreachable entries",
       {
           {"database", 'D', Kind::Text, kDbHelp, kDefaultDatabase},
           {"dry_run", 0, Kind::Flag, "Report what would be collected without actually deleting"},
       }},
      {"probe",
       "Probe database internals for path, WAL, and recovery diagnostics",
       {
           {"database", 'D', Kind::Text, "", std::nullopt, true},
           {"path", 0, Kind::Text, "Probe a database path directly"},
           {"http_path", 0, Kind::Text, "Probe an HTTP /files/... route path by stripping the route prefix"},
           {"route_prefix", 0, Kind::Text, "Route prefix to strip when using --http-path", "/files"},
           {"read", 0, Kind::Flag, "Verify and time a streaming file read for the probed path"},
           {"chunks", 0, Kind::Flag, "Print chunk KV entries and verified per-chunk read results"},
           {"list_files", 0, Kind::Flag, "Enumerate every FileRecord path"},
           {"growth_stats", 0, Kind::Flag, "Print growth, WAL frontier, KV, and void statistics"},
           {"wal_dump", 0, Kind::Flag, "Dump every live DirectoryIndex entry"},
           {"wal_tail_bytes", 0, Kind::U64,
            "Hex-dump the last N bytes of the .zarndb file without opening the engine"},
           {"diff_checkpoint", 0, Kind::Text, "Diff a checkpoint TSV against DB file records"},
       }},
  };
  return subs;
}

// Names must match in full; an abbreviation such as "exp" finds nothing. Null means unknown, and
// the callers turn that into an error.
const CommandDef* find_sub(std::string_view name) {
  for (const auto& s : grammar())
    if (s.name == name) return &s;
  return nullptr;
}

// For example "force_fix_in_place" becomes "--force-fix-in-place". normalize compares arguments
// with this form, so the underscore spelling is not accepted.
std::string long_flag(const OptionDef& o) {
  std::string s = "--";
  for (char c : o.id) s += c == '_' ? '-' : c;
  return s;
}

// Only the ASCII letters a to z are changed, independent of the locale, and underscores stay:
// "log_format" becomes "LOG_FORMAT".
std::string value_name(const OptionDef& o) {
  std::string s;
  for (char c : o.id) s += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

// "--port <PORT>", as errors and usage lines name an option.
std::string display(const OptionDef& o) {
  return o.kind == Kind::Flag ? long_flag(o) : long_flag(o) + " <" + value_name(o) + ">";
}

// A null sub gives the top-level form. Otherwise only required options are spelled out, and the
// rest are covered by "[OPTIONS]": export gives "export [OPTIONS] --output <OUTPUT>" after the
// program name.
std::string usage_line(std::string_view program, const CommandDef* sub) {
  if (sub == nullptr) return "Usage: " + std::string(program) + " <COMMAND>";
  std::string s = "Usage: " + std::string(program) + " " + std::string(sub->name) + " [OPTIONS]";
  for (const auto& o : sub->options)
    if (o.required) s += " " + display(o);
  return s;
}

// Two-column lists: the left column padded to the widest entry.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  // Widths are measured with utf8_length, not in bytes, so a name with multibyte characters does
  // not shift the second column. This must be the same measure as in the padding below.
  for (const auto& [left, right] : rows) width = std::max(width, utf8_length(left));
  std::string out;
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    // Since width is the maximum over all rows, the unsigned subtraction cannot wrap; the added 2
    // is the gap between the columns. A row without a description, such as probe's --database,
    // gets no trailing spaces.
    if (!right.empty()) out += std::string(width - utf8_length(left) + 2, ' ') + right;
    out += "\n";
  }
  return out;
}

std::string sub_help(std::string_view program, const CommandDef& sub) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : sub.options) {
    // Four spaces stand in for a missing short form, the width of "-p, ", so that the long names
    // begin in the same column.
    std::string left = o.short_flag ? std::string("-") + o.short_flag + ", " : std::string("    ");
    left += display(o);
    std::string right(o.help);
    // Repeat a parser default only where the help text does not already name it.
    if (o.default_value && right.find("(default") == std::string::npos)
      right += " [default: " + std::string(*o.default_value) + "]";
    rows.emplace_back(std::move(left), std::move(right));
  }
  // The help flag is not in the table because normalize recognises it for every subcommand, so its
  // row is added by hand.
  rows.emplace_back("-h, --help", "Print help");
  return std::string(sub.about) + "\n\n" + usage_line(program, &sub) + "\n\nOptions:\n" + columns(rows);
}

std::string top_help(std::string_view program) {
  std::vector<std::pair<std::string, std::string>> cmds;
  for (const auto& s : grammar()) cmds.emplace_back(std::string(s.name), std::string(s.about));
  // "help" is answered by parse_command_line before the table is searched and has no entry there,
  // so it is listed separately.
  cmds.emplace_back("help", std::string(kHelpAbout));
  return std::string(kAbout) + "\n\n" + usage_line(program, nullptr) + "\n\nCommands:\n" + columns(cmds) +
         "\nOptions:\n" + columns({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}}) + "\n" +
         std::string(kAfterHelp) + "\n";
}

std::string help_command_help(std::string_view program) {
  return std::string(kHelpAbout) + "\n\nUsage: " + std::string(program) + " help [COMMAND]\n\nArguments:\n" +
         columns({{"[COMMAND]", "Print help for the subcommand(s)"}});
}

// Usage errors carry exit code 2 and put their text in the last field, while help answers carry 0
// and use the middle one. A null sub shows the top-level usage line, for errors found before a
// subcommand is known.
ParseExit usage_error(std::string_view program, const CommandDef* sub, const std::string& description) {
  return {2, "",
          "error: " + description + "\n\n" + usage_line(program, sub) + "\n\nFor more information, try '--help'.\n"};
}

// Decimal digits with at most one leading "+"; leading zeros allowed.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus, so one is removed first. A second one, as in
  // "++5", is then caught as an invalid digit.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // An empty text and a lone "+" both leave no digits but get different messages, which is why the
  // original text is still looked at.
  if (digits.empty()) return std::unexpected(text.empty() ? "cannot parse integer from empty string"
                                                          : "invalid digit found in string");
  // Checking every character before converting decides which error wins: a too long number with a
  // letter at its end is reported as an invalid digit, not as too large. It also rejects a minus
  // sign.
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::unexpected("invalid digit found in string");
  return value;
}

// Wraps parse_u64 so that every numeric value beyond the range is reported the same way, whether
// or not it fits in 64 bits: 70000 gives "70000 is not in 0..=65535". Port 0 is accepted.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  auto v = parse_u64(text);
  if (!v) {
    // The two functions are tied by this message text. If the wording changes in parse_u64, it
    // must change here too, or huge numbers lose the range message.
    if (v.error() != "number too large to fit in target type") return std::unexpected(v.error());
    std::string digits(text.substr(text.starts_with('+') ? 1 : 0));
    // Drops leading zeros so the number looks as it would after conversion:
    // "+00099999999999999999999" is shown as "99999999999999999999". The upper limit keeps at
    // least one digit.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return std::unexpected(digits + " is not in 0..=65535");
  }
  if (*v > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(std::to_string(*v) + " is not in 0..=65535");
  return static_cast<std::uint16_t>(*v);
}

// The values CLI11 collected for one subcommand, by option id.
class Parsed {
 public:
  // Keeps a view and a reference, not copies, so the program name and the table entry must outlive
  // this object.
  Parsed(std::string_view program, const CommandDef& sub) : program_(program), sub_(sub) {}

  // Creates an empty slot on first use. parse_subcommand calls this for each option that takes a
  // value, so later lookups with at() find an empty list for an option that was not given instead
  // of throwing. Map nodes do not move when others are added, so the address of a slot can be
  // handed to CLI11.
  std::vector<std::string>& slot(std::string_view id) { return values_[id]; }
  // The pointer belongs to the CLI::App, so check and flag may be called only while that app is
  // alive.
  void set_option(std::string_view id, CLI::Option* opt) { options_[id] = opt; }

  // The first usage error: an option given twice, a required one missing.
  std::optional<ParseExit> check() const {
    for (const auto& o : sub_.options) {
      // Uses find because flags have no slot; for them only CLI11's own count tells how often they
      // were given.
      auto held = values_.find(o.id);
      // Options taken as written count their occurrences in their slot.
      if (options_.at(o.id)->count() > 1 || (held != values_.end() && held->second.size() > 1))
        return usage_error(program_, &sub_, "the argument '" + display(o) + "' cannot be used multiple times");
    }
    // Missing options are collected into one message: diff with no arguments names both "--output
    // <OUTPUT>" and "--from <FROM>". A repeated option is reported before any missing one. A
    // required row must not be a flag, since at() would throw for want of a slot.
    std::string missing;
    for (const auto& o : sub_.options)
      if (o.required && values_.at(o.id).empty()) missing += "\n  " + display(o);
    if (!missing.empty())
      return usage_error(program_, &sub_, "the following required arguments were not provided:" + missing);
    return std::nullopt;
  }

  // Nothing means the option has no value from any source; an empty string is a value like any
  // other. check has already refused more than one value, so taking the first loses nothing.
  std::optional<std::string> text(std::string_view id) const {
    const auto& v = values_.at(id);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
  // Meant for options that are required or have a default. Once check has passed, those have a
  // value, so the empty fallback does not hide a missing option.
  std::string required_text(std::string_view id) const { return text(id).value_or(std::string()); }
  bool flag(std::string_view id) const { return options_.at(id)->count() > 0; }

  // Separates three cases: not given (an empty optional), given and converted, or given and
  // invalid. "--port abc" ends as "invalid value 'abc' for '--port <PORT>': invalid digit found in
  // string".
  template <class T, class Conv>
  std::expected<std::optional<T>, ParseExit> number(std::string_view id, Conv conv) const {
    auto t = text(id);
    if (!t) return std::optional<T>{};
    auto v = conv(*t);
    if (!v) {
      const OptionDef& o = def(id);
      return std::unexpected(usage_error(program_, &sub_,
                                         "invalid value '" + *t + "' for '" + display(o) + "': " + v.error()));
    }
    return std::optional<T>(*v);
  }

 private:
  // The result of the search is dereferenced unchecked, so the id must be in the table. number
  // looks the value up first, and that lookup throws for an unknown id.
  const OptionDef& def(std::string_view id) const {
    return *std::find_if(sub_.options.begin(), sub_.options.end(), [&](const OptionDef& o) { return o.id == id; });
  }

  std::string_view program_;
  const CommandDef& sub_;
  // The keys are views of the ids in the static table, so they stay valid without being copied.
  std::map<std::string_view, std::vector<std::string>> values_;
  std::map<std::string_view, CLI::Option*> options_;
};

// Brings the subcommand's arguments into the one form CLI11 reads the same
// way every time ("--name", "value" as two arguments), and finds what it
// would get wrong: an empty value after "=" (CLI11 takes it for a missing
// one), an option's value that is itself an option, a value given to a flag,
// and anything that is not a declared option. A help flag ends the scan.
struct Normalized {
  // Holds long names only, each value as an argument of its own after its option: "-p80" is stored
  // as "--port" and "80".
  std::vector<std::string> args;
  // When this is set, args stops at the point where the help flag was found and must not be
  // parsed.
  bool help = false;
};

// Scans from left to right and stops at the first thing that decides the outcome. "--bogus --help"
// is therefore an error, while "--help --bogus" shows the help.
std::expected<Normalized, ParseExit> normalize(std::string_view program, const CommandDef& sub,
                                               std::span<const std::string> args) {
  Normalized out;
  // A lone "-" does not count as an option, so it can be given as a value, as in "--output -".
  auto looks_like_option = [](const std::string& a) { return a.size() > 1 && a.front() == '-'; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    }
    const OptionDef* def = nullptr;
    std::optional<std::string> attached;
    // A bare "--" matches neither this branch nor the next, and a plain word does not either, so
    // both end as unexpected arguments: subcommands take no positional ones.
    if (a.starts_with("--") && a.size() > 2) {
      auto eq = a.find('=');
      // Without a "=" the whole argument is the name. The comparison is exact, so "--data" is not
      // taken for "--database".
      std::string name = a.substr(0, eq);
      for (const auto& o : sub.options)
        if (long_flag(o) == name) def = &o;
      // Only the first "=" separates name and value, so "--auth=a=b" yields "a=b", and "--host="
      // yields an empty value that still counts as given.
      if (def && eq != std::string::npos) attached = a.substr(eq + 1);
    } else if (looks_like_option(a) && a[1] != '-') {
      for (const auto& o : sub.options)
        if (o.short_flag == a[1]) def = &o;
      // Both "-p80" and "-p=80" yield "80". The rest of the argument is taken as the value, so
      // short options cannot be bundled.
      if (def && a.size() > 2) attached = a.substr(a[2] == '=' ? 3 : 2);
    }
    if (def == nullptr) {
      auto shown = a;
      // For a long option only the name is shown in the error, without the value after "=".
      if (a.starts_with("--")) shown = a.substr(0, a.find('='));
      return std::unexpected(usage_error(program, &sub, "unexpected argument '" + shown + "' found"));
    }
    // A flag is on by being present, so "--force=true" is refused rather than interpreted.
    if (def->kind == Kind::Flag) {
      if (attached)
        return std::unexpected(usage_error(
            program, &sub, "unexpected value '" + *attached + "' for '" + display(*def) + "' found; no more were expected"));
      out.args.push_back(long_flag(*def));
      continue;
    }
    if (!attached) {
      // The next argument must not look like an option: "--host --port 80" reports a missing value
      // for --host instead of using "--port" as the host. A value that starts with "-" has to be
      // attached, as in "--host=-x".
      if (i + 1 >= args.size() || looks_like_option(args[i + 1]))
        return std::unexpected(
            usage_error(program, &sub, "a value is required for '" + display(*def) + "' but none was supplied"));
      // Advancing the index consumes the value, so the loop does not examine it as an argument of
      // its own.
      attached = args[++i];
    }
    out.args.push_back(long_flag(*def));
    out.args.push_back(std::move(*attached));
  }
  return out;
}

// Expects check to have passed, because it relies on required options being present and on single
// values. Ids used here must exist in the table for that subcommand, or the lookup throws. Only
// numeric conversions can still fail, and the first failure ends the conversion.
std::expected<Command, ParseExit> to_command(const CommandDef& sub, const Parsed& p) {
  const std::string_view n = sub.name;
  if (n == "start") {
    StartArgs s;
    s.config = p.text("config");
    auto port = p.number<std::uint16_t>("port", parse_port);
    if (!port) return std::unexpected(port.error());
    // The expected holds an optional, so this copies "not given" along with a number and lets the
    // receiver of the struct tell the two apart.
    s.port = *port;
    s.host = p.text("host");
    s.database = p.text("database");
    s.log_format = p.text("log_format");
    s.auth = p.text("auth");
    s.hot_dir = p.text("hot_dir");
    s.cors_origins = p.text("cors_origins");
    s.tls_cert = p.text("tls_cert");
    s.tls_key = p.text("tls_key");
    auto jwt = p.number<std::uint64_t>("jwt_expiry", parse_u64);
    if (!jwt) return std::unexpected(jwt.error());
    s.jwt_expiry = *jwt;
    auto chunk = p.number<std::uint64_t>("chunk_size", parse_u64);
    if (!chunk) return std::unexpected(chunk.error());
    s.chunk_size = *chunk;
    s.peers = p.text("peers");
    s.join = p.text("join");
    s.join_token = p.text("join_token");
    s.advertise_url = p.text("advertise_url");
    s.public_url = p.text("public_url");
    return s;
  }
  if (n == "stress") {
    StressArgs s;
    s.target = p.required_text("target");
    s.api_key = p.required_text("api_key");
    auto c = p.number<std::uint64_t>("concurrency", parse_u64);
    if (!c) return std::unexpected(c.error());
    // The table gives concurrency a default of 10, which the parser has already applied, so the 0
    // here does not replace a missing option.
    s.concurrency = c->value_or(0);
    s.duration = p.required_text("duration");
    s.operation = p.required_text("operation");
    s.file_size = p.required_text("file_size");
    s.path_prefix = p.required_text("path_prefix");
    return s;
  }
  // These structs are filled by position, so the arguments must follow the order of the fields.
  // Several neighbours share a type, and swapping two of them would still compile.
  if (n == "emergency-reset") return EmergencyResetArgs{p.required_text("database"), p.flag("force")};
  if (n == "export")
    return ExportArgs{p.required_text("database"), p.required_text("output"), p.text("snapshot"), p.text("hash"),
                      p.text("root_key")};
  if (n == "diff")
    return DiffArgs{p.required_text("database"), p.required_text("output"), p.required_text("from"), p.text("to")};
  if (n == "import")
    return ImportArgs{p.required_text("database"), p.required_text("file"), p.flag("force"), p.flag("promote"),
                      p.text("root_key")};
  if (n == "promote") return PromoteArgs{p.required_text("database"), p.required_text("hash")};
  if (n == "verify") return VerifyArgs{p.required_text("database"), p.flag("repair"), p.flag("force_fix_in_place")};
  if (n == "gc") return GcArgs{p.required_text("database"), p.flag("dry_run")};
  // Reached for any name not handled above, which for the present table means probe.
  ProbeArgs s;
  s.database = p.required_text("database");
  s.path = p.text("path");
  s.http_path = p.text("http_path");
  s.route_prefix = p.required_text("route_prefix");
  s.read = p.flag("read");
  s.chunks = p.flag("chunks");
  s.list_files = p.flag("list_files");
  s.growth_stats = p.flag("growth_stats");
  s.wal_dump = p.flag("wal_dump");
  auto tail = p.number<std::uint64_t>("wal_tail_bytes", parse_u64);
  if (!tail) return std::unexpected(tail.error());
  s.wal_tail_bytes = *tail;
  s.diff_checkpoint = p.text("diff_checkpoint");
  return s;
}

// The order of the steps matters: CLI11 relies on the rewritten arguments, check on the slots
// CLI11 filled, and to_command on check. Everything happens while app is alive, since Parsed
// points to its options.
ParseResult parse_subcommand(std::string_view program, const CommandDef& sub, std::span<const std::string> rest) {
  auto norm = normalize(program, sub, rest);
  if (!norm) return norm.error();
  // Help is answered before required options are checked, so "export --help" works without
  // --output.
  if (norm->help) return ParseExit{0, sub_help(program, sub), ""};

  CLI::App app{std::string(sub.about), std::string(sub.name)};
  // Called without a name, this removes the help flag CLI11 adds by itself, because normalize has
  // already dealt with it.
  app.set_help_flag();
  Parsed parsed(program, sub);
  for (const auto& o : sub.options) {
    std::string names = long_flag(o);
    CLI::Option* opt = nullptr;
    if (o.kind == Kind::Flag) {
      opt = app.add_flag(names);
    } else {
      // Every occurrence is kept, so a repeated option is refused instead of
      // one of them silently winning.
      if (!o.default_value && !o.env) {
        // Taken as written: an option bound to a list would read "[::1]"
        // as a bracketed list and hand on "::1".
        std::vector<std::string>* slot = &parsed.slot(o.id);
        // trigger_on_parse runs the callback as each occurrence is read, so "--host a --host b"
        // leaves two entries in the slot, which is what check counts. The slot pointer is captured
        // by value because the local variable is gone by the time parsing starts.
        opt = app.add_option_function<std::string>(
                     names, [slot](const std::string& v) { slot->push_back(v); }, std::string(o.help))
                  ->expected(1)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                  ->trigger_on_parse();
      } else {
        // Options with a default or an environment variable are bound straight to their slot, so
        // CLI11 can fill it even when the option is not on the command line.
        opt = app.add_option(names, parsed.slot(o.id), std::string(o.help))
                  ->expected(1)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        // Puts the default into the slot, so required_text finds it when the option is absent. A
        // value given by the user replaces it.
        if (o.default_value) opt->default_val(std::string(*o.default_value));
        // CLI11 reads the variable only when the option was not on the command line. A value found
        // there lands in the same slot, so it also satisfies a required option such as --api-key
        // of stress.
        if (o.env) opt->envname(std::string(*o.env));
      }
    }
    parsed.set_option(o.id, opt);
  }
  // CLI11's vector overload of parse takes the arguments from the back, so they must be handed
  // over in reverse order.
  std::vector<std::string> reversed(norm->args.rbegin(), norm->args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // The arguments were brought into a form CLI11 accepts; anything it still
    // refuses is reported in its own words.
    return usage_error(program, &sub, e.what());
  }
  // Must run before to_command, which takes the first value of each option and would otherwise let
  // a repeated or missing one pass unnoticed.
  if (auto bad = parsed.check()) return *bad;
  auto cmd = to_command(sub, parsed);
  if (!cmd) return cmd.error();
  return Cli{std::move(*cmd)};
}

}  // namespace

// Expects the program name as the first element, as in argv. Help, version and errors at the top
// level are settled here, and everything after a known subcommand goes to parse_subcommand.
ParseResult parse_command_line(std::span<const std::string> args) {
  std::string program(kProgramName);
  if (!args.empty()) {
    const std::string& first = args.front();
    auto slash = first.find_last_of('/');
    // Messages show the name the program was called by, without its directory:
    // "/usr/local/bin/zarndb" becomes "zarndb". The built-in name is used when there are no
    // arguments at all or nothing follows the last slash.
    program = slash == std::string::npos ? first : first.substr(slash + 1);
    if (program.empty()) program = kProgramName;
  }
  // Calling the program without a subcommand is treated as a usage error: the same text as
  // "--help", but with exit code 2 and in the error field.
  if (args.size() <= 1) return ParseExit{2, "", top_help(program)};
  // Comes before anything else looks at the arguments, because later messages repeat them. The
  // program name itself is not checked.
  for (const auto& a : args.subspan(1))
    if (!is_valid_utf8(a)) return usage_error(program, nullptr, "invalid UTF-8 was detected");

  // The top level has only its help and version flags, then the subcommand.
  const std::string& a = args[1];
  if (a == "-h" || a == "--help") return ParseExit{0, top_help(program), ""};
  if (a == "-V" || a == "--version")
    return ParseExit{0, std::string(kProgramName) + " " + std::string(kVersion) + "\n", ""};
  // Options of a subcommand must come after its name, so "--port 80 start" is refused here at
  // "--port". A lone "-" passes on and is reported as an unknown subcommand.
  if (a.size() > 1 && a.front() == '-') {
    std::string shown = a.starts_with("--") ? a.substr(0, a.find('=')) : a;
    return usage_error(program, nullptr, "unexpected argument '" + shown + "' found");
  }
  if (a == "help") {
    if (args.size() == 2) return ParseExit{0, top_help(program), ""};
    const std::string& target = args[2];
    // An extra argument is reported before the name is looked up, so "help nosuch extra" complains
    // about "extra".
    if (args.size() > 3) return usage_error(program, nullptr, "unexpected argument '" + args[3] + "' found");
    if (target == "help") return ParseExit{0, help_command_help(program), ""};
    const CommandDef* sub = find_sub(target);
    if (sub == nullptr) return usage_error(program, nullptr, "unrecognized subcommand '" + target + "'");
    return ParseExit{0, sub_help(program, *sub), ""};
  }
  const CommandDef* sub = find_sub(a);
  if (sub == nullptr) return usage_error(program, nullptr, "unrecognized subcommand '" + a + "'");
  // Drops the program name and the subcommand; what remains may be empty, and then only defaults
  // and environment variables supply values.
  return parse_subcommand(program, *sub, args.subspan(2));
}

}  // namespace zarndb::cli
