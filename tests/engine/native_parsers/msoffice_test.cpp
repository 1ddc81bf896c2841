/*
 * Tests ZIP reading and, on top of it, the extraction of text and properties from DOCX and XLSX
 * packages. Most archives are built in memory by zip_archive, whose optional member settings can
 * put false values into the ZIP headers. The ZipArchive tests check the exact fault of a member,
 * while the parse_msoffice tests check how such faults turn into one general message or into
 * missing data. Fixture files made by other programs supply real packages and very large members,
 * for which the growth of the process's memory is measured too.
 */
#include "zarndb-lib/engine/native_parsers/msoffice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/native_parsers/parser_test_util.h"
#include "tests/engine/native_parsers/zip_builder.h"
#include "zarndb-lib/engine/native_parsers/zip_reader.h"

namespace zarndb::parsers {
namespace {

using namespace std::string_literals;
using testing::Json;
using testing::zip_archive;
using testing::ZipMember;

// XLSX input is also passed under this DOCX name and the made-up content type, so the reported
// kind must come from the package.
Json office(std::string_view bytes) { return testing::parsed(parse_msoffice, bytes, "doc.docx", "x/y"); }

std::string core_xml(const std::string& elements) {
  // The root declares cp and dc, yet a test below also uses dcterms and xsi, so the properties
  // must be found by their written names without resolving namespaces.
  return R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="c" xmlns:dc="d">)" + elements + "</cp:coreProperties>";
}
std::string docx(const std::string& document, std::optional<std::string> core = std::nullopt) {
  std::vector<ZipMember> members = {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document}};
  // Without a value the properties part is left out of the archive, which is not the same as
  // adding an empty part.
  if (core) members.push_back({"docProps/core.xml", *core});
  return zip_archive(members);
}
std::string paragraphs(const std::string& body) {
  return R"(<?xml version="1.0"?><w:document xmlns:w="w"><w:body>)" + body + "</w:body></w:document>";
}

TEST(ZipReaderTest, MembersByExactNameWithTheirFaults) {
  // After name and content come the compression switch, a method number, a checksum and the flag
  // bits, each written into the headers as given. Bit 0 of the flags marks an encrypted member.
  const std::string bytes = zip_archive({
      {"plain.txt", "stored text", false},
      {"deflated.txt", std::string(5000, 'x')},
      {"Plain.txt", "other case"},
      {"bad_crc.txt", "text", true, std::nullopt, 0x12345678},
      {"bzip2.txt", "text", false, 12},
      {"locked.txt", "text", false, std::nullopt, std::nullopt, 1},
      {"latin1.txt", "caf\xE9"},
  });
  auto archive = ZipArchive::open(core::as_bytes(bytes));
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->names(), (std::vector<std::string>{"plain.txt", "deflated.txt", "Plain.txt", "bad_crc.txt",
                                                        "bzip2.txt", "locked.txt", "latin1.txt"}));
  EXPECT_EQ(archive->read_text("plain.txt"), "stored text");
  EXPECT_EQ(archive->read_text("deflated.txt"), std::string(5000, 'x'));
  EXPECT_EQ(archive->read_text("Plain.txt"), "other case");
  using Stage = ZipMemberError::Stage;
  // Stage::Open covers faults known before any data is unpacked: a missing name, an unsupported
  // method or encryption. A wrong checksum or invalid UTF-8 shows up while the content is read,
  // hence Stage::Read.
  const std::tuple<const char*, Stage, const char*> faults[] = {
      {"missing.txt", Stage::Open, "specified file not found in archive"},
      {"PLAIN.TXT", Stage::Open, "specified file not found in archive"},
      {"bad_crc.txt", Stage::Read, "invalid Zip archive: CRC error"},
      {"bzip2.txt", Stage::Open, "unsupported Zip archive: compression method 12"},
      {"locked.txt", Stage::Open, "unsupported Zip archive: encrypted member"},
      {"latin1.txt", Stage::Read, "i/o error: stream did not contain valid UTF-8"},
  };
  for (const auto& [name, stage, description] : faults) {
    auto text = archive->read_text(name);
    ASSERT_FALSE(text) << name;
    EXPECT_EQ(text.error().stage, stage) << name;
    EXPECT_EQ(text.error().description, description) << name;
  }
  EXPECT_EQ(ZipArchive::open(core::as_bytes("")).error(), "invalid Zip archive: Not a zip archive");
  EXPECT_EQ(ZipArchive::open(core::as_bytes("PK\x03\x04 not really")).error(),
            "invalid Zip archive: Not a zip archive");
  // An archive without members is valid here; parse_msoffice rejects it later for lacking a main
  // part.
  EXPECT_TRUE(ZipArchive::open(core::as_bytes(zip_archive({}))));
}

TEST(MsOfficeParserTest, RejectsWhatIsNoPackageOfEitherKind) {
  EXPECT_EQ(testing::failure(parse_msoffice, ""), "not a valid ZIP archive: invalid Zip archive: Not a zip archive");
  EXPECT_TRUE(testing::failure(parse_msoffice, "plain text").starts_with("not a valid ZIP archive: "));
  const std::string not_office =
      "ZIP archive is not a recognized Office format (no word/document.xml or xl/workbook.xml found)";
  EXPECT_EQ(testing::failure(parse_msoffice, zip_archive({{"ppt/presentation.xml", "<p/>"}})), not_office);
  EXPECT_EQ(testing::failure(parse_msoffice, zip_archive({})), not_office);
  EXPECT_EQ(testing::failure(parse_msoffice, zip_archive({{"Word/document.xml", "<w/>"}})), not_office);
  // A listed main part that cannot be read.
  const std::string missing = "DOCX file missing word/document.xml";
  // A wrong checksum, an unsupported method and text that is not UTF-8 all lead to the same
  // message as a missing part.
  EXPECT_EQ(testing::failure(parse_msoffice, zip_archive({{"word/document.xml", "x", true, std::nullopt, 1}})),
            missing);
  EXPECT_EQ(testing::failure(parse_msoffice, zip_archive({{"word/document.xml", "x", false, 14}})), missing);
  EXPECT_EQ(testing::failure(parse_msoffice, zip_archive({{"word/document.xml", "\xFF"}})), missing);
}

TEST(MsOfficeParserTest, DocxPropertiesCountsAndText) {
  // Values are taken as raw markup: "A &amp; B" stays undecoded and the description keeps its
  // inner tag. The blank in "<cp:lastModifiedBy >" must not hide that element.
  const std::string core = core_xml(
      R"(<dc:title lang="en">A &amp; B</dc:title><dc:creator>Ann</dc:creator><dc:subject></dc:subject>)"
      R"(<dc:description>d <b>inner</b></dc:description><cp:keywords/><cp:lastModifiedBy >Bob</cp:lastModifiedBy>)"
      R"(<dcterms:created xsi:type="dcterms:W3CDTF">2024-01-31T09:30:00Z</dcterms:created>)");
  // Five tags count as paragraphs: two plain ones, the one with w:rsid, the self-closing one and
  // the spaced one. w:pPr, w:pStyle and w:pict merely start with the same letters. Text of
  // neighbouring runs joins directly, so "Hel" and "lo" give "Hello", while a tab or break gives a
  // blank.
  const std::string body =
      "<w:p><w:pPr><w:pStyle/></w:pPr><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>"
      R"(<w:p w:rsid="1"><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r><w:tab/><w:t>tab</w:t>)"
      R"(<w:br w:type="page"/><w:t>page</w:t></w:p><w:p w:x="2"/><w:p>  spaced  </w:p><w:pict>no</w:pict>)";
  Json out = office(docx(paragraphs(body), core));
  EXPECT_EQ(out["title"], "A &amp; B");
  EXPECT_EQ(out["text"], "Hello World Hello tab page spaced no");
  Json& m = out["metadata"];
  EXPECT_EQ(m["format"], "docx");
  EXPECT_EQ(m["content_type"], "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(m["author"], "Ann");
  EXPECT_TRUE(m["subject"].is_null());  // an empty element counts as absent
  EXPECT_EQ(m["description"], "d <b>inner</b>");
  EXPECT_TRUE(m["keywords"].is_null());
  EXPECT_EQ(m["last_modified_by"], "Bob");
  EXPECT_EQ(m["created"], "2024-01-31T09:30:00Z");
  EXPECT_TRUE(m["modified"].is_null());
  EXPECT_EQ(m["paragraph_count"], 5);
  EXPECT_TRUE(m["sheet_count"].is_null());
  EXPECT_EQ(m["filename"], "doc.docx");

  Json bare = office(docx(paragraphs("")));
  // A missing title is an empty string, whereas the other missing properties are null.
  EXPECT_EQ(bare["title"], "");
  EXPECT_EQ(bare["text"], "");
  for (const char* key : {"author", "subject", "description", "keywords", "created", "modified", "last_modified_by"}) {
    EXPECT_TRUE(bare["metadata"][key].is_null()) << key;
  }
  // A package holding both main parts is a DOCX.
  EXPECT_EQ(office(zip_archive(
                {{"xl/workbook.xml", "<sheet />"}, {"word/document.xml", "<w:p>x</w:p>"}}))["metadata"]["format"],
            "docx");
}

TEST(MsOfficeParserTest, XlsxSharedStringsAndSheets) {
  // The sheets and sheetPr tags begin like a sheet tag but must not raise the count above 3.
  const std::string workbook = R"(<workbook><sheets><sheet name="a"/><sheet name="b"/><sheet name="c"/></sheets>)"
                               R"(<sheetPr/></workbook>)";
  // Each t element is one piece, empty ones are dropped and the rest are joined by a blank. The
  // piece " y" brings its own blank, which explains the two blanks after x. The tx element is
  // ignored, and &lt; is not decoded.
  const std::string strings =
      R"(<sst><si><t>a</t></si><si><t></t></si><si><t xml:space="preserve">b c</t></si>)"
      R"(<si><r><rPr/><t>x</t></r><r><t xml:space="preserve"> y</t></r></si><tx>no</tx><si><t>&lt;</t></si></sst>)";
  Json out = office(zip_archive({{"xl/workbook.xml", workbook}, {"xl/sharedStrings.xml", strings}}));
  EXPECT_EQ(out["text"], "a b c x  y &lt;");
  EXPECT_EQ(out["metadata"]["format"], "xlsx");
  EXPECT_EQ(out["metadata"]["content_type"], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(out["metadata"]["sheet_count"], 3);
  EXPECT_TRUE(out["metadata"]["paragraph_count"].is_null());
  Json no_strings = office(zip_archive({{"xl/workbook.xml", workbook}}));
  EXPECT_EQ(no_strings["text"], "");
  EXPECT_EQ(no_strings["metadata"]["sheet_count"], 3);
  // Unlike the DOCX main part, an unreadable workbook is not an error; it just yields no sheets.
  EXPECT_EQ(office(zip_archive({{"xl/workbook.xml", "x", true, std::nullopt, 7}}))["metadata"]["sheet_count"], 0);
}

// --- packages made by python-docx, openpyxl and zip ---

TEST(MsOfficeParserTest, GeneratedPackagesReadAsTheirLibrariesReadThem) {
  const auto dir = testing::fixture_dir("office");
  Json ref = Json::parse(testing::read_file(dir / "report.docx.json"));
  // Both files are held to the same reference, so a package in ZIP64 form must read exactly like
  // the ordinary one.
  for (const char* name : {"report.docx", "zip64.docx"}) {
    SCOPED_TRACE(name);
    Json out = office(testing::read_file(dir / name));
    EXPECT_EQ(out["title"], ref["title"]);
    for (const char* key :
         {"author", "subject", "description", "keywords", "last_modified_by", "created", "modified"}) {
      EXPECT_EQ(out["metadata"][key], ref[key]) << key;
    }
    EXPECT_EQ(out["metadata"]["paragraph_count"], ref["paragraphs"].size());
    // Comparing word lists ignores how paragraphs and runs are separated by blanks.
    EXPECT_EQ(testing::words(out["text"].get<std::string>()), testing::words(ref["paragraphs"]));
  }
  EXPECT_EQ(testing::failure(parse_msoffice, testing::read_file(dir / "encrypted.docx")),
            "DOCX file missing word/document.xml");

  Json book_ref = Json::parse(testing::read_file(dir / "book.xlsx.json"));
  Json book = office(testing::read_file(dir / "book.xlsx"));
  EXPECT_EQ(book["title"], book_ref["title"]);
  for (const char* key : {"author", "subject", "description", "keywords", "last_modified_by", "created", "modified"}) {
    EXPECT_EQ(book["metadata"][key], book_ref[key]) << key;
  }
  EXPECT_EQ(book["metadata"]["sheet_count"], book_ref["sheet_count"]);
  auto got = testing::words(book["text"].get<std::string>()), want = testing::words(book_ref["strings"]);
  // Sorting both lists compares which words occur and how often, whatever order the strings are
  // stored in.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the field name match in full. stoull skips the blanks before the number and
    // stops at the unit behind it.
    if (line.rfind(std::string(field) + ":", 0) == 0) return std::stoull(line.substr(std::strlen(field) + 1));
  }
  // Zero reports a field that was not found, so callers must check the peak before trusting a
  // difference.
  return 0;
}

TEST(MsOfficeParserTest, MembersBeyondTheCapOrTheirDeclaredSizeAreRefusedWithoutHoldingThem) {
  const auto dir = testing::fixture_dir("office");
  for (const char* name : {"zeros.docx", "zeros_lying.docx"}) {
    SCOPED_TRACE(name);
    const std::string bytes = testing::read_file(dir / name);
    {
      // The inner scope closes the stream, which makes sure that the reset is written before
      // memory is measured.
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // resets the peak resident size
    }
    const std::uint64_t before = status_kib("VmRSS");
    EXPECT_EQ(testing::failure(parse_msoffice, bytes), "DOCX file missing word/document.xml");
    const std::uint64_t peak = status_kib("VmHWM");
    // A zero peak would make the next check pass without measuring anything.
    ASSERT_GT(peak, 0u);
    // The min keeps the unsigned subtraction from wrapping around if the peak reads lower than the
    // earlier value. The limit of 100 MiB leaves room for one member of up to 64 MiB, but not for
    // much more.
    EXPECT_LT(peak - std::min(peak, before), 100u * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  }
  const std::string lying = testing::read_file(dir / "zeros_lying.docx");
  auto archive = ZipArchive::open(core::as_bytes(lying));
  ASSERT_TRUE(archive);
  // The general parser message hides the cause, so the archive is opened directly to see that
  // reading stopped at the declared size.
  EXPECT_EQ(archive->read_text("word/document.xml").error().description,
            "invalid Zip archive: member larger than its declared size");
  // A claim under the cap is read into memory that is taken but not touched
  // ahead of the data.
  const std::string claims = zip_archive({{"word/document.xml", "tiny", true, {}, {}, 0, 60u << 20}});
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const std::uint64_t before = status_kib("VmRSS");
  EXPECT_EQ(testing::failure(parse_msoffice, claims), "DOCX file missing word/document.xml");
  // The member claims 60 MiB and holds four bytes. Filling the claimed size in advance would push
  // the peak far above the 16 MiB allowed.
  EXPECT_LT(status_kib("VmHWM") - std::min(status_kib("VmHWM"), before), 16u * 1024);
  auto claimed = ZipArchive::open(core::as_bytes(claims));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->read_text("word/document.xml").error().description,
            "invalid Zip archive: member smaller than its declared size");
  const std::string zeros = testing::read_file(dir / "zeros.docx");
  auto honest = ZipArchive::open(core::as_bytes(zeros));
  ASSERT_TRUE(honest);
  // Here the declared size itself exceeds the cap, so the message names the cap and not a
  // mismatch.
  EXPECT_EQ(honest->read_text("word/document.xml").error().description,
            "unsupported Zip archive: member larger than 64 MiB");
}

}  // namespace
}  // namespace zarndb::parsers
