// The share notification mail: the whole HTML and plain-text bodies of one
// share, and the text helpers' edge cases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarndb-lib/notify/share_email.h"

namespace zarndb::notify {
namespace {

// The inputs are chosen to need escaping in three places: the sharer's name, a quoted file name
// and the & of the link. Both bodies are compared whole, so a change of whitespace fails as well.
TEST(ShareEmail, GoldenBodiesOfOneShare) {
  const ShareEmail mail = build_share_notification_email(
      "A & B <x>", {"/docs/", "/docs/a \"b\".txt"}, "crudl...", "https://db.example/?page=files&path=/docs/");
  // The subject is plain text and keeps & and < as they are; only the HTML body is escaped.
  EXPECT_EQ(mail.subject, "A & B <x> shared files with you");
  // The bytes before each path are UTF-8 emoji: a folder (U+1F4C1) for a path ending in a slash, a
  // page (U+1F4C4) for the others.
  EXPECT_EQ(mail.html_body,
            "<!DOCTYPE html>\n"
            "<html>\n"
            "<body style=\"font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;margin:0;"
            "padding:0;background:#f6f8fa;\">\n"
            "  <div style=\"max-width:560px;margin:40px auto;background:#ffffff;border-radius:8px;"
            "border:1px solid #d0d7de;overflow:hidden;\">\n"
            "    <div style=\"padding:32px;\">\n"
            "      <h2 style=\"margin:0 0 16px;color:#24292f;font-size:20px;\">A &amp; B &lt;x&gt; shared files with "
            "you</h2>\n"
            "      <div style=\"margin-bottom:20px;\">\n"
            "        <div style=\"font-size:14px;color:#57606a;margin-bottom:8px;font-weight:600;\">Files:</div>\n"
            "        <ul style=\"list-style:none;padding:0;margin:0;font-size:14px;color:#24292f;\">\n"
            "      <li style=\"padding:4px 0;\">\xF0\x9F\x93\x81 /docs/</li>\n"
            "      <li style=\"padding:4px 0;\">\xF0\x9F\x93\x84 /docs/a &quot;b&quot;.txt</li>\n"
            "        </ul>\n"
            "      </div>\n"
            "      <div style=\"margin-bottom:24px;font-size:14px;color:#57606a;\">\n"
            "        Permission: <strong style=\"color:#24292f;\">Can edit</strong>\n"
            "      </div>\n"
            "      <a href=\"https://db.example/?page=files&amp;path=/docs/\" style=\"display:inline-block;"
            "padding:10px 24px;background:#e87400;color:#ffffff;text-decoration:none;border-radius:6px;"
            "font-weight:600;font-size:14px;\">View Files</a>\n"
            "    </div>\n"
            "    <div style=\"padding:16px 32px;background:#f6f8fa;border-top:1px solid #d0d7de;font-size:12px;"
            "color:#57606a;\">\n"
            "      Sent from ZarnDB\n"
            "    </div>\n"
            "  </div>\n"
            "</body>\n"
            "</html>");
  // The text body carries the raw name, paths and link; escaping here would show entities to the
  // reader and break the link.
  EXPECT_EQ(mail.text_body,
            "A & B <x> shared files with you\n\nFiles:\n  - /docs/\n  - /docs/a \"b\".txt\n\nPermission: Can edit\n\n"
            "View Files: https://db.example/?page=files&path=/docs/\n\n--\nSent from ZarnDB");
}

// Without paths the list is an empty string, but the line break after it stays, which leaves one
// blank line in the HTML and an extra one in the text.
TEST(ShareEmail, AnEmptyPathListLeavesEmptyLines) {
  const ShareEmail mail = build_share_notification_email("Ann", {}, "crudlify", "/?page=files&path=/");
  EXPECT_NE(mail.html_body.find("color:#24292f;\">\n\n        </ul>"), std::string::npos);
  EXPECT_NE(mail.text_body.find("Files:\n\n\nPermission: Full access"), std::string::npos);
  EXPECT_TRUE(mail.text_body.ends_with("path=/\n\n--\nSent from ZarnDB"));
}

// Labels go by the pattern of the letters. A dash counts like a dot, and c beside r and l still
// reads as "View only". Anything unrecognised comes back unchanged, so "CRUDLIFY" and "crudli.."
// are their own labels.
TEST(ShareEmail, PermissionLabels) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"crudlify", "Full access"}, {"crudl...", "Can edit"}, {"cr..l...", "View only"}, {".r..l...", "View only"},
      {"-r--l---", "View only"},   {"CRUDLIFY", "CRUDLIFY"}, {"crudli..", "crudli.."}, {"r", "r"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(share_permission_label(text), label) << text;
}

// html_escape leaves single quotes alone, so its result fits double-quoted attributes, as the mail
// uses. It does not detect text that is already escaped: "&lt;" becomes "&amp;lt;".
TEST(ShareEmail, TextHelpers) {
  EXPECT_EQ(html_escape("a'b"), "a'b");
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(html_escape("<\"&\">"), "&lt;&quot;&amp;&quot;&gt;");
  // Encoding works byte by byte: the two UTF-8 bytes of the umlaut become %C3%9C. Slashes stay, so
  // the path keeps its segments.
  EXPECT_EQ(percent_encode_path("/My Files/\xC3\x9C.txt"), "/My%20Files/%C3%9C.txt");
  EXPECT_EQ(percent_encode_path("/a~b_c-d.e"), "/a~b_c-d.e");
  // Both characters have a meaning in a URL; left bare, the ? would start a query and the & would
  // split it.
  EXPECT_EQ(percent_encode_path("/q?&"), "/q%3F%26");
  // An empty path does not end in a slash, so it gets the page icon.
  EXPECT_EQ(share_email_list_item(""), "      <li style=\"padding:4px 0;\">\xF0\x9F\x93\x84 </li>");
}

}  // namespace
}  // namespace zarndb::notify
