/*
 * Fixes the two text forms of EngineError: message(), the readable sentence, and debug(), which
 * spells out the variant and its fields. Errors are built through the named factories and compared
 * with literal strings, so a change of wording, number base or quoting shows up here.
 */
#include "zarndb-lib/core/error.h"

#include <gtest/gtest.h>

using zarndb::core::EngineError;

TEST(EngineError, DisplayTextsOfEveryVariant) {
  struct Case {
    EngineError err;
    const char* text;
  };
  // Number formats differ by variant: the entry version and offset are decimal, the entry type has
  // two upper-case hex digits (171 gives 0xAB, 9 gives 0x09) and the hash algorithm has four (6
  // gives 0x0006).
  const Case cases[] = {
      {EngineError::io("disk on fire"), "IO error: disk on fire"},
      {EngineError::invalid_magic(), "Invalid magic bytes"},
      {EngineError::invalid_entry_version(2), "Invalid entry version: 2"},
      {EngineError::invalid_entry_type(9), "Invalid entry type: 0x09"},
      {EngineError::invalid_entry_type(171), "Invalid entry type: 0xAB"},
      {EngineError::invalid_hash_algorithm(6), "Invalid hash algorithm: 0x0006"},
      {EngineError::corrupt(77, "bad"), "Corrupt entry at offset 77: bad"},
      {EngineError::unexpected_eof(), "Unexpected end of file"},
      {EngineError::not_found("/a"), "Not found: /a"},
      {EngineError::already_exists("/b"), "Already exists: /b"},
      {EngineError::range_query_not_supported("hash"),
       "Range query not supported: converter 'hash' is not order-preserving"},
      {EngineError::json_parse("x"), "JSON parse error: x"},
      {EngineError::reserved_user_id(), "Cannot use the nil UUID (root user ID) for regular users or API keys"},
      {EngineError::unsafe_query_field("pw"), "Unsafe query field: 'pw' is not allowed in group queries"},
      {EngineError::patch_database("p"), "Patch database: p"},
      {EngineError::invalid_input("i"), "Invalid input: i"},
      {EngineError::cyclic_symlink("/l"), "Cyclic symlink: /l"},
      {EngineError::symlink_depth_exceeded("/d"), "Symlink depth exceeded: /d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

TEST(EngineError, DebugFormNamesVariantAndFields) {
  // Named fields appear in braces, a single value in parentheses, and a variant without data as
  // its bare name. Strings are quoted, and the entry type is decimal here, unlike in message().
  EXPECT_EQ(EngineError::corrupt(5, "x").debug(), "CorruptEntry { offset: 5, reason: \"x\" }");
  EXPECT_EQ(EngineError::invalid_magic().debug(), "InvalidMagic");
  EXPECT_EQ(EngineError::invalid_entry_type(3).debug(), "InvalidEntryType(3)");
  EXPECT_EQ(EngineError::not_found("k").debug(), "NotFound(\"k\")");
}
