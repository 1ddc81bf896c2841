/*
 * Checks the PDF parser from the header up to whole documents. Short handmade inputs fix single
 * rules for the version, page count, information dictionary, strings, dates and text. Two
 * randomized tests then compare the parser with slow, plain versions of its scans: naive_close and
 * value_after for the information dictionary, naive_text for the text. naive_text calls the
 * parser's own read_literal_string and read_hex_string, so mistakes in those two show up only in
 * their separate test. The last test compares generated documents with saved output of the Poppler
 * tools.
 */
#include "zarndb-lib/engine/native_parsers/pdf.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/native_parsers/parser_test_util.h"

namespace zarndb::parsers {
namespace {

using testing::Json;

Json pdf(std::string_view bytes) { return testing::parsed(parse_pdf, bytes, "doc.pdf", "application/pdf"); }

// The length is checked before the signature: "%PDF" has four bytes and is reported as too small.
// The signature must start at byte 0, so one leading space is enough to reject a file.
TEST(PdfParserTest, RejectsOnlyShortFilesAndAMissingSignature) {
  EXPECT_EQ(testing::failure(parse_pdf, "%PDF"), "file too small to be a valid PDF");
  EXPECT_EQ(testing::failure(parse_pdf, ""), "file too small to be a valid PDF");
  EXPECT_EQ(testing::failure(parse_pdf, "hello world"), "not a PDF file (missing %PDF- magic)");
  EXPECT_EQ(testing::failure(parse_pdf, " %PDF-1.4\n"), "not a PDF file (missing %PDF- magic)");
  // Five bytes are the shortest accepted input. Each metadata key is still present, with empty
  // strings, a page count of 0 and the version "unknown".
  Json minimal = pdf("%PDF-");
  EXPECT_EQ(minimal["text"], "");
  EXPECT_EQ(minimal["title"], "");
  EXPECT_EQ(minimal["metadata"],
            Json::parse(R"({"author":"","content_type":"application/pdf","creation_date":"","creator":"",)"
                        R"("filename":"doc.pdf","format":"pdf","keywords":"","mod_date":"","page_count":0,)"
                        R"("producer":"","size":5,"subject":"","version":"unknown"})"));
}

TEST(PdfParserTest, VersionIsTheTrimmedRestOfTheHeaderLine) {
  // A carriage return ends the header line as well as a line feed, and an empty rest gives
  // "unknown". In the long case 15 bytes are kept, "1.7" and the twelve letters a to l.
  const std::pair<const char*, const char*> cases[] = {
      {"%PDF-1.4\n%rest", "1.4"},
      {"%PDF-\n1.7", "unknown"},
      {"%PDF- 2.0 \r\n", "2.0"},
      {"%PDF-1.7abcdefghijklmnopqrstuvwxyz", "1.7abcdefghijkl"},  // no line break: bytes 5 to 20
      {"%PDF-1.5\rx\n", "1.5"},
  };
  for (const auto& [bytes, version] : cases) EXPECT_EQ(pdf(bytes)["metadata"]["version"], version) << bytes;
}

TEST(PdfParserTest, CountsPageObjectsWrittenWithOneSpace) {
  // The three hits are "/Type /Page" before a space, before a slash and at the very end of the
  // input; "/Type /Pages" is not one.
  EXPECT_EQ(
      pdf("%PDF-1.4\n<< /Type /Pages >> << /Type /Page >> << /Type /Page/X >>\n/Type /Page")["metadata"]["page_count"],
      3);
  EXPECT_EQ(pdf("%PDF-1.4\n<< /Type/Page >> << /Type  /Page >> /Type /Pages")["metadata"]["page_count"], 0);
}

TEST(PdfParserTest, TrailerReferenceNamesTheInformationDictionary) {
  // The order of the objects matters: object 3 has the first title and so marks the fallback, and
  // object 12 stands before object 2 so that a search for "2 0 obj" hits inside "12 0 obj".
  const std::string objects =
      "%PDF-1.4\n"
      "3 0 obj << /Title (Outline entry) >> endobj\n"
      "12 0 obj << /Title (Twelve) /Author <4164 61> /Nested << /Subject (inner) >> /Subject (outer) >> endobj\n"
      "2 0 obj << /Title (Two) >> endobj\n";
  EXPECT_EQ(pdf(objects + "trailer << /Info 12 0 R >>")["title"], "Twelve");
  // Any mix of line breaks, tabs and spaces may stand between /Info and the number. The author's
  // hex digits 41 64 61 spell "Ada", with the blank between them skipped.
  Json twelve = pdf(objects + "trailer\n<< /Root 1 0 R /Info\n\t  12 0 R >>");
  EXPECT_EQ(twelve["title"], "Twelve");
  EXPECT_EQ(twelve["metadata"]["author"], "Ada");
  // Keys are found anywhere in the content, nested dictionaries included.
  EXPECT_EQ(twelve["metadata"]["subject"], "inner");
  // "2 0 obj" first occurs inside the header of object 12.
  EXPECT_EQ(pdf(objects + "trailer << /Info 2 0 R >>")["title"], "Twelve");
  // A reference the scan cannot read falls back to the first dictionary that
  // mentions an information key: here an outline entry.
  EXPECT_EQ(pdf(objects + "trailer << /Info 12  0 R >>")["title"], "Outline entry");
  // The same fallback applies to a wrong letter after the numbers, to an object that does not
  // exist and to a reference with no trailer keyword before it.
  EXPECT_EQ(pdf(objects + "trailer << /Info 12 0 X >>")["title"], "Outline entry");
  EXPECT_EQ(pdf(objects + "trailer << /Info 99 0 R >>")["title"], "Outline entry");
  EXPECT_EQ(pdf(objects + "<< /Info 12 0 R >>")["title"], "Outline entry");
  // The trailer must stand in the last 4 KiB.
  EXPECT_EQ(pdf(objects + "trailer << /Info 12 0 R >>" + std::string(4096, ' '))["title"], "Outline entry");
  // A dictionary found through the trailer is used even without any key.
  EXPECT_EQ(pdf("%PDF-1.4\n<< /Title (Scan) >> 7 0 obj << /Size 3 >> trailer << /Info 7 0 R >>")["title"], "");
}

// A reference, a name, a dictionary or a malformed hex string leaves the field empty. In the last
// case the lengths 30 and 10 are passed because the strings hold zero bytes, where a plain C
// string would end.
TEST(PdfParserTest, InformationValuesAreStringsOnly) {
  const Json out =
      pdf("%PDF-1.4\n<< /Title 5 0 R /Author\r\n(Ann) /Subject /Name /Keywords <4G> /Creator <<>> /Producer\f(P) "
          "/CreationDate (D:20240131123000Z) /ModDate <443A32303234> >>");
  EXPECT_EQ(out["title"], "");
  EXPECT_EQ(out["metadata"]["author"], "Ann");
  EXPECT_EQ(out["metadata"]["subject"], "");
  EXPECT_EQ(out["metadata"]["keywords"], "");
  EXPECT_EQ(out["metadata"]["creator"], "");
  EXPECT_EQ(out["metadata"]["producer"], "");  // a form feed is not skipped
  EXPECT_EQ(out["metadata"]["creation_date"], "2024-01-31T12:30:00Z");
  // The hex string is decoded first, to "D:2024", and then converted as a date with month and day
  // set to 01.
  EXPECT_EQ(out["metadata"]["mod_date"], "2024-01-01T00:00:00");
  // Byte strings are lossy UTF-8, whatever encoding they carry.
  EXPECT_EQ(pdf(std::string("%PDF-1.4\n<< /Title (\xFE\xFF\x00"
                            "A\x00"
                            "B) >>",
                            30))["title"],
            std::string("\xEF\xBF\xBD\xEF\xBF\xBD\x00"
                        "A\x00"
                        "B",
                        10));
}

TEST(PdfParserTest, LiteralAndHexadecimalStrings) {
  // Unknown escapes lose only their backslash, and octal digits stay as text, so \053 gives 053.
  // An unclosed string runs to the end of the input, and a byte that is not valid UTF-8 becomes
  // U+FFFD.
  const std::pair<std::string, std::string> literals[] = {
      {"(Hello \\(World\\))", "Hello (World)"},
      {"(a\\053b)", "a053b"},
      {"(x (nested) y) tail", "x (nested) y"},
      {"(n\\nr\\rt\\t\\\\)", "n\nr\rt\t\\"},
      {"(\\q\\b)", "qb"},
      {"(line\\\nbreak)", "line\nbreak"},
      {"(unclosed (still", "unclosed (still"},
      {"(ends in \\", "ends in \\"},
      {"(\xC3\xA9\xFF)", "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, text] : literals) EXPECT_EQ(read_literal_string(bytes), text) << bytes;

  // A missing last digit counts as 0, so <4> is 0x40, "@". The empty string from <> differs from
  // nullopt, which means a bad digit or no closing bracket. Reading stops at the first ">".
  const std::pair<std::string, std::optional<std::string>> hex[] = {
      {"<48 65 6C6C6F>", "Hello"}, {"<4>", "@"},           {"<>", ""},
      {"<\f48\t\r\n>", "H"},       {"<4G>", std::nullopt}, {"<48", std::nullopt},
      {"<48<>", std::nullopt},     {"<6c6C>x>", "ll"},
  };
  for (const auto& [bytes, text] : hex) EXPECT_EQ(read_hex_string(bytes), text) << bytes;
}

TEST(PdfParserTest, DatesConvertByPosition) {
  // A zone is read only after complete seconds: "202401311230Z" has 13 characters, so its Z is
  // dropped. An incomplete zone is dropped too, while text that does not start like a date comes
  // back trimmed but otherwise unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"D:2024", "2024-01-01T00:00:00"},
      {"D:20240131", "2024-01-31T00:00:00"},
      {"D:20240131123000Z", "2024-01-31T12:30:00Z"},
      {"D:202401311230Z", "2024-01-31T12:30:00"},
      {"D:20240131093000-05", "2024-01-31T09:30:00-05:00"},
      {"D:20240131093000+01'00'", "2024-01-31T09:30:00+01:00"},
      {"D:20240131093000+0130", "2024-01-31T09:30:00+01:30"},
      {"D:20240131093000-1", "2024-01-31T09:30:00"},
      {"D:20240131093000x0100", "2024-01-31T09:30:00"},
      {"  20240131093000Z  ", "2024-01-31T09:30:00Z"},
      {"D:2024013", "2024-01-01T00:00:00"},  // a day only partly present takes its default
      {"D:2024AB", "D:2024AB"},
      {"Jan 5", "Jan 5"},
      {" D:20 ", "D:20"},
      {"", ""},
  };
  for (const auto& [text, converted] : cases) EXPECT_EQ(convert_pdf_date(text), converted) << text;
}

// The /Length of 99 is not the real length; these tests rely on the data ending at "endstream".
std::string with_stream(std::string_view content) {
  return "%PDF-1.4\n1 0 obj << /Length 99 >>\nstream\n" + std::string(content) + "\nendstream\nendobj\n";
}

TEST(PdfParserTest, TextComesFromStringsInTextObjectsOfUncompressedStreams) {
  // No show operator is needed, since a string counts merely by standing between BT and ET. Each
  // string is a piece of its own, so (Wor) and (ld) stay two words. In the case that is too short,
  // "BT(x)ET" and its line feed make 8 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {with_stream("BT /F1 12 Tf (Hello) Tj [(Wor) -20 (ld)] TJ ET"), "Hello Wor ld"},
      {with_stream("BT <48656C6C6F> Tj << /A 1 >> (  ) Tj <20> Tj ET BT (next)' ET (outside) Tj"), "Hello next"},
      {with_stream("BT ( spaced \n\t out ) Tj ET"), "spaced out"},
      // The first ET ends the text object, even inside a string.
      {with_stream("BT (a ET b) Tj ET"), "a"},
      // An unclosed string is taken to the end of the text object, and the
      // scan goes on one byte later.
      {with_stream("BT (abc (def) ET"), "abc (def) def"},
      {with_stream("BT ((a ET"), "(a a"},
      {"%PDF-1.4\nstream\r\nBT (crlf) ET endstream", "crlf"},
      {"%PDF-1.4\nstream\rBT (cr) ET endstream", "cr"},
      {"%PDF-1.4\nstreamX BT (no) ET endstream stream\nBT (yes) ET endstream", "yes"},
      {"%PDF-1.4\nstream\nBT (x) ET", ""},  // no endstream
      {"%PDF-1.4\nstream\nBT(x)ET\n", ""},  // fewer than 9 bytes after the data start
      {"%PDF-1.4\nstream\nBT (x) endstream ET", ""},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(pdf(bytes)["text"], text) << bytes;
}

// --- the scans against their plain quadratic forms, on random inputs ---

std::size_t naive_close(std::string_view d, std::size_t open) {
  // Finds the ">>" that matches the "<<" at open, or npos if there is none. The caller must pass
  // the position of a "<<"; otherwise a ">>" at depth 0 would wrap the unsigned counter.
  std::size_t depth = 0;
  for (std::size_t i = open; i + 1 < d.size();) {
    if (d.compare(i, 2, "<<") == 0) {
      ++depth;
      // Both bytes are consumed, so "<<<" is one opening followed by a single "<".
      i += 2;
    } else if (d.compare(i, 2, ">>") == 0) {
      if (depth == 1) return i;
      --depth;
      i += 2;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// Understands only the form the random tokens use, the key, one space and a parenthesis. For
// "/Title (t3)" the key is 6 long, so the value starts at 8 and ends before the ")" at 10.
std::string value_after(std::string_view content, std::string_view key) {
  const std::size_t at = content.find(std::string(key) + " (");
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + key.size() + 2;
  return std::string(content.substr(start, content.find(')', start) - start));
}

TEST(PdfParserTest, InformationScanPicksWhatTheWalkFromEveryOpenPicks) {
  const char* tokens[] = {"<<", ">>", "<", ">", " ", "x", "<<<", ">>>", "/Title (t#)", "/Author (a#)", "/Producer"};
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(13);
  for (int round = 0; round < 3000; ++round) {
    std::string d = "%PDF-1.4\n";
    const int n = 1 + int(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::string t = tokens[rng() % std::size(tokens)];
      // The index makes each value unique, so picking the wrong dictionary shows up as a different
      // title or author.
      if (const auto hash = t.find('#'); hash != std::string::npos) t.replace(hash, 1, std::to_string(i));
      d += t;
    }
    std::string title, author;
    for (std::size_t p = d.find("<<"); p != std::string::npos; p = d.find("<<", p + 2)) {
      const std::size_t c = naive_close(d, p);
      // An opening without a close is passed over, but a dictionary nested inside it can still be
      // chosen later.
      if (c == std::string::npos) continue;
      const std::string_view content = std::string_view(d).substr(p + 2, c - p - 2);
      bool marked = false;
      for (const char* key : {"/Title", "/Author", "/Creator", "/Producer"}) {
        marked = marked || content.find(key) != std::string_view::npos;
      }
      // The first dictionary with a marking key wins, even if it holds just /Producer and both
      // values stay empty.
      if (marked) {
        title = value_after(content, "/Title");
        author = value_after(content, "/Author");
        break;
      }
    }
    // The tokens contain no trailer, so the parser has to take its fallback scan here.
    Json out = pdf(d);
    ASSERT_EQ(out["title"], title) << d;
    ASSERT_EQ(out["metadata"]["author"], author) << d;
  }
}

// The text extraction as written: every "(" read to its close or to the end
// of the text object, with the same allowance for unclosed strings.
std::string naive_text(std::string_view d) {
  std::vector<std::string> pieces;
  // Rereading unclosed strings from each "(" is capped at the document's size in total. "((a "
  // before ET costs 4 bytes, then 3 for the next "(".
  std::size_t budget = d.size();
  const auto add = [&](std::string value) {
    if (value.find_first_not_of(" \t\n\r\f") != std::string::npos) pieces.push_back(std::move(value));
  };
  std::size_t pos = 0;
  while (true) {
    const std::size_t k = d.find("stream", pos);
    if (k == std::string_view::npos) break;
    std::size_t start = k + 6;
    if (start < d.size() && d[start] == '\r') {
      ++start;
      if (start < d.size() && d[start] == '\n') ++start;
    } else if (start < d.size() && d[start] == '\n') {
      ++start;
    } else {
      pos = k + 6;
      continue;
    }
    // Nine bytes is the length of "endstream". start cannot exceed the size, so the subtraction
    // does not wrap.
    if (d.size() - start < 9) break;
    const std::size_t stop = d.find("endstream", start);
    if (stop == std::string_view::npos) break;
    // The view starts at 0 and not at start, so positions found in data are also valid in d.
    const std::string_view data = d.substr(0, stop);
    for (std::size_t at = start;;) {
      const std::size_t bt = data.find("BT", at);
      if (bt == std::string_view::npos) break;
      const std::size_t et = data.find("ET", bt + 2);
      if (et == std::string_view::npos) break;
      for (std::size_t i = bt + 2; i < et;) {
        if (d[i] == '(') {
          // The close, by the depth walk in which a backslash skips a byte.
          std::size_t close = std::string_view::npos, depth = 0;
          for (std::size_t j = i; j < et; ++j) {
            if (d[j] == '\\') {
              ++j;
            } else if (d[j] == '(') {
              ++depth;
            } else if (d[j] == ')' && --depth == 0) {
              close = j;
              break;
            }
          }
          const std::string value = read_literal_string(d.substr(i, et - i));
          if (close != std::string_view::npos) {
            add(value);
            i = close + 1;
          } else {
            // A string too long for what is left is skipped without charge, so a shorter one later
            // may still fit.
            if (et - i <= budget) {
              budget -= et - i;
              add(value);
            }
            // Moving on by one byte lets strings inside the unclosed one be found as well, which
            // is how "(abc (def) " also yields "def".
            ++i;
          }
        } else if (d[i] == '<' && (i + 1 >= et || d[i + 1] != '<')) {
          const std::size_t gt = data.substr(0, et).find('>', i);
          std::optional<std::string> value;
          if (gt != std::string_view::npos) value = read_hex_string(d.substr(i, gt + 1 - i));
          if (value) {
            add(*value);
            i = gt + 1;
          } else {
            ++i;
          }
        } else {
          // After "<<" this steps one byte only, so the second "<" is tried as a hex string of its
          // own: "<<48>" yields "H".
          ++i;
        }
      }
      at = et + 2;
    }
    // Skips the whole word; otherwise the next search would find the "stream" inside "endstream"
    // and could take the following line break as the start of data.
    pos = stop + 9;
  }
  std::string joined, out;
  for (const auto& p : pieces) joined += p + " ";
  std::istringstream words(joined);
  for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(PdfParserTest, TextScanAgreesWithTheWalkFromEveryString) {
  // BT and ET among the tokens cut strings and text objects at random places, and the brackets and
  // backslashes produce unclosed, nested and escaped strings.
  const char* tokens[] = {"(", ")", "\\", "\\(", "\\)", "<", ">", "48", "a", "b ", " ", "BT", "ET", "<<"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string body = "BT ";
    const int n = 1 + int(rng() % 60);
    for (int i = 0; i < n; ++i) body += tokens[rng() % std::size(tokens)];
    const std::string d = with_stream(body + " ET");
    ASSERT_EQ(pdf(d)["text"], naive_text(d)) << d;
  }
}

// --- a real document ---

std::map<std::string, std::string> pdfinfo_fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Splitting at the first colon keeps values that contain colons themselves, such as times, in
    // one piece.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t value = line.find_first_not_of(' ', colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

TEST(PdfParserTest, GeneratedDocumentReadsAsThePopplerToolsReadIt) {
  const auto dir = testing::fixture_dir("pdf");
  const std::string qdf = testing::read_file(dir / "report_qdf.pdf");
  const auto info = pdfinfo_fields(testing::read_file(dir / "pdfinfo.txt"));
  const auto iso = pdfinfo_fields(testing::read_file(dir / "pdfinfo_iso.txt"));
  Json out = pdf(qdf);
  const Json& m = out["metadata"];
  EXPECT_EQ(m["page_count"], std::stoi(info.at("Pages")));
  EXPECT_EQ(out["title"], info.at("Title"));
  EXPECT_EQ(m["author"], info.at("Author"));
  EXPECT_EQ(m["subject"], info.at("Subject"));
  EXPECT_EQ(m["keywords"], info.at("Keywords"));
  EXPECT_EQ(m["creator"], info.at("Creator"));
  EXPECT_EQ(m["producer"], info.at("Producer"));
  EXPECT_EQ(m["version"], info.at("PDF version"));
  // To the second: pdfinfo writes the zone as "-05", this parser as "-05:00".
  EXPECT_EQ(m["creation_date"].get<std::string>().substr(0, 19), iso.at("CreationDate").substr(0, 19));
  // The first 19 characters are the date and time without the zone, as in "2024-01-31T09:30:00".
  EXPECT_EQ(m["mod_date"].get<std::string>().substr(0, 19), iso.at("ModDate").substr(0, 19));
  // The two dates must differ, or a parser that swapped them would pass the checks above.
  EXPECT_NE(m["creation_date"], m["mod_date"]);
  // The parsed text is a Json string, so the overload for several texts is chosen; iterating over
  // a single JSON string yields just that string.
  EXPECT_EQ(testing::words(out["text"]), testing::words(testing::read_file(dir / "pdftotext.txt")));
  // Guards against the comparison above passing because both sides are empty.
  EXPECT_FALSE(testing::words(out["text"]).empty());

  // The original's content streams are compressed: no text, the same information.
  Json original = pdf(testing::read_file(dir / "report.pdf"));
  EXPECT_EQ(original["text"], "");
  EXPECT_EQ(original["title"], info.at("Title"));
  EXPECT_EQ(original["metadata"]["page_count"], std::stoi(info.at("Pages")));
}

}  // namespace
}  // namespace zarndb::parsers
