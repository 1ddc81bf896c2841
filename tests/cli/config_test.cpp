/*
 * Checks how start-up settings are built, in three stages that feed each other. TOML text becomes
 * a record whose fields may be unset, that record is merged with the command-line options over the
 * defaults, and start_settings() runs both and refuses values that are not supported. Most checks
 * are tables of cases in which small functions edit a fresh value, and the whole result is
 * compared, so a field that changes unexpectedly fails the case too. Tests that need real files
 * use a fixture with a temporary directory, while the parsing and merging tables work on values in
 * memory.
 */
#include "zarndb-cli/lib/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/cli/env_guard.h"

namespace zarndb::cli {
namespace {

namespace fs = std::filesystem;

// Gives each test a new directory of its own, so the fixed file names used below cannot collide
// between tests or between parallel runs.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the trailing XXXXXX in place, so it needs a writable string, and `dir_`
    // may be set from it only after the call has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "zarndb-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes exactly as given, which the invalid UTF-8 test relies on. The
  // stream is a temporary that is closed at the end of its statement, so the content is on file
  // before the path is returned. Writing the same name again replaces the content.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

// Turns success into a text that no golden message equals, so a file that loads by mistake fails
// the comparison with a readable value instead of an access to a missing error.
std::string load_error(const std::string& path) {
  auto r = load_config_file(path);
  if (r) return "(loaded)";
  return r.error();
}

// --- the loader's golden messages ---

TEST_F(ConfigFile, MissingFile) {
  const std::string path = (dir_ / "nope.toml").string();
  EXPECT_EQ(load_error(path), "Config file not found: " + path);
  // An empty path takes the same route as a missing file, and the message just ends after the
  // colon.
  EXPECT_EQ(load_error(""), "Config file not found: ");
}

TEST_F(ConfigFile, DirectoryInsteadOfFile) {
  // A directory exists, so it must get past the "not found" check and fail on reading. The number
  // 21 is EISDIR on Linux.
  const std::string path = dir_.string();
  EXPECT_EQ(load_error(path), "Failed to read config file '" + path + "': Is a directory (os error 21)");
}

TEST_F(ConfigFile, BytesThatAreNotUtf8) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The message says "read" and not "parse", and it
  // carries no line or column, unlike the TOML errors below.
  const std::string path = write("bad.toml", "[server]\nhost = \"\xff\xfe\"\n");
  EXPECT_EQ(load_error(path), "Failed to read config file '" + path + "': stream did not contain valid UTF-8");
}

TEST_F(ConfigFile, PortOutOfRange) {
  const std::string path = write("port.toml", "# ports\n[server]\nport = 65536\n");
  EXPECT_EQ(load_error(path), "Failed to parse config file '" + path +
                                  "': TOML parse error at line 3, column 8\n"
                                  "  |\n"
                                  "3 | port = 65536\n"
                                  "  |        ^^^^^\n"
                                  "invalid value: integer `65536`, expected u16\n");
}

TEST_F(ConfigFile, DuplicateTable) {
  const std::string path = write("dup.toml", "[server]\nport = 1\n\n[server]\nhost = \"x\"\n");
  EXPECT_EQ(load_error(path), "Failed to parse config file '" + path +
                                  "': TOML parse error at line 4, column 1\n"
                                  "  |\n"
                                  "4 | [server]\n"
                                  "  | ^^^^^^^^\n"
                                  "duplicate key `server` in document root\n");
}

TEST_F(ConfigFile, DuplicateKeyInATable) {
  // For a repeated key only the key is underlined, not its value, and the message names the table
  // that holds it. The value 2 would be valid, so the repetition alone is the fault.
  const std::string path = write("dupkey.toml", "[server]\nport = 1\nport = 2\n");
  EXPECT_EQ(load_error(path), "Failed to parse config file '" + path +
                                  "': TOML parse error at line 3, column 1\n"
                                  "  |\n"
                                  "3 | port = 2\n"
                                  "  | ^^^^\n"
                                  "duplicate key `port` in table `server`\n");
}

TEST_F(ConfigFile, TheExampleFileReadsEveryKeyAndSkipsTheUnknownOne) {
  // `compress` is the key the record does not know. It must neither fail the load nor change the
  // result.
  const std::string path = write("example.toml",
                                 "# an example\n"
                                 "[server]\n"
                                 "port = 8443\n"
                                 "host = \"127.0.0.1\"\n"
                                 "log_format = \"json\"\n"
                                 "[server.cors]\n"
                                 "origins = [\"*\"]\n"
                                 "[auth]\n"
                                 "mode = \"self\"\n"
                                 "jwt_expiry_seconds = 86400\n"
                                 "[storage]\n"
                                 "database = \"data.zarndb\"\n"
                                 "chunk_size = 1048576\n"
                                 "compress = true\n");
  auto r = load_config_file(path);
  ASSERT_TRUE(r) << r.error();
  // Fields that the file does not mention, such as `public_url` and `hot_dir`, stay unset here, so
  // the comparison also proves that the loader fills in no defaults. Those are added later by the
  // merge.
  ZarnConfig want;
  want.server.port = 8443;
  want.server.host = "127.0.0.1";
  want.server.log_format = "json";
  want.server.cors = CorsConfig{std::vector<std::string>{"*"}};
  want.auth.mode = "self";
  want.auth.jwt_expiry_seconds = 86400;
  want.storage.database = "data.zarndb";
  want.storage.chunk_size = 1048576;
  EXPECT_EQ(*r, want);
}

// --- reading the document into the record ---

struct ReadCase {
  const char* name;
  std::string text;
  // A null function marks a text that must be refused. A text that is accepted but sets nothing
  // needs an empty function instead.
  std::function<void(ZarnConfig&)> want;  // applied to an all-unset record
  // When a refused case leaves this empty, the test checks instead that the message does not
  // mention the bad value 70000.
  std::string reason;                     // non-empty: refused, ending with this line
};

TEST(ConfigRead, Cases) {
  // Unknown keys and tables are skipped whatever they hold, but a known key with the wrong type is
  // refused. An array may stand for a table and is then read by position: `tls` takes its first
  // two elements and ignores a third, while one element is too few. A date-time in place of a
  // table counts as an empty table.
  const std::vector<ReadCase> cases = {
      {"empty file", "", [](ZarnConfig&) {}, ""},
      {"only comments", "# nothing\n   # at all\n", [](ZarnConfig&) {}, ""},
      {"port at the top level is not a field", "port = 8080\n", [](ZarnConfig&) {}, ""},
      {"names compare case-sensitively", "[server]\nPort = 1\nlog-format = \"json\"\n", [](ZarnConfig&) {}, ""},
      {"unknown tables of any content", "[metrics]\nx = [1, \"a\", {b = 2}]\n[server.extra]\ny = 1979-05-27\n",
       [](ZarnConfig& c) { c.server = ServerConfig{}; }, ""},
      {"dotted keys at the top", "server.port = 8080\nserver.tls.cert = \"c.pem\"\n",
       [](ZarnConfig& c) {
         c.server.port = 8080;
         // The dotted key creates the `tls` table on its way, so the table is present with only
         // its certificate set.
         c.server.tls = TlsConfig{"c.pem", std::nullopt};
       },
       ""},
      {"inline tables", "server = { host = \"h\", cors = { origins = [] } }\n",
       [](ZarnConfig& c) {
         c.server.host = "h";
         // An empty list is present, which differs from a `cors` table without `origins`. The
         // merge depends on that: the first gives an empty string, the second leaves the setting
         // unset.
         c.server.cors = CorsConfig{std::vector<std::string>{}};
       },
       ""},
      {"string forms", "[storage]\ndatabase = 'C:\\db'\nhot_dir = \"\"\"\nhot\"\"\"\n[auth]\nmode = '''file:///x'''\n",
       [](ZarnConfig& c) {
         // Single quotes keep the backslash as it is. In the triple-quoted value after it, TOML
         // drops the line break right behind the opening quotes, so the result is "hot" and not
         // "\nhot".
         c.storage.database = "C:\\db";
         c.storage.hot_dir = "hot";
         c.auth.mode = "file:///x";
       },
       ""},
      {"texts are kept as written", "[server]\nhost = \" ~/x \"\n", [](ZarnConfig& c) { c.server.host = " ~/x "; },
       ""},
      {"public url", "[server]\npublic_url = \"https://files.example.com\"\n",
       [](ZarnConfig& c) { c.server.public_url = "https://files.example.com"; }, ""},
      {"tls with only cert", "[server.tls]\ncert = \"c\"\n",
       [](ZarnConfig& c) { c.server.tls = TlsConfig{"c", std::nullopt}; }, ""},
      {"empty tls table", "[server.tls]\n", [](ZarnConfig& c) { c.server.tls = TlsConfig{}; }, ""},
      {"tls as an array reads positionally", "[server]\ntls = [\"c\", \"k\", \"ignored\"]\n",
       [](ZarnConfig& c) { c.server.tls = TlsConfig{"c", "k"}; }, ""},
      {"a date-time where a table belongs is an empty table", "server = 1979-05-27T07:32:00Z\n",
       [](ZarnConfig&) {}, ""},
      {"largest integers", "[auth]\njwt_expiry_seconds = 9223372036854775807\n[server]\nport = 0\n",
       [](ZarnConfig& c) {
         // This is 2^63 - 1, the largest integer that TOML has to support. The field is described
         // as u64 in the errors, but -1 is still refused for it. The port of 0 tests the lower end
         // of its range.
         c.auth.jwt_expiry_seconds = 9223372036854775807ull;
         c.server.port = 0;
       },
       ""},
      {"port -1", "[server]\nport = -1\n", nullptr, "invalid value: integer `-1`, expected u16"},
      {"port as float", "[server]\nport = 8080.0\n", nullptr, "invalid type: floating point `8080.0`, expected u16"},
      {"port as string", "[server]\nport = \"8080\"\n", nullptr, "invalid type: string \"8080\", expected u16"},
      {"negative lifetime", "[auth]\njwt_expiry_seconds = -1\n", nullptr, "invalid value: integer `-1`, expected u64"},
      {"fractional chunk size", "[storage]\nchunk_size = 1.5\n", nullptr,
       "invalid type: floating point `1.5`, expected u64"},
      {"origins as one string", "[server.cors]\norigins = \"*\"\n", nullptr,
       "invalid type: string \"*\", expected a sequence"},
      {"origins with a number", "[server.cors]\norigins = [\"a\", 1]\n", nullptr,
       "invalid type: integer `1`, expected a string"},
      {"host as boolean", "[server]\nhost = true\n", nullptr, "invalid type: boolean `true`, expected a string"},
      {"tls array too short", "[server]\ntls = [\"c\"]\n", nullptr,
       "invalid length 1, expected struct TlsConfig with 2 elements"},
      {"cors as an empty array", "[server]\ncors = []\n", nullptr,
       "invalid length 0, expected struct CorsConfig with 1 element"},
      {"server as a number", "server = 5\n", nullptr, "invalid type: integer `5`, expected struct ServerConfig"},
      {"storage as a string", "storage = \"x\"\n", nullptr,
       "invalid type: string \"x\", expected struct StorageConfig"},
      {"duplicate key in an inline table", "server = { port = 1, port = 2 }\n", nullptr,
       "duplicate key `port` in table `server`"},
      {"duplicate nested table", "[server.tls]\ncert = \"a\"\n[server.tls]\n", nullptr,
       "duplicate key `tls` in table `server`"},
      {"duplicate dotted key", "[server]\ntls.cert = \"a\"\ntls.cert = \"b\"\n", nullptr,
       "duplicate key `cert` in table `server.tls`"},
      {"a syntax fault comes before a bad value", "[server]\nport = 70000\nhost = \n", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_config_text(c.text);
    // The two kinds of case part here: accepted texts are compared as whole records, refused ones
    // by the start and the end of their message.
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      ZarnConfig want;
      c.want(want);
      EXPECT_EQ(*r, want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // parse_config_text() knows no file name, so its errors start directly with the position.
      // The loader puts "Failed to parse config file" and the path in front.
      EXPECT_TRUE(r.error().starts_with("TOML parse error at line ")) << c.name << ": " << r.error();
      // The line break before the reason makes sure that it is the entire last line and not just
      // the tail of a longer one. In the case without a reason, 70000 is a bad port on an earlier
      // line than the syntax fault, so its absence shows that the syntax of the whole text is
      // checked before values are judged.
      if (!c.reason.empty()) EXPECT_TRUE(r.error().ends_with("\n" + c.reason + "\n")) << c.name << ": " << r.error();
      else EXPECT_EQ(r.error().find("70000"), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(ConfigRead, TheFirstFaultInDocumentOrderIsReported) {
  // storage comes first in the document although the record declares server first.
  auto r = parse_config_text("[storage]\nchunk_size = -1\n[server]\nport = 70000\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TOML parse error at line 2, column 14\n")) << r.error();
  // A nested table is read completely before the next key of its parent.
  r = parse_config_text("[server]\nport = 1\n[storage]\nchunk_size = -1\n[server.tls]\ncert = 5\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TOML parse error at line 6, column 8\n")) << r.error();
}

TEST(ConfigRead, CaretsCountCharactersAndStayOnTheLine) {
  auto r = parse_config_text("[server]\nhost = \"\xc3\xa9\xc3\xa9\" ; port = 1\n");
  // Counted in characters, the closing quote is column 11 and the semicolon column 13. Counted in
  // bytes, the semicolon would be at 15 and the caret would stand two places too far right.
  ASSERT_FALSE(r);
  // "é" is two bytes but one column.
  EXPECT_TRUE(r.error().starts_with("TOML parse error at line 2, column 13\n  |\n2 | host = \"\xc3\xa9\xc3\xa9\" ; port = 1\n"
                                    "  |             ^\n"))
      << r.error();
  r = parse_config_text("[server]\ntls = [\n  \"c\"\n]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "TOML parse error at line 2, column 7\n  |\n2 | tls = [\n  |       ^\n"
            "invalid length 1, expected struct TlsConfig with 2 elements\n");
}

// --- merge: option > file > default ---

struct MergeCase {
  const char* name;
  // Edits options that all start unset, just as `file` edits an unset record, so each case states
  // only what the user supplied.
  std::function<void(StartArgs&)> args;
  std::function<void(ZarnConfig&)> file;
  std::function<void(StartSettings&)> want;  // applied to the defaults
};

TEST(StartSettingsMerge, OptionThenFileThenDefaultForEveryField) {
  const auto none_a = [](StartArgs&) {};
  const auto none_f = [](ZarnConfig&) {};
  // What counts is whether an option is present, not whether its value is zero or empty. A port of
  // 0, an empty host and a lifetime of 0 therefore all win over the file. CORS origins from the
  // file are joined with commas, while the option's text is passed on as it is, spaces included.
  const std::vector<MergeCase> cases = {
      {"defaults", none_a, none_f, [](StartSettings&) {}},
      // port
      {"port from file", none_a, [](ZarnConfig& f) { f.server.port = 9000; }, [](StartSettings& s) { s.port = 9000; }},
      {"port option 0 wins", [](StartArgs& a) { a.port = 0; }, [](ZarnConfig& f) { f.server.port = 9000; },
       [](StartSettings& s) { s.port = 0; }},
      // host
      {"host from file", none_a, [](ZarnConfig& f) { f.server.host = "127.0.0.1"; },
       [](StartSettings& s) { s.host = "127.0.0.1"; }},
      {"empty host option wins", [](StartArgs& a) { a.host = ""; }, [](ZarnConfig& f) { f.server.host = "::1"; },
       [](StartSettings& s) { s.host = ""; }},
      // database
      {"database from file", none_a, [](ZarnConfig& f) { f.storage.database = "f.zarndb"; },
       [](StartSettings& s) { s.database = "f.zarndb"; }},
      {"database option wins", [](StartArgs& a) { a.database = "o.zarndb"; },
       [](ZarnConfig& f) { f.storage.database = "f.zarndb"; }, [](StartSettings& s) { s.database = "o.zarndb"; }},
      // log_format
      {"log format from file", none_a, [](ZarnConfig& f) { f.server.log_format = "json"; },
       [](StartSettings& s) { s.log_format = "json"; }},
      {"log format option wins", [](StartArgs& a) { a.log_format = "compact"; },
       [](ZarnConfig& f) { f.server.log_format = "json"; }, [](StartSettings& s) { s.log_format = "compact"; }},
      // auth
      {"auth from file", none_a, [](ZarnConfig& f) { f.auth.mode = "disabled"; },
       [](StartSettings& s) { s.auth = "disabled"; }},
      {"auth option wins", [](StartArgs& a) { a.auth = "self"; }, [](ZarnConfig& f) { f.auth.mode = "disabled"; },
       [](StartSettings& s) { s.auth = "self"; }},
      // hot_dir (merged like the others; start_settings refuses it)
      {"hot dir from file", none_a, [](ZarnConfig& f) { f.storage.hot_dir = "/f"; },
       [](StartSettings& s) { s.hot_dir = "/f"; }},
      {"hot dir option wins", [](StartArgs& a) { a.hot_dir = "/o"; }, [](ZarnConfig& f) { f.storage.hot_dir = "/f"; },
       [](StartSettings& s) { s.hot_dir = "/o"; }},
      // cors_origins
      {"cors list joined without spaces", none_a,
       [](ZarnConfig& f) { f.server.cors = CorsConfig{std::vector<std::string>{"https://a", "https://b"}}; },
       [](StartSettings& s) { s.cors_origins = "https://a,https://b"; }},
      {"cors star", none_a, [](ZarnConfig& f) { f.server.cors = CorsConfig{std::vector<std::string>{"*"}}; },
       [](StartSettings& s) { s.cors_origins = "*"; }},
      {"empty cors list is present and empty", none_a,
       [](ZarnConfig& f) { f.server.cors = CorsConfig{std::vector<std::string>{}}; },
       [](StartSettings& s) { s.cors_origins = ""; }},
      {"cors table without origins", none_a, [](ZarnConfig& f) { f.server.cors = CorsConfig{}; },
       [](StartSettings&) {}},
      {"cors option wins unsplit", [](StartArgs& a) { a.cors_origins = "https://x, https://y"; },
       [](ZarnConfig& f) { f.server.cors = CorsConfig{std::vector<std::string>{"*"}}; },
       [](StartSettings& s) { s.cors_origins = "https://x, https://y"; }},
      // public_url
      {"public url from file", none_a, [](ZarnConfig& f) { f.server.public_url = "https://f"; },
       [](StartSettings& s) { s.public_url = "https://f"; }},
      {"public url option wins", [](StartArgs& a) { a.public_url = "https://o"; },
       [](ZarnConfig& f) { f.server.public_url = "https://f"; }, [](StartSettings& s) { s.public_url = "https://o"; }},
      // tls, one by one
      {"tls from file", none_a, [](ZarnConfig& f) { f.server.tls = TlsConfig{"fc", "fk"}; },
       [](StartSettings& s) {
         s.tls_cert = "fc";
         s.tls_key = "fk";
       }},
      {"cert option with the file's key", [](StartArgs& a) { a.tls_cert = "oc"; },
       [](ZarnConfig& f) { f.server.tls = TlsConfig{std::nullopt, "fk"}; },
       [](StartSettings& s) {
         // Certificate and key are chosen separately, so a pair may come from two sources. Here
         // the file has only a key and the option only a certificate, and the result holds both.
         s.tls_cert = "oc";
         s.tls_key = "fk";
       }},
      {"key option wins over the file's key", [](StartArgs& a) { a.tls_key = "ok"; },
       [](ZarnConfig& f) { f.server.tls = TlsConfig{"fc", "fk"}; },
       [](StartSettings& s) {
         // The reverse mix: the option replaces the file's key, but the file's certificate is
         // still used.
         s.tls_cert = "fc";
         s.tls_key = "ok";
       }},
      // jwt_expiry, chunk_size
      {"lifetime from file", none_a, [](ZarnConfig& f) { f.auth.jwt_expiry_seconds = 86400; },
       [](StartSettings& s) { s.jwt_expiry = 86400; }},
      {"lifetime option wins", [](StartArgs& a) { a.jwt_expiry = 0; },
       [](ZarnConfig& f) { f.auth.jwt_expiry_seconds = 86400; }, [](StartSettings& s) { s.jwt_expiry = 0; }},
      {"chunk size from file", none_a, [](ZarnConfig& f) { f.storage.chunk_size = 1048576; },
       [](StartSettings& s) { s.chunk_size = 1048576; }},
      {"chunk size option wins", [](StartArgs& a) { a.chunk_size = 4096; },
       [](ZarnConfig& f) { f.storage.chunk_size = 1048576; }, [](StartSettings& s) { s.chunk_size = 4096; }},
      // options without keys
      {"join options pass unchanged",
       [](StartArgs& a) {
         a.join = "http://m:6830/";
         a.join_token = " t ";
         a.advertise_url = "";
       },
       none_f,
       [](StartSettings& s) {
         // These three have no counterpart in the file and are not tidied at this stage: the
         // trailing slash, the blanks around the token and the empty URL all survive. The peer
         // list below is different, since it is trimmed and loses its empty items but keeps its
         // order and duplicates.
         s.join = "http://m:6830/";
         s.join_token = " t ";
         s.advertise_url = "";
       }},
      {"peers split", [](StartArgs& a) { a.peers = " http://a:6830 , ,http://b:6830,,http://a:6830,"; }, none_f,
       [](StartSettings& s) { s.peers = {"http://a:6830", "http://b:6830", "http://a:6830"}; }},
      {"empty peers", [](StartArgs& a) { a.peers = ""; }, none_f, [](StartSettings&) {}},
  };
  for (const auto& c : cases) {
    StartArgs args;
    c.args(args);
    ZarnConfig file;
    c.file(file);
    // Starts from the defaults of StartSettings, so a case names only the fields that differ from
    // them.
    StartSettings want;
    c.want(want);
    EXPECT_EQ(merge_start_settings(args, file), want) << c.name;
  }
}

TEST(StartSettingsMerge, DefaultsWithoutOptionsOrFile) {
  // The table above takes its defaults from StartSettings itself and would not notice if one of
  // them changed. This test spells the values out.
  const StartSettings s = merge_start_settings(StartArgs{}, ZarnConfig{});
  EXPECT_EQ(s.port, 6830);
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.database, "data.zarndb");
  EXPECT_EQ(s.log_format, "pretty");
  // 604800 seconds are 7 days of 86400, and 262144 bytes are 256 times 1024. start_settings()
  // accepts only these two values, so the defaults have to match them.
  EXPECT_EQ(s.jwt_expiry, 604800u);
  EXPECT_EQ(s.chunk_size, 262144u);
  EXPECT_TRUE(s.peers.empty());
  EXPECT_FALSE(s.auth || s.hot_dir || s.cors_origins || s.tls_cert || s.tls_key || s.join || s.join_token ||
               s.advertise_url);
}

TEST(StartSettingsMerge, PeerListTrimsUnicodeWhiteSpace) {
  // The blanks here include an ideographic space, a no-break space and an em space, each several
  // bytes long in UTF-8, so trimming single ASCII characters would miss them. The middle item
  // consists of blanks only and is dropped after trimming, which leaves two peers.
  EXPECT_EQ(split_peer_list("\xe3\x80\x80http://a\t,\xc2\xa0\n,http://b\xe2\x80\x83"),
            (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(split_peer_list(","), std::vector<std::string>{});
  EXPECT_EQ(split_peer_list("x"), std::vector<std::string>{"x"});
}

// --- what the front end refuses before start ---

TEST_F(ConfigFile, StartSettingsLoadsTheFileAndMerges) {
  StartArgs args;
  // The chunk size equals the fixed one, since another value would make start_settings() refuse
  // the file before the merge could be checked.
  args.config = write("c.toml", "[server]\nport = 7000\nhost = \"127.0.0.1\"\n[storage]\nchunk_size = 262144\n");
  args.host = "::1";
  auto s = start_settings(args);
  ASSERT_TRUE(s) << s.error();
  // The port exists only in the file and the host in both places, so the two checks cover a value
  // taken from the file and one overridden by an option.
  EXPECT_EQ(s->port, 7000);
  EXPECT_EQ(s->host, "::1");
}

TEST_F(ConfigFile, StartSettingsRefusals) {
  // Set up before the cases run, so that a join token in the caller's environment does not decide
  // the case that joins without one.
  test::EnvGuard env("ZARNDB_JOIN_TOKEN", std::nullopt);
  // An empty file is a valid configuration that sets nothing.
  const std::string good = write("good.toml", "");
  const std::string missing = (dir_ / "missing.toml").string();
  struct Case {
    const char* name;
    std::function<void(StartArgs&)> args;
    std::string error;  // empty: accepted
  };
  // Refusals look at the merged value, so a bad value in the file does no harm once an option
  // overrides it. The message names the place the value came from, either the option or the key in
  // the file. A chunk size of 0 is refused like any other wrong size and does not mean "use the
  // default".
  const std::vector<Case> cases = {
      {"no config, no options", [](StartArgs&) {}, ""},
      {"missing config", [&](StartArgs& a) { a.config = missing; }, "Config file not found: " + missing},
      {"the config error comes before the join check",
       [&](StartArgs& a) {
         // Two faults are present, a missing file and a join without a token. Only the file is
         // reported, because loading comes first.
         a.config = missing;
         a.join = "http://m:6830";
       },
       "Config file not found: " + missing},
      {"join without a token", [](StartArgs& a) { a.join = "http://m:6830"; },
       "--join requires --join-token (the existing cluster's root API key)."},
      {"join with a token", [](StartArgs& a) {
         a.join = "http://m:6830";
         a.join_token = "zk";
       },
       ""},
      {"a token without join", [](StartArgs& a) { a.join_token = "zk"; }, ""},
      {"hot dir option", [](StartArgs& a) { a.hot_dir = "/var/hot"; },
       "--hot-dir is not supported: the write-ahead hot tail is kept inside the database file"},
      {"hot dir in the file",
       [&](StartArgs& a) { a.config = write("hot.toml", "[storage]\nhot_dir = \"/h\"\n"); },
       "storage.hot_dir in the configuration file is not supported: the write-ahead hot tail is kept inside the "
       "database file"},
      {"another token lifetime", [](StartArgs& a) { a.jwt_expiry = 3600; },
       "--jwt-expiry 3600 is not supported: access tokens have a fixed lifetime of 604800 seconds (7 days)"},
      {"the fixed token lifetime", [](StartArgs& a) { a.jwt_expiry = 604800; }, ""},
      {"another lifetime in the file",
       [&](StartArgs& a) { a.config = write("jwt.toml", "[auth]\njwt_expiry_seconds = 86400\n"); },
       "auth.jwt_expiry_seconds = 86400 is not supported: access tokens have a fixed lifetime of 604800 seconds (7 "
       "days)"},
      {"another chunk size", [](StartArgs& a) { a.chunk_size = 0; },
       "--chunk-size 0 is not supported: files are stored in fixed chunks of 262144 bytes (256 KiB)"},
      {"the fixed chunk size", [&](StartArgs& a) {
         a.chunk_size = 262144;
         a.config = good;
       },
       ""},
      {"another chunk size in the file overridden by the option",
       [&](StartArgs& a) {
         // The file is written when the case runs and not when the table is built. Its size of
         // 4096 would be refused alone, as the next case shows, but the option replaces it with
         // the fixed size.
         a.config = write("chunk.toml", "[storage]\nchunk_size = 4096\n");
         a.chunk_size = 262144;
       },
       ""},
      {"another chunk size in the file",
       [&](StartArgs& a) { a.config = write("chunk2.toml", "[storage]\nchunk_size = 4096\n"); },
       "storage.chunk_size = 4096 is not supported: files are stored in fixed chunks of 262144 bytes (256 KiB)"},
  };
  for (const auto& c : cases) {
    StartArgs args;
    c.args(args);
    auto s = start_settings(args);
    // A refused case that is accepted by mistake compares as "(accepted)", so the failure shows
    // what happened without reading an error that is not there.
    if (c.error.empty()) EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error());
    else EXPECT_EQ(s ? std::string("(accepted)") : s.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zarndb::cli
