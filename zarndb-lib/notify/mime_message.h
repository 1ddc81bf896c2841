#pragma once
// Mailboxes and the MIME message of an outgoing mail: a multipart/alternative
// body with the plain-text part first and the HTML part second, each base64
// encoded, under From, To, Subject, Date, Message-ID and MIME-Version
// headers. Header values with non-ASCII text are written as RFC 2047 encoded
// words; a header value holding a line break is refused.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarndb::notify {

struct Mailbox {
  std::optional<std::string> name;  // display name, absent for a bare address
  std::string address;              // local@domain
  // The header form: "addr", or the name (quoted or encoded as needed) and "<addr>".
  std::string header_text() const;
};

// "local@domain" or "Name <local@domain>" (the name may be quoted). The
// error names what is wrong ("missing '@'", ...).
[[nodiscard]] std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

struct MailContent {
  Mailbox from;
  Mailbox to;
  std::string subject;
  std::string text_body;
  std::string html_body;
};

// The whole message with CR LF line ends, ready for the SMTP DATA phase.
[[nodiscard]] std::expected<std::string, std::string> build_alternative_message(const MailContent& mail);

}  // namespace zarndb::notify
