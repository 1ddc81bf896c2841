/*
 * Parses mailboxes and assembles a complete mail as text, with CR LF line ends. parse_mailbox
 * splits "Name <address>" into a Mailbox, and build_alternative_message writes the headers and two
 * base64 parts, one plain and one HTML. Header values that are not printable ASCII become encoded
 * words, and line breaks are refused in both functions, because a break inside a value would start
 * a new header.
 */
#include "zarndb-lib/notify/mime_message.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/clock.h"
#include "zarndb-lib/core/random.h"

namespace zarndb::notify {

namespace {

// The longest encoded line MIME allows, not counting CR LF.
constexpr std::size_t kBase64LineLength = 76;

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7e).
// Tabs fail too.
bool is_ascii_printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A header value as an encoded word when it is not plain printable ASCII.
std::string header_value(std::string_view text) {
  if (is_ascii_printable(text)) return std::string(text);
  return "=?utf-8?b?" + core::base64_encode(core::as_bytes(text)) + "?=";
}

// A display name: atoms as they are, specials quoted, non-ASCII encoded.
std::string display_name(std::string_view name) {
  if (!is_ascii_printable(name)) return header_value(name);
  // A comma or dot is not in the set, so "Smith, J." is quoted; unquoted, the comma would separate
  // two addresses.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    // Inside quotes these two characters need a backslash; parse_mailbox removes it again.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A practical check rather than the full address grammar: quoted local parts and bracketed address
// literals are refused, while bytes from 0x80 up pass.
std::expected<std::string, std::string> check_address(std::string_view a) {
  if (a.empty()) return std::unexpected(std::string("empty address"));
  const std::size_t at = a.rfind('@');
  if (at == std::string_view::npos) return std::unexpected(std::string("missing '@'"));
  if (at == 0) return std::unexpected(std::string("missing user before '@'"));
  if (at + 1 == a.size()) return std::unexpected(std::string("missing domain after '@'"));
  for (char c : a) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || std::string_view("<>()[]\\,;:\"").find(c) != std::string_view::npos) {
      return std::unexpected("invalid character in address: '" + std::string(1, c) + "'");
    }
  }
  if (a.substr(at + 1).find('@') != std::string_view::npos) return std::unexpected(std::string("invalid domain"));
  return std::string(a);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string rfc5322_date(std::uint64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // Converts to UTC, which makes the fixed "+0000" below correct, and fills a local struct instead
  // of shared storage.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

void append_base64_lines(std::string& out, std::string_view body) {
  const std::string encoded = core::base64_encode(core::as_bytes(body));
  for (std::size_t i = 0; i < encoded.size(); i += kBase64LineLength) {
    // append stops at the end of the string, so the last line may be shorter: 60 body bytes encode
    // to 80 characters, written as 76 and 4. An empty body adds nothing.
    out.append(encoded, i, kBase64LineLength);
    out.append("\r\n");
  }
}

}  // namespace

std::string Mailbox::header_text() const {
  // A missing name and an empty one give the same header, the bare address.
  if (!name || name->empty()) return address;
  return display_name(*name) + " <" + address + ">";
}

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  if (has_line_break(text)) return std::unexpected(std::string("line break in mailbox"));
  const std::string_view t = trim(text);
  const std::size_t open = t.rfind('<');
  Mailbox m;
  if (open == std::string_view::npos) {
    auto a = check_address(t);
    if (!a) return std::unexpected(a.error());
    m.address = std::move(*a);
    return m;
  }
  if (t.back() != '>') return std::unexpected(std::string("missing '>' after the address"));
  auto a = check_address(t.substr(open + 1, t.size() - open - 2));
  if (!a) return std::unexpected(a.error());
  m.address = std::move(*a);
  std::string_view name = trim(t.substr(0, open));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string unquoted;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
      // A backslash is dropped and the character after it kept. One directly before the closing
      // quote has nothing to escape and stays.
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      unquoted.push_back(name[i]);
    }
    m.name = std::move(unquoted);
  } else if (name.find('"') != std::string_view::npos) {
    return std::unexpected(std::string("unbalanced quote in the display name"));
  } else if (!name.empty()) {
    m.name = std::string(name);
  }
  return m;
}

std::expected<std::string, std::string> build_alternative_message(const MailContent& mail) {
  // Repeats the parser's check because MailContent and its mailboxes can also be filled directly.
  if (has_line_break(mail.subject)) return std::unexpected(std::string("line break in the subject"));
  for (const Mailbox* m : {&mail.from, &mail.to}) {
    if (has_line_break(m->address) || (m->name && has_line_break(*m->name))) {
      return std::unexpected(std::string("line break in a mailbox"));
    }
  }
  // Twelve random bytes give 24 hex digits, used for both the boundary and the Message-ID.
  // Randomness keeps the boundary from matching body text and the IDs distinct.
  const std::string token = core::to_hex(core::random_bytes(12));
  const std::string boundary = "zarndb-" + token;
  // If the address had no "@", npos + 1 would wrap to 0 and the whole address would be used.
  const std::string domain = mail.from.address.substr(mail.from.address.rfind('@') + 1);

  std::string out;
  // Base64 grows a body by a third plus line ends, so twice its size is ample.
  out.reserve(1024 + 2 * (mail.text_body.size() + mail.html_body.size()));
  out += "From: " + mail.from.header_text() + "\r\n";
  out += "To: " + mail.to.header_text() + "\r\n";
  out += "Subject: " + header_value(mail.subject) + "\r\n";
  out += "Date: " + rfc5322_date(core::now_ms()) + "\r\n";
  out += "Message-ID: <" + token + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  // The order matters: in multipart/alternative the later part is the preferred one, so HTML
  // follows plain text.
  const std::pair<const char*, const std::string*> parts[] = {{"text/plain", &mail.text_body},
                                                              {"text/html", &mail.html_body}};
  for (const auto& [type, body] : parts) {
    out += "--" + boundary + "\r\n";
    out += std::string("Content-Type: ") + type + "; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    append_base64_lines(out, *body);
  }
  // The trailing "--" marks the end of the last part.
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace zarndb::notify
