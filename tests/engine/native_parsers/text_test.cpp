/*
 * Checks the plain text parser: the counts, title and flags in its metadata, the text it returns,
 * its UTF-8 error messages and the language it reports. Most tests go through the text() helper,
 * which parses a byte string and returns the whole JSON output, while rejected input goes through
 * testing::failure, which yields the message. Fixed tables cover the edge cases, and a last test
 * compares the three counts with those of the wc command on generated texts, so it needs a shell
 * with wc and the C.UTF-8 locale.
 */
#include "zarndb-lib/engine/native_parsers/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/engine/native_parsers/parser_test_util.h"
#include "tests/support/temp_dir.h"

namespace zarndb::parsers {
namespace {

using testing::Json;
using testing::parsed;

// The defaults let a case name just the input it is about. The type text/plain leaves the language
// to the file name.
Json text(std::string_view bytes, std::string_view name = "f.txt", std::string_view type = "text/plain") {
  return parsed(parse_text, bytes, name, type);
}

TEST(TextParserTest, CountsTitleAndFlags) {
  struct Case {
    const char* bytes;
    const char* title;
    // Lines are line feeds plus one for an unterminated last line, so "a" and "a\n" both have 1.
    // Chars are code points, line ends included: the "Hello world" row has 15 + 2 on its first
    // line and 11 + 2 on its second, 30 in all.
    int lines, words, chars;
    // is_empty means nothing but white space, so "\n" is empty although it has one line and one
    // character.
    bool is_empty, has_bom;
  };
  const Case cases[] = {
      {"", "", 0, 0, 0, true, false},
      {"\xEF\xBB\xBF", "", 0, 0, 0, true, true},
      {"  Hello world  \r\nsecond line\r\n", "Hello world", 2, 4, 30, false, false},
      {"\n \t\n  x  ", "x", 3, 1, 9, false, false},
      {"a", "a", 1, 1, 1, false, false},
      {"a\n", "a", 1, 1, 2, false, false},
      {"a\n\nb", "a", 3, 2, 4, false, false},
      {"\n", "", 1, 0, 1, true, false},
      {" \xC2\xA0 \xE3\x80\x80\n", "", 1, 0, 5, true, false},
      // No-break space and ideographic space separate words and are trimmed.
      {"\xC2\xA0one\xC2\xA0two\xE3\x80\x80three\xE3\x80\x80", "one\xC2\xA0two\xE3\x80\x80three", 1, 3, 15, false,
       false},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       1, 1, 5, false, false},
      // A zero-width space is not white space; a lone carriage return is no line end.
      {"a\xE2\x80\x8B"
       "b c\rd",
       "a\xE2\x80\x8B"
       "b c\rd",
       1, 3, 7, false, false},
      {"\xEF\xBB\xBF# Title\n", "# Title", 1, 2, 8, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Json out = text(c.bytes);
    const Json& m = out["metadata"];
    EXPECT_EQ(out["title"], c.title);
    EXPECT_EQ(m["line_count"], c.lines);
    EXPECT_EQ(m["word_count"], c.words);
    EXPECT_EQ(m["char_count"], c.chars);
    EXPECT_EQ(m["is_empty"], c.is_empty);
    EXPECT_EQ(m["has_bom"], c.has_bom);
    EXPECT_EQ(m["encoding"], "utf-8");
    // Size counts the raw bytes with the byte order mark, unlike char_count: the "# Title" row has
    // 11 bytes but 8 characters. Measuring with string_view stops at a NUL, so no row may contain
    // one.
    EXPECT_EQ(m["size"], std::string_view(c.bytes).size());
  }
}

TEST(TextParserTest, TextKeepsEverythingButTheByteOrderMark) {
  EXPECT_EQ(text("\xEF\xBB\xBF  a\r\n\r\n b \n")["text"], "  a\r\n\r\n b \n");
  // Only the UTF-8 mark is recognised.
  EXPECT_EQ(testing::failure(parse_text,
                             "\xFE\xFF\x00"
                             "A"),
            "not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  // Offsets count from after the mark; a cut sequence at the end is incomplete.
  EXPECT_EQ(testing::failure(parse_text,
                             "\xEF\xBB\xBF"
                             "abc\xE2\x82"),
            "not valid UTF-8: incomplete utf-8 byte sequence from index 3");
  // F0 9F 98 starts a four-byte sequence that x then breaks, so the three good bytes are reported,
  // from index 2 after "ab".
  EXPECT_EQ(testing::failure(parse_text,
                             "ab\xF0\x9F\x98"
                             "x"),
            "not valid UTF-8: invalid utf-8 sequence of 3 bytes from index 2");
  // These bytes would encode a surrogate. After ED the second byte may not exceed 9F, so the
  // sequence is already wrong after one byte.
  EXPECT_EQ(testing::failure(parse_text, "\xED\xA0\x80"),
            "not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(TextParserTest, LanguageFromContentTypeThenFileName) {
  // A content type that names a language beats the extension, as with data.yaml sent as
  // application/json. Both are compared exactly: a charset parameter makes the type unknown, so
  // main.rs gives rust, and README.MD stays plaintext.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"notes.md", "text/plain", "markdown"},
      {"data.yaml", "application/json", "json"},
      {"x.txt", "application/yaml", "yaml"},
      {"x.txt", "application/xml", "xml"},
      {"x", "text/markdown", "markdown"},
      {"script.mjs", "text/plain", "javascript"},
      {"header.hpp", "text/plain", "cpp"},
      {"Makefile", "text/plain", "plaintext"},
      {".bashrc", "text/plain", "plaintext"},
      {"README.MD", "text/plain", "plaintext"},
      {"name.", "text/plain", "plaintext"},
      {"a.markdown", "text/plain", "plaintext"},
      {"a.csv", "text/csv", "plaintext"},
      {"main.rs", "application/json; charset=utf-8", "rust"},
      {"a.h", "", "c"},
      {"a.java", "", "java"},
      {"a.go", "", "go"},
      {"a.css", "", "css"},
      {"a.yml", "", "yaml"},
      {"a.toml", "", "toml"},
      {"a.xml", "", "xml"},
      {"a.sql", "", "sql"},
      {"a.htm", "", "html"},
      {"a.sh", "", "shell"},
      {"a.ts", "", "typescript"},
      {"a.py", "", "python"},
      {"a.c", "", "c"},
      {"a.json", "", "json"},
  };
  for (const auto& [name, type, language] : cases) {
    EXPECT_EQ(text("x", name, type)["metadata"]["language"], language) << name << " " << type;
  }
}

// Texts of words in ASCII and beyond, separated by runs of ASCII spaces and
// blank lines, ending in a line feed: the counts equal wc's in C.UTF-8.
TEST(TextParserTest, CountsEqualWcOnGeneratedTexts) {
  const char* words[] = {"a",
                         "word",
                         "Gr\xC3\xBC\xC3\x9F"
                         "e",
                         "\xE6\x97\xA5\xE6\x9C\xAC",
                         "\xF0\x9F\x98\x80",
                         "x-y_z",
                         "\xC3\xA9t\xC3\xA9"};
  zarndb::testing::TempDir dir;
  // The fixed seed and plain modulo, instead of a library distribution, give the same texts on
  // every run and platform.
  std::mt19937 rng(22);
  for (int round = 0; round < 4; ++round) {
    std::string body;
    const int lines = 1 + int(rng() % 400);
    for (int l = 0; l < lines; ++l) {
      const int n = int(rng() % 12);
      for (int w = 0; w < n; ++w) {
        // The gap may be 0, which fuses two words into one, so the number of words cannot be taken
        // from n and has to come from wc.
        body.append(std::size_t(rng() % 3), ' ');
        body += words[rng() % std::size(words)];
      }
      body.append(std::size_t(rng() % 2), ' ');
      // wc -l counts line feeds while the parser also counts an unterminated last line; the two
      // agree because every line is closed here.
      body += '\n';
    }
    const auto path = dir.file("t" + std::to_string(round) + ".txt");
    testing::write_file(path, body);
    // The UTF-8 locale makes -m count characters instead of bytes, and reading from standard input
    // keeps the file name out of the output. wc prints lines, words, characters in that order
    // whatever the order of the options.
    const auto wc = testing::run_command("LC_ALL=C.UTF-8 wc -l -w -m < '" + path.string() + "'");
    ASSERT_EQ(wc.status, 0) << "wc failed";
    unsigned long wl = 0, ww = 0, wm = 0;
    ASSERT_EQ(std::sscanf(wc.out.c_str(), "%lu %lu %lu", &wl, &ww, &wm), 3) << wc.out;
    Json m = text(body)["metadata"];
    EXPECT_EQ(m["line_count"], wl);
    EXPECT_EQ(m["word_count"], ww);
    EXPECT_EQ(m["char_count"], wm);
  }
}

}  // namespace
}  // namespace zarndb::parsers
