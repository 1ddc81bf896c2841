/*
 * Runs short documents through parse_html and compares the title, text and metadata of the
 * resulting JSON. The bytes decide whether a document is treated as HTML or XML, and that decides
 * which metadata can be expected, so inputs for HTML features carry an html tag, often added by
 * html_doc. Most tests loop over a table of inputs and expected values and print the input when a
 * row fails. Entity decoding is also tested directly, and the heading search is compared with a
 * slower one written here on random documents.
 */
#include "zarndb-lib/engine/native_parsers/html.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/engine/native_parsers/parser_test_util.h"

namespace zarndb::parsers {
namespace {

using testing::Json;

// Name and content type stay the same for all documents, so differing results can come from the
// bytes alone.
Json html(std::string_view bytes) { return testing::parsed(parse_html, bytes, "page.html", "text/html"); }
std::string html_doc(std::string_view body) { return "<html><body>" + std::string(body) + "</body></html>"; }

TEST(HtmlParserTest, KindComesFromTheContentNotTheContentType) {
  EXPECT_EQ(html("<!DOCTYPE HTML><p>x")["metadata"]["format"], "html");
  EXPECT_EQ(html("<HTML><p>x")["metadata"]["format"], "html");
  Json xml = html("<p>no html marker</p>");
  EXPECT_EQ(xml["metadata"]["format"], "xml");
  EXPECT_EQ(xml["metadata"]["root_element"], "p");
  EXPECT_FALSE(xml["metadata"].contains("headings"));
  // XHTML is HTML: namespaces are not reported.
  Json xhtml = html("<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><title>T</title>");
  EXPECT_EQ(xhtml["metadata"]["format"], "html");
  EXPECT_FALSE(xhtml["metadata"].contains("namespaces"));
  EXPECT_EQ(xhtml["title"], "T");
}

TEST(HtmlParserTest, TitleThenFirstHeadingThenEmpty) {
  EXPECT_EQ(html("<html><title>  A &amp; B  </title>")["title"], "A & B");
  EXPECT_EQ(html("<html><TITLE lang=en>Line\nbreak <b>kept</b></TITLE>")["title"], "Line\nbreak <b>kept</b>");
  // A title element that is present but empty still counts: the result is "" and the heading is
  // not used instead.
  EXPECT_EQ(html("<html><title></title><h1>Head</h1>")["title"], "");
  EXPECT_EQ(html(html_doc("<h2>Intro</h2><h1>Later</h1>"))["title"], "Intro");
  EXPECT_EQ(html(html_doc("<p>none</p>"))["title"], "");
  EXPECT_EQ(html("<html><title>unclosed")["title"], "");
  EXPECT_EQ(html("<p>x</p><h1>xml</h1>")["title"], "");
}

TEST(HtmlParserTest, MetaTagsMatchTheirNameCaseInsensitively) {
  // No value means that the key is absent, while "" means that it is present and empty. The name
  // has to be quoted, but the content may be bare, as the keywords check after the loop shows with
  // a,b.
  const std::pair<std::string, std::optional<std::string>> descriptions[] = {
      {R"(<meta content="x" name="Description">)", "x"},
      {R"(<META NAME = 'description' CONTENT = 'Mixed Case &amp; kept'>)", "Mixed Case & kept"},
      {R"(<meta name=description content=x>)", std::nullopt},
      {R"(<meta name="description" content=>)", ""},
      {R"(<meta name="description" content="unclosed>)", std::nullopt},
      {R"(<meta property="og:name" name="description" content="x">)", std::nullopt},
      {R"(<meta name="description" data="content" content="x">)", std::nullopt},
      {R"(<meta name="keywords" content="k"><meta name="description" content="  second  ">)", "  second  "},
  };
  for (const auto& [tags, expected] : descriptions) {
    Json m = html("<html><head>" + tags + "</head>")["metadata"];
    if (expected) {
      EXPECT_EQ(m["description"], *expected) << tags;
    } else {
      EXPECT_FALSE(m.contains("description")) << tags;
    }
  }
  EXPECT_EQ(html(R"(<html><meta name="keywords" content=a,b>)")["metadata"]["keywords"], "a,b");
}

TEST(HtmlParserTest, HeadingsInDocumentOrder) {
  // A heading needs a blank or '>' right after its digit, and its text runs to the closing tag of
  // the same level. The nested h2 is therefore part of "outer inner rest" and not listed again,
  // while an unclosed h1 is passed over and the h2 inside it is found. Tags vanish without leaving
  // a blank, and a stray '>' vanishes too, which leaves two blanks in "a  b".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"<h1>Hello <b>World</b></h1>", {"Hello World"}},
      {"<h1>Hello<br>World</h1>", {"HelloWorld"}},
      {"<h1></h1><h2> a &lt; b </h2>", {"a < b"}},
      {"<h3 class=x>Three</h3><h1>One</h1>", {"Three", "One"}},
      {"<h1\n>no</h1><h1\t>no</h1><h10>no</h10><h2>yes</h2>", {"yes"}},
      {"<h1>outer <h2>inner</h2> rest</h1>", {"outer inner rest"}},
      {"<h1>unclosed <h2>two</h2>", {"two"}},
      {"<h1>a > b</h1>", {"a  b"}},
  };
  for (const auto& [body, headings] : cases) {
    EXPECT_EQ(html(html_doc(body))["metadata"]["headings"], Json(headings)) << body;
  }
}

TEST(HtmlParserTest, LinksAreATagsFollowedByABlankOrTheirEnd) {
  EXPECT_EQ(
      html(html_doc("<a href=\"x\">1</a><A>2</A><a\nhref=y>3</a><abbr>no</abbr><area>"))["metadata"]["link_count"], 3);
  // The count is a plain scan of the source: the tags in the script and in the comment count, and
  // so does the "<a" cut off by the end of input.
  EXPECT_EQ(html("<html><script>'<a>'</script><!-- <a> --><a")["metadata"]["link_count"], 3);
}

TEST(HtmlParserTest, TextDropsMarkupCommentsScriptsAndStyles) {
  // A tag becomes a blank and runs of blanks shrink to one. Anything from '<' to the next '>' is a
  // tag, so "a < b > c" loses its b, and the CDATA row loses all up to the '>' after x. Entity
  // names are case-sensitive, which leaves &AMP; as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"<p>x</p><script>var a = \"<p>\";</script><p>y</p>", "x y"},
      {"<p>kept</p><script type=x>gone", "kept"},
      {"<p>a</p><style>p{}</style><STYLE>q{}</STYLE><style/>b", "a b"},
      {"<scripts>shown</scripts><script/>too", "shown too"},
      {"a <!-- c --> b <!-- unterminated", "a b"},
      {"a &lt;b&gt; c", "a <b> c"},
      {"&copy; &#65;&#x41;&#+65; &#xD800; &AMP; &nbsp;x", "&copy; AAA &#xD800; &AMP; x"},
      {"a < b > c", "a c"},
      {"<![CDATA[x > y]]>", "y]]>"},
      {"tail <b", "tail"},
      {"", ""},
  };
  for (const auto& [doc, text] : cases) {
    Json out = html(doc);
    EXPECT_EQ(out["text"], text) << doc;
    EXPECT_EQ(out["metadata"]["line_count"], text.empty() ? 0 : 1) << doc;
  }
  // The bytes E3 80 80 are U+3000, an ideographic space, which separates words like an ASCII
  // blank.
  EXPECT_EQ(html("one  two\n\nthree\xE3\x80\x80"
                 "four")["metadata"]["word_count"],
            4);
}

TEST(HtmlParserTest, CharacterReferences) {
  // A reference that cannot be decoded is copied unchanged, such as a surrogate, a value above
  // 10FFFF or one that overflows 32 bits. The limit of twelve counts characters, not bytes: twelve
  // two-byte letters use it up, and the &amp; behind them is decoded. With eleven letters the next
  // '&' is the twelfth character, so it is consumed and "lt;" stays.
  const std::pair<const char*, const char*> cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;&nbsp;", "<>&\"' "},
      {"&#65;&#x41;&#X41;&#+65;&#x+41;", "AAAAA"},
      {"&#xD800; &#x110000; &#4294967296; &#-1; &#; &; &#x;", "&#xD800; &#x110000; &#4294967296; &#-1; &#; &; &#x;"},
      {"&#x10FFFF;&#x2028;", "\xF4\x8F\xBF\xBF\xE2\x80\xA8"},
      {"&abcdefghijkl;", "&abcdefghijkl;"},    // twelve characters: a name, unknown
      {"&abcdefghijklm;", "&abcdefghijklm;"},  // thirteen: no name, copied
      {"&abcdefghijk&lt;", "&abcdefghijk&lt;"},
      {"&abcdefghijkl&lt;", "&abcdefghijkl<"},  // scanning resumes after the twelve
      {"&\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9&amp;",
       "&\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9&"},
      {"tail &am", "tail &am"},
      {"&&amp;", "&&amp;"},
  };
  for (const auto& [text, decoded] : cases) {
    EXPECT_EQ(decode_entities(text), decoded) << text;
  }
  // Kept out of the table because a C string holding just a NUL would compare as empty.
  EXPECT_EQ(decode_entities("&#0;"), std::string(1, '\0'));
}

TEST(HtmlParserTest, XmlRootElementAndItsNamespaces) {
  Json svg = html("<?xml version=\"1.0\"?><!-- c --><svg:svg xmlns:svg=\"urn:a\" xmlns=\"urn:b\">");
  EXPECT_EQ(svg["metadata"]["root_element"], "svg:svg");
  EXPECT_EQ(svg["metadata"]["namespaces"], Json::parse(R"(["urn:a","urn:b"])"));
  EXPECT_EQ(svg["title"], "");
  // A null means that the key must be absent. The declaration xmlns:a has no value of its own and
  // takes the next quoted one, so "shared" is listed twice.
  const std::pair<std::string, Json> cases[] = {
      {"<r xmlns=urn:b>", nullptr},
      {"<r XMLNS = 'urn:C' xmlns:p='x' xmlns:q=\"y\"/>", Json::parse(R"(["urn:C","x","y"])")},
      {"<r xmlns:a xmlns:b=\"shared\">", Json::parse(R"(["shared","shared"])")},
      {"<r xmlnsx=\"no\" xmlns\t=\"no\">", nullptr},
      {"<!DOCTYPE r><!-->x<r xmlns=\"after\">", Json::parse(R"(["after"])")},
      {"</end><r/>", nullptr},
  };
  for (const auto& [doc, namespaces] : cases) {
    Json m = html(doc)["metadata"];
    if (namespaces.is_null()) {
      EXPECT_FALSE(m.contains("namespaces")) << doc;
    } else {
      EXPECT_EQ(m["namespaces"], namespaces) << doc;
    }
  }
  EXPECT_EQ(html("<!DOCTYPE r><!-->x<r a=1>")["metadata"]["root_element"], "r");
  EXPECT_EQ(html("</end><r/>")["metadata"]["root_element"], "r");
  Json empty = html("");
  EXPECT_EQ(empty["text"], "");
  EXPECT_EQ(empty["metadata"]["line_count"], 0);
  EXPECT_EQ(empty["metadata"]["word_count"], 0);
  EXPECT_FALSE(empty["metadata"].contains("root_element"));
  EXPECT_FALSE(html("<!-- open")["metadata"].contains("root_element"));
  EXPECT_FALSE(html("text <")["metadata"].contains("root_element"));
}

TEST(HtmlParserTest, RejectsBytesThatAreNotUtf8) {
  EXPECT_EQ(testing::failure(parse_html, "\xFF\xFE<html>"),
            "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  // The three bytes of "<p>" come first, so the cut-off sequence starts at index 3.
  EXPECT_EQ(testing::failure(parse_html, "<p>\xE2\x82"), "invalid UTF-8: incomplete utf-8 byte sequence from index 3");
}

// The heading search as written: six patterns searched afresh every round.
std::vector<std::string> naive_headings(const std::string& doc) {
  // Lowering byte by byte keeps the length, so positions found in lower also index doc.
  std::string lower = doc;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < doc.size()) {
    std::size_t at = std::string::npos;
    char digit = 0;
    for (char d = '1'; d <= '6'; ++d) {
      const std::size_t f = lower.find(std::string("<h") + d, p);
      // A pattern that is not found yields npos, which is never below at, so the earliest match of
      // the six wins.
      if (f < at) {
        at = f;
        digit = d;
      }
    }
    if (at == std::string::npos) break;
    const std::size_t gt = lower.find('>', at);
    if (gt == std::string::npos) break;
    const std::size_t q = gt + 1;
    // Reading at + 3 stays in range, because the '>' found above lies at that position or later.
    if (lower[at + 3] != ' ' && lower[at + 3] != '>') {
      p = q;
      continue;
    }
    const std::size_t close = lower.find(std::string("</h") + digit + ">", q);
    if (close == std::string::npos) {
      p = q;
      continue;
    }
    std::string inner;
    bool in_tag = false;
    for (char c : doc.substr(q, close - q)) {
      if (c == '<') {
        in_tag = true;
      } else if (c == '>') {
        in_tag = false;
      } else if (!in_tag) {
        inner += c;
      }
    }
    // Trimming comes before decoding, so blanks written as references survive.
    const std::size_t b = inner.find_first_not_of(" \t\n\r\f\v"), e = inner.find_last_not_of(" \t\n\r\f\v");
    if (b != std::string::npos) out.push_back(decode_entities(inner.substr(b, e - b + 1)));
    // The closing tag is five characters long. Resuming behind it skips headings nested in this
    // one.
    p = close + 5;
  }
  return out;
}

TEST(HtmlParserTest, HeadingSearchAgreesWithSearchingEveryPatternAfresh) {
  const char* tokens[] = {"<h1>", "<h2>", "</h1>", "</h2>", "<h3 ", "</h3>", "<h1",
                          ">",    "<",    "x",     " ",     "<h6>", "</h6>"};
  // A fixed seed makes the documents the same on each run. The tokens include fragments such as
  // "<h1" and ">", which join into tags by chance.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string doc = "<html>";
    const int n = 1 + int(rng() % 30);
    for (int i = 0; i < n; ++i) doc += tokens[rng() % std::size(tokens)];
    // The "<html>" prefix makes the parser report headings, and it must give an empty array when
    // there are none.
    ASSERT_EQ(html(doc)["metadata"]["headings"], Json(naive_headings(doc))) << doc;
  }
}

}  // namespace
}  // namespace zarndb::parsers
