#pragma once
// The e-mail settings: one record at /.zarndb-system/email-config.json that
// says how mail goes out, through an SMTP server or an OAuth-authorised mail
// API. Read afresh at every use; nothing is cached. Secrets (the SMTP
// password, the OAuth client secret and refresh token) are stored as given:
// showing them only masked is the settings route's job (masked_email_config).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zarndb-lib/core/error.h"
#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::notify {

inline constexpr std::string_view kEmailConfigPath = "/.zarndb-system/email-config.json";
// What a route shows in place of a secret that is set.
inline constexpr std::string_view kSecretMask = "********";
// The e-mail settings route's mask.
inline constexpr std::string_view kEmailSecretMask = "--------";

std::string default_smtp_tls();   // "starttls"
std::string default_from_name();  // "ZarnDB"
std::string default_smtp_auth();  // "password"

struct SmtpConfig {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::string from_address;
  std::string from_name = default_from_name();
  std::string tls = default_smtp_tls();  // "tls", "none", anything else: STARTTLS
  // "xoauth2": `password` is an OAuth 2 access token, sent with SASL XOAUTH2;
  // anything else: the server's password mechanisms.
  std::string auth = default_smtp_auth();
  friend bool operator==(const SmtpConfig&, const SmtpConfig&) = default;
};

struct OAuthConfig {
  std::string oauth_provider;  // "gmail", "outlook", "custom"
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::string from_address;
  std::string from_name = default_from_name();  // kept and shown; the mail APIs do not use it
  std::optional<std::string> token_url;  // "custom" only
  std::optional<std::string> send_url;   // "custom" only
  friend bool operator==(const OAuthConfig&, const OAuthConfig&) = default;
};

// Tagged in JSON by "provider": "smtp" or "oauth" (exactly), beside the
// variant's own keys in one flat object.
using EmailConfig = std::variant<SmtpConfig, OAuthConfig>;

// The reading rules of the stored file and of the settings route's body:
// `provider` required and anywhere among the keys; the variant's required
// keys present with their JSON types (port 0 to 65535); defaults only for
// absent keys; keys the variant does not name ignored. The error is the
// reader's text ("missing field `host`", ...).
[[nodiscard]] std::expected<EmailConfig, std::string> deserialize_email_config(std::string_view json_text);

// The stored form: two-space indented JSON, `provider` first, then every key
// of the variant in declaration order (absent URLs as null), no final line
// break.
std::string serialize_email_config(const EmailConfig& config);
// The same object as compact JSON, the settings route's reply before masking.
std::string email_config_to_value(const EmailConfig& config);
// A copy with every secret that is set replaced by `mask`; an empty secret
// stays empty, so that a reader sees which secrets are set.
EmailConfig masked_email_config(EmailConfig config, std::string_view mask = kSecretMask);
// Where `incoming` carries `mask` as a secret, puts the secret of `stored`
// back in its place. Fails, changing nothing, when a masked secret has no
// stored one of the same provider to keep; the text names the field.
[[nodiscard]] std::expected<void, std::string> keep_masked_secrets(EmailConfig& incoming,
                                                                   const std::optional<EmailConfig>& stored,
                                                                   std::string_view mask);

// No configuration when the file is absent; JsonParseError "Invalid email
// config: {}" when it does not read; other read errors as they are.
[[nodiscard]] core::Result<std::optional<EmailConfig>> load_email_config(tree::TreeHandle tree);
// Stores the file as user "system" without event bus: the change is never
// announced.
[[nodiscard]] core::Status save_email_config(tree::TreeHandle tree, const EmailConfig& config);

}  // namespace zarndb::notify
