/*
 * Checks the ODF parser on small ZIP packages built in memory and on office fixtures made by the
 * build. Packages come from odf_package or straight from zip_archive; accepted ones go through
 * odf, which returns the result as JSON, and rejected ones through testing::failure, which returns
 * the error text. The fixture test compares the parser with reference JSON stored beside each
 * document and throws early if the fixture family could not be made.
 */
#include "zarndb-lib/engine/native_parsers/odf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/engine/native_parsers/parser_test_util.h"
#include "tests/engine/native_parsers/zip_builder.h"

namespace zarndb::parsers {
namespace {

using testing::Json;
using testing::zip_archive;
using testing::ZipMember;

// The type argument "x/y" matches no ODF mimetype, so a content_type of kOdt in the result must
// come from the package itself.
Json odf(std::string_view bytes) { return testing::parsed(parse_odf, bytes, "doc.odt", "x/y"); }

// A nullopt leaves the member out, while an empty string writes an empty member; the two lead to
// different errors. Passing {} for meta means nullopt.
std::string odf_package(std::optional<std::string> mimetype, std::optional<std::string> content,
                        std::optional<std::string> meta) {
  std::vector<ZipMember> members;
  if (mimetype) members.push_back({"mimetype", *mimetype, false});
  if (content) members.push_back({"content.xml", *content});
  if (meta) members.push_back({"meta.xml", *meta});
  return zip_archive(members);
}
constexpr const char* kOdt = "application/vnd.oasis.opendocument.text";

TEST(OdfParserTest, MimetypeAndMembersDecideOrFail) {
  // Only the first 25 characters, the parser's own prefix, are compared; the ZIP reader's wording
  // after them is left open.
  EXPECT_EQ(testing::failure(parse_odf, "x").substr(0, 25), "not a valid ZIP archive: ");
  EXPECT_EQ(testing::failure(parse_odf, odf_package(std::nullopt, "<c/>", std::nullopt)),
            "failed to read mimetype: entry 'mimetype' not found: specified file not found in archive");
  EXPECT_EQ(testing::failure(parse_odf, odf_package("application/vnd.oasis.opendocument.presentation", "<c/>", {})),
            "unsupported ODF mimetype: application/vnd.oasis.opendocument.presentation");
  // An empty mimetype member exists, so it fails as unsupported and not as missing.
  EXPECT_EQ(testing::failure(parse_odf, odf_package("", "<c/>", {})), "unsupported ODF mimetype: ");
  EXPECT_EQ(testing::failure(parse_odf, odf_package(std::string(kOdt), std::nullopt, "<m/>")),
            "failed to read content.xml: entry 'content.xml' not found: specified file not found in archive");
  EXPECT_EQ(testing::failure(parse_odf,
                             zip_archive({{"mimetype", kOdt, false}, {"content.xml", "<c/>", true, std::nullopt, 9}})),
            "failed to read content.xml: failed to read 'content.xml': invalid Zip archive: CRC error");
  EXPECT_EQ(testing::failure(parse_odf, zip_archive({{"mimetype", kOdt, false},
                                                     {"content.xml", "<c/>", false, std::nullopt, std::nullopt, 1}})),
            "failed to read content.xml: entry 'content.xml' not found: unsupported Zip archive: encrypted member");
  // The mimetype is trimmed; meta.xml may be missing.
  Json out = odf(odf_package(std::string(kOdt) + "\n", "<o><p>Hello</p><p>World</p></o>", std::nullopt));
  EXPECT_EQ(out["text"], "Hello World");
  EXPECT_EQ(out["title"], "");
  // The size is copied from the output itself, so this fixes the exact set of keys and the other
  // values but not the archive's length.
  EXPECT_EQ(out["metadata"], Json::parse(R"({"content_type":"application/vnd.oasis.opendocument.text",)"
                                         R"("filename":"doc.odt","format":"odt","size":)" +
                                         std::to_string(out["metadata"]["size"].get<std::uint64_t>()) + "}"));
  // The file name still ends in .odt here, so "ods" can only follow from the mimetype.
  EXPECT_EQ(odf(odf_package("application/vnd.oasis.opendocument.spreadsheet", "<c/>", "<m/>"))["metadata"]["format"],
            "ods");
}

TEST(OdfParserTest, BodyTextAndMetaProperties) {
  // A tag separates words even without white space: x and y have only </b> between them. Runs of
  // white space shrink to one space.
  EXPECT_EQ(odf(odf_package(kOdt, "<a>\n<b>x</b>y<c/> z\n</a>", {}))["text"], "x y z");
  const std::string meta =
      "<office:meta><dc:title> Spaced Title </dc:title><dc:creator>Ann</dc:creator><dc:subject></dc:subject>"
      "<dc:description/>later</dc:description><meta:keyword> </meta:keyword><meta:keyword>alpha</meta:keyword>"
      "<meta:keyword> beta </meta:keyword><meta:keyword lang=\"x\">no</meta:keyword>"
      "<meta:creation-date>2024-01-31T09:30:00</meta:creation-date>"
      "<meta:document-statistic meta:page-count=\"3\" meta:word-count=\"1.5\" meta:paragraph-count=\"+7\" "
      "meta:non-whitespace-character-count=\"40\" meta:table-count=\"-1\"/>"
      "<meta:document-statistic meta:character-count=\"99\"/></office:meta>";
  // Blank keywords and the one with an attribute are dropped. Of the counts, "+7" is accepted
  // while "1.5" and "-1" are not, and the 99 in the second statistic element is ignored.
  Json out = odf(odf_package(kOdt, "<c/>", meta));
  EXPECT_EQ(out["title"], "Spaced Title");
  Json& m = out["metadata"];
  EXPECT_EQ(m["author"], "Ann");
  EXPECT_EQ(m["subject"], "");
  EXPECT_EQ(m["description"], "later");  // a self-closed element runs to the next end tag
  EXPECT_EQ(m["keywords"], Json::parse(R"(["alpha","beta"])"));
  EXPECT_EQ(m["created"], "2024-01-31T09:30:00");
  // Indexing a non-const Json inserts a missing key as null, so contains() is asked only about
  // keys not indexed earlier.
  EXPECT_FALSE(m.contains("modified"));
  EXPECT_EQ(m["page_count"], 3);
  EXPECT_EQ(m["paragraph_count"], 7);
  EXPECT_FALSE(m.contains("word_count"));
  EXPECT_FALSE(m.contains("character_count"));
  EXPECT_FALSE(m.contains("table_count"));
  Json blank_value = odf(odf_package(kOdt, "<c/>", "<meta:document-statistic meta:page-count=\" 1\">"))["metadata"];
  EXPECT_FALSE(blank_value.contains("page_count"));
  EXPECT_FALSE(odf(odf_package(kOdt, "<c/>", "<x/>"))["metadata"].contains("keywords"));
}

TEST(OdfParserTest, GeneratedPackagesReadAsOdfpyReadsThem) {
  const auto dir = testing::fixture_dir("office");
  for (const char* name : {"notes.odt", "sheet.ods"}) {
    SCOPED_TRACE(name);
    Json ref = Json::parse(testing::read_file(dir / (std::string(name) + ".json")));
    Json out = odf(testing::read_file(dir / name));
    Json& m = out["metadata"];
    EXPECT_EQ(out["title"], ref["title"]);
    for (const char* key : {"author", "subject", "description", "keywords", "created", "modified"}) {
      // A property absent on both sides compares null with null and passes; one absent on a single
      // side fails.
      EXPECT_EQ(m[key], ref[key]) << key;
    }
    for (const char* stat : {"page", "paragraph", "word", "character", "table"}) {
      // The reference keeps its counts as strings under names such as "page-count", hence the
      // conversion and the changed separator.
      EXPECT_EQ(m[std::string(stat) + "_count"],
                std::stoull(ref["statistics"][std::string(stat) + "-count"].get<std::string>()))
          << stat;
    }
    EXPECT_EQ(testing::words(out["text"].get<std::string>()), testing::words(ref["paragraphs"]));
  }
  EXPECT_EQ(
      testing::failure(parse_odf, testing::read_file(dir / "bzip2.odt")),
      "failed to read content.xml: entry 'content.xml' not found: unsupported Zip archive: compression method 12");
}

}  // namespace
}  // namespace zarndb::parsers
