#pragma once
// Sending one mail the way the e-mail settings say: over SMTP (implicit TLS,
// STARTTLS or a plain connection; password mechanisms or XOAUTH2), or through
// an OAuth-authorised mail API (the Gmail API, Microsoft Graph, or a custom
// service taking the Gmail request format). Blocking: call it from the
// blocking pool. Keeps no state between calls; nothing is retried; a failure
// comes back as one line of text, which never holds a configured secret.
//
// Guards: credentials never travel over a connection without TLS unless the
// SMTP host is loopback; custom OAuth URLs pass the outbound URL guard and
// every HTTP call is made with its connect-time address check; every call has
// a time-out.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarndb-lib/notify/email_config.h"
#include "zarndb-lib/notify/outbound_guard.h"

namespace zarndb::notify {

struct SendOptions {
  OutboundPolicy policy = OutboundPolicy::from_environment();
  std::optional<std::string> ca_file;  // trusted roots instead of the system's (TLS to SMTP and APIs)
  std::chrono::milliseconds http_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::seconds smtp_command_timeout{60};
  std::chrono::seconds smtp_total_timeout{300};
};

using SendResult = std::expected<void, std::string>;

[[nodiscard]] SendResult send_email(const EmailConfig& config, std::string_view to, std::string_view subject,
                                    std::string_view html_body, std::string_view text_body,
                                    const SendOptions& options = {});

// The Gmail request format: the raw message, URL-safe base64 with fill, as
// {"raw": …}, with bearer authorisation.
[[nodiscard]] SendResult send_gmail_message(const std::string& send_url, std::string_view access_token,
                                            std::string_view from_address, std::string_view to,
                                            std::string_view subject, std::string_view html_body,
                                            const SendOptions& options = {});
// The raw message of the Gmail format (headers unfolded, CR LF line ends).
std::string gmail_raw_message(std::string_view from_address, std::string_view to, std::string_view subject,
                              std::string_view html_body);
// The Graph send-mail body, keys sorted.
std::string outlook_message_body(std::string_view to, std::string_view subject, std::string_view html_body);

// The custom provider's URL check: check_outbound_url with the policy.
[[nodiscard]] SendResult validate_provider_url(std::string_view url, const OutboundPolicy& policy);
// "Invalid email address: contains newline characters" for CR or LF anywhere.
[[nodiscard]] SendResult reject_header_newlines(std::string_view text);

}  // namespace zarndb::notify
