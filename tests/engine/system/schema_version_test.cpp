/*
 * Checks how JSON records carry a schema version in their "$v" member. Writing parses the text,
 * replaces or adds the version and emits keys in a fixed order, so equal content gives equal
 * bytes. Reading takes the version from the raw bytes first, and the typed user parser, which
 * accepts version 0 alone, runs after that. The last test covers the strict JSON parser and its
 * refusal of repeated keys.
 */
#include "zarndb-lib/engine/system/schema_version.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/system/records_fixture.h"
#include "zarndb-lib/engine/system/user.h"
#include "zarndb-lib/engine/system/versioned_json.h"

namespace zarndb::system {
namespace {

using testing::error_text;
using testing::text_of;
using testing::view_of;

// Returns an empty string once a failure has been recorded, so the comparison in the calling test
// fails too and nothing reads a missing value. The error text is streamed only when the
// expectation fails, hence error() is not touched on success.
std::string write(const std::string& json, std::uint8_t version = 0) {
  auto bytes = SchemaVersion::write(json, version);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return bytes ? text_of(*bytes) : std::string();
}

// Sorting goes by byte value, so "A" comes before "a". Objects inside arrays are sorted as well,
// but the elements of an array keep their order, as that order is data.
TEST(SchemaVersionWrite, VersionFirstAndKeysSortedAtEveryDepth) {
  EXPECT_EQ(write(R"({"b": 1, "a": {"z": [ {"y": 1, "x": 2} ], "m": null}, "A": true})"),
            R"({"$v":0,"A":true,"a":{"m":null,"z":[{"x":2,"y":1}]},"b":1})");
}

TEST(SchemaVersionWrite, NonAsciiKeysSortByUtf8Bytes) {
  // U+00E9 is C3 A9, U+00FF is C3 BF, U+4E00 is E4 B8 80, U+1F600 is F0 9F 98 80:
  // byte order puts them after every ASCII key and in this order.
  EXPECT_EQ(write("{\"\xF0\x9F\x98\x80\":4,\"\xE4\xB8\x80\":3,\"\xC3\xBF\":2,\"\xC3\xA9\":1,\"z\":0}"),
            "{\"$v\":0,\"z\":0,\"\xC3\xA9\":1,\"\xC3\xBF\":2,\"\xE4\xB8\x80\":3,\"\xF0\x9F\x98\x80\":4}");
}

// The version argument wins over one already in the text: 7 becomes 0. Feeding the output back in
// changes nothing, so rewriting an unchanged record yields identical bytes.
TEST(SchemaVersionWrite, ReplacesAStoredVersionAndIsStable) {
  EXPECT_EQ(write(R"({"$v":7,"k":"v"})", 0), R"({"$v":0,"k":"v"})");
  EXPECT_EQ(write(R"({"k":"v"})", 3), R"({"$v":3,"k":"v"})");
  const std::string once = write(R"({"b":[3,1,2],"a":"x"})");
  EXPECT_EQ(write(once), once);
}

// The version is a member of the top-level object, so an array or a string has no place for it and
// is refused, although both are valid JSON.
TEST(SchemaVersionWrite, Errors) {
  EXPECT_EQ(error_text(SchemaVersion::write("[1,2]", 0)),
            "JSON parse error: schema_version: value must serialize to a JSON object");
  EXPECT_EQ(error_text(SchemaVersion::write("\"text\"", 0)),
            "JSON parse error: schema_version: value must serialize to a JSON object");
  EXPECT_TRUE(error_text(SchemaVersion::write("{nope", 0))
                  .starts_with("JSON parse error: schema_version: cannot serialize to JSON: "));
  // A tree holding text that is not UTF-8 cannot be written back.
  vjson::Json tree = {{"name", std::string("\xFF\xFE")}};
  EXPECT_TRUE(error_text(vjson::write_versioned(tree))
                  .starts_with("JSON parse error: schema_version: re-serialization failed: "));
}

// How each stored "$v" reads, and whether a typed reader accepts the record.
TEST(SchemaVersionRead, VersionTable) {
  // A complete user record without its braces. As nothing else is wrong with it, a refusal by the
  // typed reader can come only from the version in front.
  const std::string fields =
      R"("created_at":1,"is_active":true,"updated_at":2,"user_id":"6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b","username":"u")";
  struct Case {
    std::string name;
    std::string payload;
    std::string read;   // the version read, or the error text
    std::string typed;  // "" accepted, else the typed reader's error text
  };
  // Anything that is not a non-negative integer reads as version 0 and is accepted. Integers up to
  // 255 are read as they are, and the typed reader turns down all but 0. Larger ones fail in the
  // read itself with 255 in the message; cut down to eight bits, 256 would have become 0 and
  // passed as valid.
  const std::vector<Case> cases = {
      {"absent", "{" + fields + "}", "0", ""},
      {"minus one", R"({"$v":-1,)" + fields + "}", "0", ""},
      {"fraction", R"({"$v":1.5,)" + fields + "}", "0", ""},
      {"text zero", R"({"$v":"0",)" + fields + "}", "0", ""},
      {"true", R"({"$v":true,)" + fields + "}", "0", ""},
      {"null", R"({"$v":null,)" + fields + "}", "0", ""},
      {"array", R"({"$v":[1],)" + fields + "}", "0", ""},
      {"zero", R"({"$v":0,)" + fields + "}", "0", ""},
      {"one", R"({"$v":1,)" + fields + "}", "1", "Invalid entry version: 1"},
      {"255", R"({"$v":255,)" + fields + "}", "255", "Invalid entry version: 255"},
      {"256", R"({"$v":256,)" + fields + "}", "Invalid entry version: 255", "Invalid entry version: 255"},
      {"huge", R"({"$v":99999999999,)" + fields + "}", "Invalid entry version: 255", "Invalid entry version: 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto version = SchemaVersion::read(view_of(c.payload));
    // Puts the number or the error text into one string, so a single column of the table can hold
    // either outcome.
    EXPECT_EQ(version ? std::to_string(*version) : version.error().message(), c.read);
    EXPECT_EQ(error_text(parse_stored_user(view_of(c.payload))), c.typed);
  }
}

TEST(SchemaVersionRead, NotJsonFailsBeforeTheTypedParse) {
  for (const std::string payload : {"not json", "{\"$v\":0,", "", "{\"a\":1} trailing"}) {
    SCOPED_TRACE(payload);
    const std::string read = error_text(SchemaVersion::read(view_of(payload)));
    EXPECT_TRUE(read.starts_with("JSON parse error: schema_version: payload is not valid JSON: ")) << read;
    // The same text from both calls shows that the typed reader checks the version first and hands
    // on that error, before its own "Failed to deserialize User" can arise.
    EXPECT_EQ(error_text(parse_stored_user(view_of(payload))), read);
  }
}

TEST(SchemaVersionRead, TopLevelValuesThatAreNotObjectsReadAsZero) {
  for (const std::string payload : {"[1,2]", "\"text\"", "42", "null"}) {
    SCOPED_TRACE(payload);
    auto version = SchemaVersion::read(view_of(payload));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, 0);
    // The typed parse then decides.
    EXPECT_TRUE(error_text(parse_stored_user(view_of(payload))).starts_with("JSON parse error: Failed to deserialize User: "));
  }
}

TEST(SchemaVersionRead, CheckAcceptsOnlyZero) {
  EXPECT_TRUE(check_schema_version(view_of(R"({"$v":0})")).has_value());
  EXPECT_TRUE(check_schema_version(view_of(R"({})")).has_value());
  auto refused = check_schema_version(view_of(R"({"$v":2})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(core::EngineError::Kind::InvalidEntryVersion));
  // The error carries the refused version as its code, so a caller can tell which one was found
  // without parsing the message.
  EXPECT_EQ(refused.error().code(), 2u);
}

TEST(VersionedJson, DuplicateKeysAreRefusedAtEveryDepth) {
  EXPECT_THROW(vjson::parse_strict(R"({"a":1,"a":2})"), vjson::DecodeError);
  EXPECT_THROW(vjson::parse_strict(R"({"x":{"a":1,"a":2}})"), vjson::DecodeError);
  EXPECT_THROW(vjson::parse_strict(R"([{"a":1},{"b":1,"b":1}])"), vjson::DecodeError);
  // The same key in sibling objects is fine.
  EXPECT_NO_THROW(vjson::parse_strict(R"({"x":{"a":1},"y":{"a":2},"a":3})"));
  // Covers the wording alone, with the repeated key named in backquotes; that a repeat throws is
  // established by the expectations above.
  try {
    vjson::parse_strict(R"({"k":1,"k":1})");
  } catch (const vjson::DecodeError& e) {
    EXPECT_STREQ(e.what(), "duplicate field `k`");
  }
}

}  // namespace
}  // namespace zarndb::system
