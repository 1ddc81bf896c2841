/*
 * Checks how a parser is chosen from a content type, a file name and a path, and what running the
 * chosen parser returns. The first two tests call the pure lookups parser_for and file_extension
 * over tables of cases. The last two go through select_parser, whose result is a variant:
 * ParserOutput on success, ParseFailed with a message when the bytes cannot be read, NoParser when
 * nothing matches. Each variant is asserted before std::get, which would throw on the wrong
 * alternative.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers {
namespace {

using enum ParserKind;

struct Choice {
  const char* content_type;
  const char* file_name;
  const char* path;
  // An empty optional means that no parser may be chosen for the row.
  std::optional<ParserKind> expected;
};

TEST(RegistryTest, ContentTypeFirstThenExtensionForOctetStreamAndEmptyOnly) {
  const Choice cases[] = {
      // A known content type wins over the extension.
      {"application/pdf", "notes.txt", "/d/notes.txt", Pdf},
      // Only octet-stream and "" fall back to the extension.
      {"application/x-tar", "a.pdf", "/d/a.pdf", std::nullopt},
      // Exact byte comparison: no case folding, no parameters.
      {"Application/PDF", "a.pdf", "/d/a.pdf", std::nullopt},
      {"text/plain; charset=utf-8", "a.txt", "/d/a.txt", std::nullopt},
      {"application/octet-stream", "REPORT.PDF", "/d/REPORT.PDF", std::nullopt},
      {"text/x-log", "", "", Text},
      {"text/x-c++src", "", "", Text},
      {"text/x-", "", "", Text},
      {"text/x", "a.txt", "/a.txt", std::nullopt},
      {"text/xml", "a.txt", "/a.txt", Html},
      {"application/xml", "a.html", "/a.html", Text},
      {"", "data.xml", "/data.xml", Text},
      {"", "archive.tar.gz", "/archive.tar.gz", std::nullopt},
      {"", "README", "/README", std::nullopt},
      {"", "name.", "/name.", std::nullopt},
      {"", ".json", "/.json", Text},
      {"", "data.csv", "/data.csv", std::nullopt},
      {"text/csv", "data.csv", "/data.csv", Text},
      {"application/msword", "a.doc", "/a.doc", MsOffice},
      {"application/vnd.ms-excel", "a.xls", "/a.xls", MsOffice},
      {"application/octet-stream", "a.docx", "/a.docx", MsOffice},
      {"", "a.ods", "/a.ods", Odf},
      {"application/vnd.oasis.opendocument.text", "", "", Odf},
      {"image/svg+xml", "", "", Image},
      {"", "clip.webm", "/clip.webm", Video},
      {"audio/vorbis", "", "", Audio},
      {"", "page.xhtml", "/page.xhtml", Html},
      // No extension in the name: the path's is used; the name's wins when it has one.
      {"", "", "/docs/paper.pdf", Pdf},
      {"", "paper", "/docs.d/paper", std::nullopt},
      {"", "a.mp3", "/x/a.pdf", Audio},
  };
  for (const Choice& c : cases) {
    EXPECT_EQ(parser_for(c.content_type, c.file_name, c.path), c.expected)
        << "content type '" << c.content_type << "', name '" << c.file_name << "'";
  }
}

TEST(RegistryTest, FileExtensionIsWhatFollowsTheLastDotOfTheLastSegment) {
  // A view without the dot is expected, in the case it was written in. A dot with nothing after it
  // gives nullopt rather than an empty view, and "a.b/" gives nullopt because its last segment is
  // empty.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"a/b.tar.gz", "gz"},
      {".json", "json"},
      {"dir.d/file", std::nullopt},
      {"name.", std::nullopt},
      {"README", std::nullopt},
      {"", std::nullopt},
      {"A.PDF", "PDF"},
      {"x/.y", "y"},
      {"a.b/", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(file_extension(name), expected) << name;
}

TEST(RegistryTest, SelectParserRunsTheChosenParserAndPassesItsOutcomeThrough) {
  const std::string body = "hello world\n";
  const auto data = core::as_bytes(body);

  // The octet-stream type leaves the choice to the extension "txt", yet the metadata must still
  // report the content type as it was passed in, not the one the extension implies.
  auto parsed = select_parser(data, "application/octet-stream", "notes.txt", "/docs/notes.txt", body.size());
  ASSERT_TRUE(std::holds_alternative<ParserOutput>(parsed));
  const auto& json = std::get<ParserOutput>(parsed).json();
  EXPECT_EQ(json["metadata"]["content_type"], "application/octet-stream");
  EXPECT_EQ(json["metadata"]["filename"], "notes.txt");
  EXPECT_EQ(json["metadata"]["size"], body.size());
  EXPECT_EQ(json["text"], body);

  // A path without a last segment hands the parser an empty name.
  auto unnamed = select_parser(data, "text/plain", "", "/", body.size());
  ASSERT_TRUE(std::holds_alternative<ParserOutput>(unnamed));
  EXPECT_EQ(std::get<ParserOutput>(unnamed).json()["metadata"]["filename"], "");

  // The literal is split because A is a hex digit and would otherwise be read as part of the \xFE
  // escape.
  const std::string utf16 =
      "\xFF\xFE"
      "A";
  // 0xFF cannot begin a UTF-8 sequence, so the failure is one byte long and at index 0.
  auto failed = select_parser(core::as_bytes(utf16), "text/plain", "u.txt", "/u.txt", utf16.size());
  ASSERT_TRUE(std::holds_alternative<ParseFailed>(failed));
  EXPECT_EQ(std::get<ParseFailed>(failed).message, "not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");

  // A content type without a parser ends in NoParser even though the name says pdf; 12 is the
  // length of body.
  EXPECT_TRUE(std::holds_alternative<NoParser>(select_parser(data, "application/x-tar", "a.pdf", "/a.pdf", 12)));
}

TEST(RegistryTest, OutputDumpsCompactWithKeysInByteOrder) {
  const std::string body = "Title line\nsecond\n";
  auto outcome = select_parser(core::as_bytes(body), "text/markdown", "n.md", "/n.md", body.size());
  ASSERT_TRUE(std::holds_alternative<ParserOutput>(outcome));
  // The exact string pins key order and spacing as well as values. The 18 characters are 11 for
  // "Title line" with its line feed and 7 for "second" with its own, and the title is the first
  // line without its line feed.
  EXPECT_EQ(std::get<ParserOutput>(outcome).dump(),
            R"({"metadata":{"char_count":18,"content_type":"text/markdown","encoding":"utf-8","filename":"n.md",)"
            R"("has_bom":false,"is_empty":false,"language":"markdown","line_count":2,"size":18,"word_count":3},)"
            R"("text":"Title line\nsecond\n","title":"Title line"})");
}

}  // namespace
}  // namespace zarndb::parsers
