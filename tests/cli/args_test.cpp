/*
 * Checks the command-line parser purely through its result, which holds either a parsed command or
 * an exit with a status and the texts for standard output and standard error. Small helpers put
 * the program name in front of the arguments, run the parser and unwrap the expected alternative,
 * turning the wrong one into a test failure. Help pages and error messages are compared word for
 * word, so a change of wording in the parser has to be made here too. Environment guards set or
 * clear the variables that can stand in for secret options.
 */
#include "zarndb-cli/lib/args.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "tests/cli/env_guard.h"

namespace zarndb::cli {
namespace {

using test::EnvGuard;

// The program name takes the first place, as in argv, and a test can replace it to see how it
// shows up in the output.
ParseResult parse(std::initializer_list<std::string> rest, std::string program = "zarndb") {
  std::vector<std::string> args{std::move(program)};
  args.insert(args.end(), rest);
  return parse_command_line(args);
}

// For table-driven tests whose arguments are already vectors: {"start"} and {"-p8080"} become
// zarndb start -p8080. The head is taken by value because it is extended in place.
ParseResult parse_vec(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.begin(), "zarndb");
  head.insert(head.end(), tail.begin(), tail.end());
  return parse_command_line(head);
}

// The command, or a test failure naming what was printed instead.
template <class T>
T command(const ParseResult& r) {
  if (const auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parse ended with status " << exit->status << ": " << exit->out << exit->err;
    // A default value lets the caller's comparisons go on after the recorded failure; a fatal
    // assertion is not possible in a function that returns a value.
    return T{};
  }
  // The exit alternative was ruled out above, so the result must hold a Cli here.
  const Command& c = std::get<Cli>(r).command;
  if (!std::holds_alternative<T>(c)) {
    // The index is the position of the parsed type in the Command variant, which tells which
    // subcommand came out instead.
    ADD_FAILURE() << "another subcommand was parsed (index " << c.index() << ")";
    return T{};
  }
  return std::get<T>(c);
}

ParseExit exit_of(const ParseResult& r) {
  if (const auto* exit = std::get_if<ParseExit>(&r)) return *exit;
  ADD_FAILURE() << "a command was parsed where the parser should have stopped";
  // Status -1 matches none of the expected statuses, so the caller's own check fails as well.
  return ParseExit{-1, "", ""};
}

// Ends each usage error, directly after its usage line. A std::string, so that it can be joined to
// string literals with +.
const std::string kHint = "\n\nFor more information, try '--help'.\n";

// Descriptions start two columns after the longest command name, emergency-reset. A longer name
// would shift each row of the list, and this text with it.
constexpr std::string_view kTopHelp =
    "ZarnDB \u2014 Content-addressed database with built-in versioning\n"
    "\n"
    "Usage: zarndb <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  start            Start the database server\n"
    "  stress           Run stress tests against a running instance\n"
    "  emergency-reset  Emergency reset: revoke the current root API key and generate a new one\n"
    "  export           Export a version as a self-contained .zarndb file\n"
    "  diff             Create a patch .zarndb containing only the changeset between two versions\n"
    "  import           Import an export or patch .zarndb file into a target database\n"
    "  promote          Promote a version hash to HEAD\n"
    "  verify           Verify database integrity and optionally repair issues\n"
    "  gc               Run garbage collection to reclaim unreachable entries\n"
    "  probe            Probe database internals for path, WAL, and recovery diagnostics\n"
    "  help             Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n"
    "\n"
    "Use 'zarndb help <command>' or 'zarndb <command> --help' for more information on a specific command.\n";

// Adjacent literals are joined, so a source line that does not end in \n continues the same output
// line. Options without a short flag are indented by six columns to line up with the long names
// behind "-c, ". The text column follows the widest entry, --advertise-url <ADVERTISE_URL>.
constexpr std::string_view kStartHelp =
    "Start the database server\n"
    "\n"
    "Usage: zarndb start [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>                Path to a TOML configuration file\n"
    "  -p, --port <PORT>                    HTTP server port (default: 6830)\n"
    "      --host <HOST>                    Bind address (default: \"0.0.0.0\")\n"
    "  -D, --database <DATABASE>            Path to the database file (default: \"data.zarndb\")\n"
    "      --log-format <LOG_FORMAT>        Log output format: \"pretty\", \"json\", or \"compact\" (default: "
    "\"pretty\")\n"
    "      --auth <AUTH>                    Auth provider URI: disabled/false/null/no/0, self, "
    "file:///path/to/identity\n"
    "      --hot-dir <HOT_DIR>              Directory for write-ahead hot files (not supported: the write-ahead hot "
    "tail is kept inside the database file, so any value is refused)\n"
    "      --cors-origins <CORS_ORIGINS>    CORS allowed origins: \"*\" for all, or comma-separated origins (e.g. "
    "\"https://app.example.com\",\"https://admin.example.com\")\n"
    "      --tls-cert <TLS_CERT>            Path to TLS certificate PEM file (requires --tls-key)\n"
    "      --tls-key <TLS_KEY>              Path to TLS private key PEM file (requires --tls-cert)\n"
    "      --jwt-expiry <JWT_EXPIRY>        JWT token lifetime in seconds (default: 604800 = 7 days; the lifetime is "
    "fixed, other values are refused)\n"
    "      --chunk-size <CHUNK_SIZE>        Write chunk size in bytes (default: 262144 = 256 KiB; the chunk size is "
    "fixed, other values are refused)\n"
    "      --peers <PEERS>                  Comma-separated list of peer URLs to register at startup (e.g. "
    "\"http://node2.example.com:6830\",\"http://node3.example.com:6830\"). Peers are persisted; this flag is "
    "idempotent\n"
    "      --join <JOIN>                    Join an existing cluster: URL of any existing cluster member. Combined "
    "with --join-token, the new node fetches the cluster's JWT signing key (so JWTs validate cluster-wide) and "
    "registers the joined node as a peer\n"
    "      --join-token <JOIN_TOKEN>        Root API key (or bearer token) of an existing cluster member, used to "
    "authorize the join request. Required with --join. Can also be set via ZARNDB_JOIN_TOKEN env var\n"
    "      --advertise-url <ADVERTISE_URL>  URL that other nodes should use to reach this node (e.g. "
    "\"https://node1.example.com:6841\"). If omitted, --join falls back to http://localhost:PORT, which is "
    "unreachable from any other host. Required for multi-host clusters\n"
    "      --public-url <PUBLIC_URL>        Public URL of the server that links in e-mails point to (e.g. "
    "\"https://files.example.com\"). If omitted, the Host and X-Forwarded-* headers of the request are used\n"
    "  -h, --help                           Print help\n";

// --- help and version ---

TEST(HelpAndVersion, NoArgumentsShowsTheTopHelpOnStandardErrorWithStatus2) {
  const ParseExit e = exit_of(parse({}));
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  // The page stands alone here, without the closing hint that other status 2 results carry.
  EXPECT_EQ(e.err, kTopHelp);
}

TEST(HelpAndVersion, TopLevelHelpByFlagAndByHelpCommand) {
  for (const char* arg : {"--help", "-h", "help"}) {
    const ParseExit e = exit_of(parse({arg}));
    EXPECT_EQ(e.status, 0) << arg;
    EXPECT_EQ(e.out, kTopHelp) << arg;
    EXPECT_EQ(e.err, "");
  }
}

// The last form shows that help still wins after a valid option has been read, and that the option
// leaves no trace in the page.
TEST(HelpAndVersion, StartHelpIsTheSameByFlagAndByHelpCommand) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"start", "--help"}, {"start", "-h"}, {"help", "start"}, {"start", "--port", "1", "--help"}}) {
    const ParseExit e = exit_of(parse_vec(args, {}));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, kStartHelp);
    EXPECT_EQ(e.err, "");
  }
}

TEST(HelpAndVersion, VersionLineUsesTheDeclaredNameWhateverTheProgramPath) {
  for (const char* flag : {"--version", "-V"}) {
    // The path ends in zarndb-dev, yet the version line says zarndb. Usage lines behave
    // differently, as the next test shows.
    const ParseExit e = exit_of(parse({flag}, "/opt/bin/zarndb-dev"));
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "zarndb 0.9.5\n");
    EXPECT_EQ(e.err, "");
  }
}

TEST(HelpAndVersion, UsageLinesShowTheProgramNameAsInvoked) {
  const ParseExit e = exit_of(parse({"--help"}, "/opt/bin/zarndb-dev"));
  // Only the last component of the path is shown, without /opt/bin/.
  EXPECT_NE(e.out.find("\nUsage: zarndb-dev <COMMAND>\n"), std::string::npos) << e.out;
}

// The version flag belongs to the top level. After a subcommand it is an unexpected argument like
// any other, and the usage line is that of the subcommand.
TEST(HelpAndVersion, SubcommandsHaveNoVersionFlag) {
  const ParseExit e = exit_of(parse({"start", "--version"}));
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err, "error: unexpected argument '--version' found\n\nUsage: zarndb start [OPTIONS]" + kHint);
}

TEST(HelpAndVersion, MaintenanceHelpPagesListOptionsInOrderWithHelpLast) {
  const ParseExit e = exit_of(parse({"help", "probe"}));
  EXPECT_EQ(e.status, 0);
  const std::string& out = e.out;
  EXPECT_TRUE(out.starts_with("Probe database internals for path, WAL, and recovery diagnostics\n\n"
                              "Usage: zarndb probe [OPTIONS] --database <DATABASE>\n\nOptions:\n"))
      << out;
  // --database of probe has no help text at all.
  EXPECT_NE(out.find("\n  -D, --database <DATABASE>\n"), std::string::npos) << out;
  // Position of the flag found before; each further flag has to lie behind it, which checks the
  // order of the whole list.
  std::size_t last = 0;
  for (const char* flag : {"--database", "--path", "--http-path", "--route-prefix", "--read", "--chunks",
                           "--list-files", "--growth-stats", "--wal-dump", "--wal-tail-bytes", "--diff-checkpoint",
                           "--help"}) {
    // A flag is followed by a space when a value name or help text comes next, and by a line break
    // when it has neither. A search without a hit gives npos, the largest size_t, so min picks the
    // one that matched. A later mention, such as --http-path in the help of --route-prefix, does
    // no harm because find returns the first place.
    const std::size_t found = std::min(out.find(std::string(flag) + " "), out.find(std::string(flag) + "\n"));
    // Stops at a missing flag; otherwise npos would become the mark that later flags are measured
    // against.
    ASSERT_NE(found, std::string::npos) << flag;
    EXPECT_GT(found, last) << flag;
    last = found;
  }
  EXPECT_NE(out.find("Route prefix to strip when using --http-path [default: /files]\n"), std::string::npos);
  // A default that the help text names already is not repeated.
  const ParseExit gc = exit_of(parse({"gc", "--help"}));
  // The line break right after the bracket is what proves that no "[default: ...]" was added.
  EXPECT_NE(gc.out.find("Path to the database file (default: \"data.zarndb\")\n"), std::string::npos) << gc.out;

  const ParseExit stress = exit_of(parse({"stress", "--help"}));
  EXPECT_NE(stress.out.find("  -t, --target <TARGET>"), std::string::npos) << stress.out;
  EXPECT_NE(stress.out.find("Target server URL [default: http://localhost:6830]\n"), std::string::npos);
  // A required option is spelled out in the usage line, while optional ones are folded into
  // [OPTIONS].
  EXPECT_NE(stress.out.find("Usage: zarndb stress [OPTIONS] --api-key <API_KEY>\n"), std::string::npos);
  EXPECT_EQ(stress.out.find("--version"), std::string::npos);
}

// Gives the same message as calling the unknown command directly, with the top-level usage, since
// there is no subcommand whose usage could be shown.
TEST(HelpAndVersion, HelpForAnUnknownCommandIsAUsageError) {
  const ParseExit e = exit_of(parse({"help", "frobnicate"}));
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err, "error: unrecognized subcommand 'frobnicate'\n\nUsage: zarndb <COMMAND>" + kHint);
}

// --- start ---

TEST(StartArgsParse, NoOptionsLeavesEverySixteenFieldsEmpty) {
  EXPECT_EQ(command<StartArgs>(parse({"start"})), StartArgs{});
}

// The whole struct is compared, so a value that also lands in a wrong field fails the test.
TEST(StartArgsParse, ShortFlagsFillOnlyTheirFields) {
  StartArgs want;
  want.config = "cfg.toml";
  want.port = 8080;
  want.database = "db/x.zarndb";
  EXPECT_EQ(command<StartArgs>(parse({"start", "-c", "cfg.toml", "-p", "8080", "-D", "db/x.zarndb"})), want);
}

TEST(StartArgsParse, EveryOptionReachesItsField) {
  // With the variable cleared, "tok" can only have come from the option.
  EnvGuard env("ZARNDB_JOIN_TOKEN", std::nullopt);
  // The values follow the declaration order of StartArgs, so a field added or moved there has to
  // be moved here too. All values differ, which makes two swapped options show up.
  const StartArgs want{"c.toml", 1,    "h",    "d",   "json", "self", "hot",          "*",
                       "cert",   "key", 3600,  4096,  "a,b",  "http://m:6830", "tok", "http://me:6830",
                       "https://files.example"};
  const auto got = command<StartArgs>(parse({"start", "--config", "c.toml", "--port", "1", "--host", "h",
                                             "--database", "d", "--log-format", "json", "--auth", "self",
                                             "--hot-dir", "hot", "--cors-origins", "*", "--tls-cert", "cert",
                                             "--tls-key", "key", "--jwt-expiry", "3600", "--chunk-size", "4096",
                                             "--peers", "a,b", "--join", "http://m:6830", "--join-token", "tok",
                                             "--advertise-url", "http://me:6830", "--public-url",
                                             "https://files.example"}));
  EXPECT_EQ(got, want);
}

// Covers the value attached to the short flag, after an equals sign and as the next argument. A
// leading plus and leading zeros are allowed: +8080 and 0008080 both give 8080. In -p=8080 the
// equals sign is a separator and not part of the value.
TEST(StartArgsParse, ThePortValueFormsAllAgree) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"-p8080"},
                                                                {"-p", "8080"},
                                                                {"-p=8080"},
                                                                {"--port=8080"},
                                                                {"--port", "8080"},
                                                                {"--port", "+8080"},
                                                                {"--port", "0008080"}}) {
    EXPECT_EQ(command<StartArgs>(parse_vec({"start"}, args)).port, std::optional<std::uint16_t>(8080)) << args[0];
  }
}

// An empty value, either after the equals sign or as an argument of its own, yields a present but
// empty text. Code that tests only for presence will therefore see it as given.
TEST(StartArgsParse, EmptyTextsAreValuesNotAbsence) {
  const auto got = command<StartArgs>(parse({"start", "--host=", "--auth", "", "-D", ""}));
  EXPECT_EQ(got.host, std::optional<std::string>(""));
  EXPECT_EQ(got.auth, std::optional<std::string>(""));
  EXPECT_EQ(got.database, std::optional<std::string>(""));
  EXPECT_FALSE(got.port);
}

// One row for an integer option of start. The value is held in 64 bits so that the port, the chunk
// size and the token lifetime can share a table.
struct IntegerCase {
  std::vector<std::string> args;
  std::optional<std::uint64_t> value;  // nullopt: refused with status 2
  std::string error;                   // the description after "error: ", when refused
};

// The port names its range even for a number of 23 digits, while a 64-bit option reports a number
// that is too large: 18446744073709551615 is the greatest accepted, and one more is refused. A
// minus sign depends on the spelling. "--port=-1" reaches the integer check and fails on the
// digit, but "-1" as a separate argument looks like a flag, so the option before it counts as
// having no value.
TEST(StartArgsParse, IntegerValues) {
  const std::vector<IntegerCase> cases = {
      {{"--port", "65535"}, 65535, ""},
      {{"--port", "0"}, 0, ""},
      {{"--port", "65536"}, std::nullopt, "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"--port", "99999999999999999999999"},
       std::nullopt,
       "invalid value '99999999999999999999999' for '--port <PORT>': 99999999999999999999999 is not in 0..=65535"},
      {{"--port", "80x"}, std::nullopt, "invalid value '80x' for '--port <PORT>': invalid digit found in string"},
      {{"--port="}, std::nullopt, "invalid value '' for '--port <PORT>': cannot parse integer from empty string"},
      {{"--port", "+"}, std::nullopt, "invalid value '+' for '--port <PORT>': invalid digit found in string"},
      {{"--port=-1"}, std::nullopt, "invalid value '-1' for '--port <PORT>': invalid digit found in string"},
      {{"--chunk-size", "0"}, 0, ""},
      {{"--chunk-size", "+4096"}, 4096, ""},
      {{"--chunk-size", "18446744073709551615"}, 18446744073709551615ull, ""},
      {{"--chunk-size", "18446744073709551616"},
       std::nullopt,
       "invalid value '18446744073709551616' for '--chunk-size <CHUNK_SIZE>': number too large to fit in target "
       "type"},
      {{"--chunk-size", "4k"},
       std::nullopt,
       "invalid value '4k' for '--chunk-size <CHUNK_SIZE>': invalid digit found in string"},
      {{"--chunk-size", "-1"}, std::nullopt, "a value is required for '--chunk-size <CHUNK_SIZE>' but none was supplied"},
      {{"--jwt-expiry", "0"}, 0, ""},
      {{"--jwt-expiry", "++1"},
       std::nullopt,
       "invalid value '++1' for '--jwt-expiry <JWT_EXPIRY>': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parse_vec({"start"}, c.args);
    // Label for failure output; a row written as --port=... has no second argument to add.
    const std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    if (c.value) {
      const auto got = command<StartArgs>(r);
      // Each row sets one option, so the first field present is the one under test. The conditions
      // ask for presence and not for a nonzero number, which is why a port of 0 is still picked
      // up.
      const std::optional<std::uint64_t> v =
          got.port ? std::optional<std::uint64_t>(*got.port) : got.chunk_size ? got.chunk_size : got.jwt_expiry;
      EXPECT_EQ(v, c.value) << what;
    } else {
      const ParseExit e = exit_of(r);
      EXPECT_EQ(e.status, 2) << what;
      // Rows hold only the description, because the prefix, the usage line and the hint are the
      // same for all of them.
      EXPECT_EQ(e.err, "error: " + c.error + "\n\nUsage: zarndb start [OPTIONS]" + kHint) << what;
    }
  }
}

// Repeating is an error even when both values are equal, as with the two join tokens, and when the
// short and long spellings are mixed. The message names the long form with its value name,
// whichever spelling was typed.
TEST(StartArgsParse, ARepeatedOptionIsRefusedNotOverridden) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--host", "a", "--host", "b"}, "--host <HOST>"},
      {{"-p", "1", "--port", "2"}, "--port <PORT>"},
      {{"--port=1", "-p2"}, "--port <PORT>"},
      {{"--join-token", "a", "--join-token=a"}, "--join-token <JOIN_TOKEN>"},
  };
  for (const auto& [args, shown] : cases) {
    const ParseExit e = exit_of(parse_vec({"start"}, args));
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err,
              "error: the argument '" + shown + "' cannot be used multiple times\n\nUsage: zarndb start [OPTIONS]" +
                  kHint);
  }
}

// Rows carry their own usage line because it varies. Errors found before a subcommand is known
// show the top-level usage, and so does invalid UTF-8, even though start was given. A value
// attached to an unknown option is left out of the message: --bogus=1 is reported as --bogus. The
// name of another command after start counts as a stray argument.
TEST(StartArgsParse, UsageErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"start", "--bogus"}, "error: unexpected argument '--bogus' found\n\nUsage: zarndb start [OPTIONS]"},
      {{"start", "--bogus=1"}, "error: unexpected argument '--bogus' found\n\nUsage: zarndb start [OPTIONS]"},
      {{"start", "-x"}, "error: unexpected argument '-x' found\n\nUsage: zarndb start [OPTIONS]"},
      {{"start", "stray"}, "error: unexpected argument 'stray' found\n\nUsage: zarndb start [OPTIONS]"},
      {{"start", "gc"}, "error: unexpected argument 'gc' found\n\nUsage: zarndb start [OPTIONS]"},
      {{"start", "--host"},
       "error: a value is required for '--host <HOST>' but none was supplied\n\nUsage: zarndb start [OPTIONS]"},
      {{"start", "--host", "--port", "1"},
       "error: a value is required for '--host <HOST>' but none was supplied\n\nUsage: zarndb start [OPTIONS]"},
      {{"--port", "8080"}, "error: unexpected argument '--port' found\n\nUsage: zarndb <COMMAND>"},
      {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n\nUsage: zarndb <COMMAND>"},
      {{"start", std::string("--host=\xff\xfe")}, "error: invalid UTF-8 was detected\n\nUsage: zarndb <COMMAND>"},
  };
  for (const auto& [args, head] : cases) {
    const ParseExit e = exit_of(parse_vec(args, {}));
    EXPECT_EQ(e.status, 2) << args.back();
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, head + kHint);
  }
}

// The parser passes these texts on without checking them, so whoever reads the fields has to deal
// with unknown formats and schemes.
TEST(StartArgsParse, AnyTextIsAcceptedForLogFormatAndAuth) {
  const auto got = command<StartArgs>(parse({"start", "--log-format", "xml", "--auth", "whatever://x"}));
  EXPECT_EQ(got.log_format, std::optional<std::string>("xml"));
  EXPECT_EQ(got.auth, std::optional<std::string>("whatever://x"));
}

// Nothing is split or trimmed here; the space after the second comma is still in the text, and
// splitting is left to the reader of the field.
TEST(StartArgsParse, ListOptionsStayOneText) {
  const auto got =
      command<StartArgs>(parse({"start", "--cors-origins", "*", "--peers", "http://a,http://b, http://c"}));
  EXPECT_EQ(got.cors_origins, std::optional<std::string>("*"));
  EXPECT_EQ(got.peers, std::optional<std::string>("http://a,http://b, http://c"));
}

// --- secrets from the environment ---

TEST(SecretsFromEnvironment, JoinTokenComesFromTheEnvironmentWhenTheOptionIsAbsent) {
  // Serves both checks: the first takes the token from the variable, the second shows that an
  // option on the command line overrides it.
  EnvGuard env("ZARNDB_JOIN_TOKEN", "zk_from_env");
  EXPECT_EQ(command<StartArgs>(parse({"start"})).join_token, std::optional<std::string>("zk_from_env"));
  EXPECT_EQ(command<StartArgs>(parse({"start", "--join-token", "zk_opt"})).join_token,
            std::optional<std::string>("zk_opt"));
}

// Differs from an empty option, which counts as given. An exported but blank variable therefore
// leaves the join token absent, and stress still fails for want of its required key.
TEST(SecretsFromEnvironment, AnEmptyVariableCountsAsUnset) {
  EnvGuard env("ZARNDB_JOIN_TOKEN", "");
  EXPECT_FALSE(command<StartArgs>(parse({"start"})).join_token);
  EnvGuard key("ZARNDB_API_KEY", "");
  EXPECT_EQ(exit_of(parse({"stress"})).status, 2);
}

// The required check has to look at the environment before it complains, or stress without -a
// would end with status 2.
TEST(SecretsFromEnvironment, ApiKeyFromTheEnvironmentSatisfiesTheRequiredOption) {
  EnvGuard env("ZARNDB_API_KEY", "zk_stress");
  EXPECT_EQ(command<StressArgs>(parse({"stress"})).api_key, "zk_stress");
  EXPECT_EQ(command<StressArgs>(parse({"stress", "-a", "zk_opt"})).api_key, "zk_opt");
}

TEST(SecretsFromEnvironment, RootKeyFillsExportAndImport) {
  {
    // The inner block ends this guard before the next one takes over the same variable, so the two
    // do not overlap.
    EnvGuard env("ZARNDB_ROOT_KEY", std::nullopt);
    EXPECT_FALSE(command<ExportArgs>(parse({"export", "-o", "out.zarndb"})).root_key);
  }
  EnvGuard env("ZARNDB_ROOT_KEY", "zk_root");
  EXPECT_EQ(command<ExportArgs>(parse({"export", "-o", "out.zarndb"})).root_key,
            std::optional<std::string>("zk_root"));
  // Export and import read the same variable, and here too the option wins over it.
  EXPECT_EQ(command<ImportArgs>(parse({"import", "-f", "in.zarndb"})).root_key,
            std::optional<std::string>("zk_root"));
  EXPECT_EQ(command<ImportArgs>(parse({"import", "-f", "in.zarndb", "--root-key", "zk_opt"})).root_key,
            std::optional<std::string>("zk_opt"));
}

// --- maintenance and load commands ---

TEST(MaintenanceArgsParse, DefaultsAndFlags) {
  // Expected values are listed in field order, starting with the database path. Commands that do
  // not require --database fall back to data.zarndb.
  EXPECT_EQ(command<GcArgs>(parse({"gc"})), (GcArgs{"data.zarndb", false}));
  EXPECT_EQ(command<GcArgs>(parse({"gc", "--dry-run"})), (GcArgs{"data.zarndb", true}));
  EXPECT_EQ(command<VerifyArgs>(parse({"verify", "-D", "x.db"})), (VerifyArgs{"x.db", false, false}));
  // Only the last flag may be set: the in-place option must not switch on the other repair flag
  // along with it.
  EXPECT_EQ(command<VerifyArgs>(parse({"verify", "--force-fix-in-place"})), (VerifyArgs{"data.zarndb", false, true}));
  EXPECT_EQ(command<EmergencyResetArgs>(parse({"emergency-reset", "-D", "a", "--force"})),
            (EmergencyResetArgs{"a", true}));
  EXPECT_EQ(command<PromoteArgs>(parse({"promote", "--hash", "abc"})), (PromoteArgs{"data.zarndb", "abc"}));
  // "--to=" gives an empty text, whereas leaving the option out gives no value at all, as the next
  // check shows.
  EXPECT_EQ(command<DiffArgs>(parse({"diff", "-o", "p.zarndb", "--from", "v1", "--to="})),
            (DiffArgs{"data.zarndb", "p.zarndb", "v1", ""}));
  EXPECT_EQ(command<DiffArgs>(parse({"diff", "-o", "p.zarndb", "--from", "v1"})).to, std::nullopt);
  // The parser does not expand a tilde. The path arrives as typed, unless a shell has replaced it
  // beforehand.
  EXPECT_EQ(command<GcArgs>(parse({"gc", "-D", "~/db.zarndb"})).database, "~/db.zarndb");
}

// The same letter is bound per command: -f is the input file of import but the file size of
// stress, and -o is the output of export but the operation of stress. -p and -c, the port and
// config file of start, are path prefix and concurrency in stress.
TEST(MaintenanceArgsParse, ShortFlagsMeanDifferentThingsPerCommand) {
  // Cleared because the expected structs below have no root key, and a value in the environment
  // would fill it in.
  EnvGuard env("ZARNDB_ROOT_KEY", std::nullopt);
  EXPECT_EQ(command<ImportArgs>(parse({"import", "-f", "in.zarndb", "--force", "--promote"})),
            (ImportArgs{"data.zarndb", "in.zarndb", true, true, std::nullopt}));
  EXPECT_EQ(command<ExportArgs>(parse({"export", "-o", "out", "-s", "snap", "--hash", "h"})),
            (ExportArgs{"data.zarndb", "out", "snap", "h", std::nullopt}));
  EnvGuard key("ZARNDB_API_KEY", std::nullopt);
  StressArgs want;
  // An empty key given as an option satisfies the requirement, although an empty variable would
  // not.
  want.api_key = "";
  want.operation = "read";
  want.file_size = "1mb";
  want.path_prefix = "/p";
  // Zero workers and a duration of 0s pass the parser; it checks that the number is well formed
  // and leaves the duration as text.
  want.concurrency = 0;
  want.duration = "0s";
  want.target = "http://127.0.0.1:1";
  EXPECT_EQ(command<StressArgs>(parse({"stress", "--api-key=", "-o", "read", "-f", "1mb", "-p", "/p", "-c", "0",
                                       "-d", "0s", "-t", "http://127.0.0.1:1"})),
            want);
}

// Only the required key is given, so all the other values come from the defaults. The target has
// to agree with the one printed on the help page.
TEST(MaintenanceArgsParse, StressDefaults) {
  const auto got = command<StressArgs>(parse({"stress", "-a", "k"}));
  EXPECT_EQ(got.target, "http://localhost:6830");
  EXPECT_EQ(got.concurrency, 10u);
  EXPECT_EQ(got.duration, "10s");
  EXPECT_EQ(got.operation, "mixed");
  EXPECT_EQ(got.file_size, "1kb");
  EXPECT_EQ(got.path_prefix, "/stress-test");
}

// The first check leaves the remaining fields at their defaults, so --http-path must not fill or
// switch on anything else.
TEST(MaintenanceArgsParse, Probe) {
  ProbeArgs want;
  want.database = "d";
  want.http_path = "/files/a";
  EXPECT_EQ(command<ProbeArgs>(parse({"probe", "-D", "d", "--http-path", "/files/a"})), want);
  // Zero is a given value and differs from leaving the option out, which is why the field is
  // optional.
  EXPECT_EQ(command<ProbeArgs>(parse({"probe", "-D", "d", "--wal-tail-bytes", "0"})).wal_tail_bytes,
            std::optional<std::uint64_t>(0));
  EXPECT_EQ(command<ProbeArgs>(parse({"probe", "-D", "d", "--wal-tail-bytes", "+64"})).wal_tail_bytes,
            std::optional<std::uint64_t>(64));
  // The flags do not exclude each other at this level: all five are accepted together, and --path
  // may be combined with a route prefix.
  const auto all = command<ProbeArgs>(parse({"probe", "-D", "d", "--read", "--chunks", "--list-files",
                                             "--growth-stats", "--wal-dump", "--path", "/x", "--diff-checkpoint",
                                             "c.tsv", "--route-prefix", "/api"}));
  EXPECT_TRUE(all.read && all.chunks && all.list_files && all.growth_stats && all.wal_dump);
  EXPECT_EQ(all.path, std::optional<std::string>("/x"));
  EXPECT_EQ(all.diff_checkpoint, std::optional<std::string>("c.tsv"));
  EXPECT_EQ(all.route_prefix, "/api");
}

TEST(MaintenanceArgsParse, UsageErrors) {
  // Without this, a key in the environment would satisfy the required option, and the bare stress
  // row would parse instead of failing.
  EnvGuard key("ZARNDB_API_KEY", std::nullopt);
  // Missing options are reported together, so diff lists both --output and --from in one message.
  // Required options stay in the usage line even when they were given, as in the probe and stress
  // rows with a bad number. -64 splits into two errors as in the start tests: a separate argument
  // means no value, an attached one means a bad digit. A switch such as --dry-run accepts no
  // value, not even "yes", and may not be repeated.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"probe"},
       "error: the following required arguments were not provided:\n  --database <DATABASE>\n\n"
       "Usage: zarndb probe [OPTIONS] --database <DATABASE>"},
      {{"emergency-reset"},
       "error: the following required arguments were not provided:\n  --database <DATABASE>\n\n"
       "Usage: zarndb emergency-reset [OPTIONS] --database <DATABASE>"},
      {{"diff"},
       "error: the following required arguments were not provided:\n  --output <OUTPUT>\n  --from <FROM>\n\n"
       "Usage: zarndb diff [OPTIONS] --output <OUTPUT> --from <FROM>"},
      {{"stress"},
       "error: the following required arguments were not provided:\n  --api-key <API_KEY>\n\n"
       "Usage: zarndb stress [OPTIONS] --api-key <API_KEY>"},
      {{"export"},
       "error: the following required arguments were not provided:\n  --output <OUTPUT>\n\n"
       "Usage: zarndb export [OPTIONS] --output <OUTPUT>"},
      {{"import"},
       "error: the following required arguments were not provided:\n  --file <FILE>\n\n"
       "Usage: zarndb import [OPTIONS] --file <FILE>"},
      {{"promote"},
       "error: the following required arguments were not provided:\n  --hash <HASH>\n\n"
       "Usage: zarndb promote [OPTIONS] --hash <HASH>"},
      {{"probe", "-D", "d", "--wal-tail-bytes", "-64"},
       "error: a value is required for '--wal-tail-bytes <WAL_TAIL_BYTES>' but none was supplied\n\n"
       "Usage: zarndb probe [OPTIONS] --database <DATABASE>"},
      {{"probe", "-D", "d", "--wal-tail-bytes=-64"},
       "error: invalid value '-64' for '--wal-tail-bytes <WAL_TAIL_BYTES>': invalid digit found in string\n\n"
       "Usage: zarndb probe [OPTIONS] --database <DATABASE>"},
      {{"stress", "-a", "k", "-c", "ten"},
       "error: invalid value 'ten' for '--concurrency <CONCURRENCY>': invalid digit found in string\n\n"
       "Usage: zarndb stress [OPTIONS] --api-key <API_KEY>"},
      {{"gc", "--dry-run=yes"},
       "error: unexpected value 'yes' for '--dry-run' found; no more were expected\n\nUsage: zarndb gc [OPTIONS]"},
      {{"gc", "--dry-run", "--dry-run"},
       "error: the argument '--dry-run' cannot be used multiple times\n\nUsage: zarndb gc [OPTIONS]"},
      {{"gc", "-D"},
       "error: a value is required for '--database <DATABASE>' but none was supplied\n\nUsage: zarndb gc [OPTIONS]"},
      {{"gc", "--snapshot", "x"}, "error: unexpected argument '--snapshot' found\n\nUsage: zarndb gc [OPTIONS]"},
  };
  for (const auto& [args, head] : cases) {
    const ParseExit e = exit_of(parse_vec(args, {}));
    EXPECT_EQ(e.status, 2) << args[0];
    EXPECT_EQ(e.err, head + kHint);
  }
}

}  // namespace
}  // namespace zarndb::cli

namespace zarndb::cli {
namespace {

// A bracketed value is the user's text, not a list: "[::1]" must reach the
// start command as written (it is then refused as no loopback literal).
TEST(StartArgsParse, BracketedValuesAreTakenAsWritten) {
  // The helpers are still in reach because reopening the unnamed namespace within one source file
  // continues the same one.
  EXPECT_EQ(command<StartArgs>(parse_vec({"start"}, {"--host", "[::1]"})).host, std::optional<std::string>("[::1]"));
  // Comma and brackets together are the form most easily taken for a list; the path must come
  // through as a single text.
  EXPECT_EQ(command<StartArgs>(parse_vec({"start"}, {"--database", "[a,b].zarndb"})).database,
            std::optional<std::string>("[a,b].zarndb"));
}

}  // namespace
}  // namespace zarndb::cli
