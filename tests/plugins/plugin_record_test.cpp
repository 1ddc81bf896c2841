// Plugin records as stored: the exact JSON text, the reading rules of stored
// text (missing, repeated, mistyped keys and out-of-range bytes), the kind
// texts, the timestamp texts, and the version order of the installer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarndb-lib/core/hash.h"
#include "zarndb-lib/plugins/builtin_plugins.h"
#include "zarndb-lib/plugins/plugin_record.h"

namespace zarndb::plugins {
namespace {

// Dereferences the parse result without a check, so the text passed in must be a valid RFC 3339
// time.
system::UtcTime at(const std::string& text) { return *system::parse_rfc3339(text); }

// The values are picked for their edges: a name with quotes to escape, the lowest and highest
// byte, no author, and two times with fractions of different length.
PluginRecord sample() {
  PluginRecord r;
  r.plugin_id = "id-1";
  r.name = "Tool \"one\"";
  r.path = "tools/jq";
  r.plugin_type = PluginType::Native;
  r.wasm_bytes = {0, 97, 255};
  r.created_at = at("2025-01-15T12:00:00.5Z");
  r.version = "1.2.3";
  r.checksum = "blake3:x";
  r.updated_at = at("2025-01-15T12:00:00.000000100Z");
  return r;
}

TEST(PluginRecordJson, GoldenTextAndRoundTrip) {
  const std::string text = plugin_record_to_json(sample());
  // The key order is part of the format, and the unset author is written as null rather than left
  // out. Fractions are padded to groups of three digits: .5 becomes .500, and 100 nanoseconds keep
  // all nine digits.
  EXPECT_EQ(text,
            R"({"plugin_id":"id-1","name":"Tool \"one\"","path":"tools/jq","plugin_type":"native",)"
            R"("wasm_bytes":[0,97,255],"created_at":"2025-01-15T12:00:00.500Z","version":"1.2.3","author":null,)"
            R"("checksum":"blake3:x","updated_at":"2025-01-15T12:00:00.000000100Z"})");
  auto back = plugin_record_from_json(core::as_bytes(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Comparing the texts covers every written field at once, without comparing the records field by
  // field.
  EXPECT_EQ(plugin_record_to_json(*back), text);

  PluginRecord empty = sample();
  empty.wasm_bytes.clear();
  // A whole second is written without any fraction, and one microsecond takes six digits.
  empty.created_at = at("2025-01-15T12:00:00Z");
  empty.updated_at = at("2025-01-15T12:00:00.000001Z");
  const std::string empty_text = plugin_record_to_json(empty);
  EXPECT_NE(empty_text.find(R"("wasm_bytes":[],"created_at":"2025-01-15T12:00:00Z")"), std::string::npos);
  EXPECT_NE(empty_text.find(R"("updated_at":"2025-01-15T12:00:00.000001Z")"), std::string::npos);
  EXPECT_EQ(plugin_checksum({}), "blake3:" + core::to_hex(core::blake3({})));
  // The 71 characters are the 7 of "blake3:" and 64 hex digits for a 32-byte digest.
  EXPECT_EQ(plugin_checksum(sample().wasm_bytes).size(), 71u);
}

TEST(PluginRecordJson, ReadingRules) {
  // Holds just the required keys and no braces, so a case can append keys or change the brackets
  // around it.
  const std::string base =
      R"("plugin_id":"p","name":"n","path":"x","plugin_type":"wasm","wasm_bytes":[1,2],"created_at":"2025-01-15T13:00:00+01:00")";
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // An error here is a part of the message, not all of it. Unknown keys are skipped even when
  // nested, and white space may follow the object but other text may not. The repeated plugin_type
  // holds a bad value too, yet the repetition is reported, so the key is checked before its value.
  // With several keys missing, plugin_id is the one named.
  const std::vector<Case> cases = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"version":null,"extra":{"deep":[1,{"k":2}]})" + "}", ""},
      {"{" + base + "}  \n", ""},
      {"{" + base + "} x", "parse error"},
      {"[" + base + "]", "expected struct PluginRecord"},
      {"{" + base + R"(,"name":"again"})", "duplicate field `name`"},
      {R"({"plugin_id":"p","name":"n","path":"x","plugin_type":"wasm","wasm_bytes":[1]})", "missing field `created_at`"},
      {R"({"name":"n"})", "missing field `plugin_id`"},
      {"{" + base + R"(,"plugin_type":"WASM"})", "duplicate field `plugin_type`"},
      {R"({"plugin_id":"p","name":"n","path":"x","plugin_type":"WASM","wasm_bytes":[],"created_at":"2025-01-15T12:00:00Z"})",
       "unknown variant \"WASM\", expected one of `wasm`, `native`, `rule`"},
      {R"({"plugin_id":"p","name":"n","path":"x","plugin_type":"wasm","wasm_bytes":[256],"created_at":"2025-01-15T12:00:00Z"})",
       "invalid value: integer `256`, expected u8"},
      {R"({"plugin_id":"p","name":"n","path":"x","plugin_type":"wasm","wasm_bytes":[-1],"created_at":"2025-01-15T12:00:00Z"})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"plugin_id":7,"name":"n","path":"x","plugin_type":"wasm","wasm_bytes":[],"created_at":"2025-01-15T12:00:00Z"})",
       "invalid type: integer `7`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct PluginRecord"},
  };
  for (const Case& c : cases) {
    auto r = plugin_record_from_json(core::as_bytes(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
    }
  }
  auto r = plugin_record_from_json(core::as_bytes("{" + base + "}"));
  ASSERT_TRUE(r.has_value());
  // The stored 13:00 at +01:00 is 12:00 in UTC.
  EXPECT_EQ(r->created_at, at("2025-01-15T12:00:00Z"));  // converted to UTC
  EXPECT_FALSE(r->version.has_value());
  EXPECT_FALSE(r->author.has_value());
  EXPECT_EQ(r->checksum, "");
  // The reader leaves the missing checksum empty, and the summary works it out from the record's
  // bytes, here 1 and 2.
  EXPECT_EQ(PluginSummary::from_record(*r).checksum, plugin_checksum(core::Bytes{1, 2}));
}

TEST(PluginType, TextsAreExact) {
  EXPECT_EQ(plugin_type_from_str("wasm"), PluginType::Wasm);
  EXPECT_EQ(plugin_type_from_str("native"), PluginType::Native);
  EXPECT_EQ(plugin_type_from_str("rule"), PluginType::Rule);
  // Neither case nor surrounding space is forgiven, and the refused text is repeated in the error
  // as it came, even when it is empty.
  for (std::string bad : {"WASM", " wasm", "", "Rule"})
    EXPECT_EQ(plugin_type_from_str(bad).error(), "unknown plugin type: " + bad);
}

TEST(PluginSummaryJson, KeysInByteOrder) {
  // The sample's "blake3:x" is not the hash of its bytes, yet it passes through unchanged: a
  // checksum that is present is not computed again.
  PluginSummary s = PluginSummary::from_record(sample());
  // The keys are sorted here, unlike in the stored record, and the module's bytes are left out.
  EXPECT_EQ(plugin_summary_to_json(s),
            R"({"author":null,"checksum":"blake3:x","created_at":"2025-01-15T12:00:00.500Z","name":"Tool \"one\"",)"
            R"("path":"tools/jq","plugin_id":"id-1","plugin_type":"native","updated_at":"2025-01-15T12:00:00.000000100Z",)"
            R"("version":"1.2.3"})");
}

TEST(SemanticVersion, ParseAndOrder) {
  // Among the refused are a leading v, a missing part, leading zeros, empty identifiers and a
  // trailing space. A number in the pre-release may not start with zero either, as in 1.0.0-01.
  for (std::string bad : {"v1.0.0", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0 ", "1..0", "1.0.0-a..b"})
    EXPECT_FALSE(SemanticVersion::parse(bad).has_value()) << bad;
  // Ascending.
  const std::vector<std::string> order = {"0.1.0-rc.1", "0.1.0-rc.2", "0.1.0-rc.10", "0.1.0-rc.x", "0.1.0",
                                          "0.1.0+1",    "0.1.0+01",   "0.1.0+2",     "0.1.0+2.a",  "0.1.0+b",
                                          "0.1.1",      "1.0.0"};
  // Compares neighbours only, so each entry must be strictly below the next; two versions that
  // compared equal would fail.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    auto a = SemanticVersion::parse(order[i]), b = SemanticVersion::parse(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i] << " " << order[i + 1];
    EXPECT_LT(*a, *b) << order[i] << " < " << order[i + 1];
  }
}

}  // namespace
}  // namespace zarndb::plugins
