/*
 * Converts the e-mail settings between JSON text and the EmailConfig variant, and loads and saves
 * them as a file in the tree. Reading picks the variant from `provider` and lets Fields fill it,
 * stopping at the first fault; writing goes through to_ordered for both the indented and the
 * compact form. For display, masked_email_config hides the secrets, and keep_masked_secrets puts
 * the stored ones back when a masked record returns. That second step has to come before saving,
 * because save_email_config writes whatever secrets it is given.
 */
#include "zarndb-lib/notify/email_config.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/tree/directory_ops.h"

namespace zarndb::notify {

namespace {

using nlohmann::json;

// Reads the members of one variant; the first fault is kept.
class Fields {
 public:
  // Keeps a reference, so the JSON object must outlive the reader.
  explicit Fields(const json& object) : o_(object) {}

  // Does nothing once a fault is recorded, so a caller can read all its keys in a row and check
  // error() once at the end. An absent optional key leaves `out` untouched, which preserves the
  // default already in the struct.
  void text(const char* key, std::string& out, bool required) {
    if (error_) return;
    auto it = o_.find(key);
    if (it == o_.end()) {
      if (required) error_ = "missing field `" + std::string(key) + "`";
      return;
    }
    // null is a fault here even for an optional key: "tls": null is refused, while leaving out
    // "tls" is fine.
    if (!it->is_string()) {
      error_ = "invalid type for `" + std::string(key) + "`: expected a string";
      return;
    }
    out = it->get<std::string>();
  }
  // Unlike text, this takes null as absent. to_ordered writes unset URLs as null, so a stored
  // record reads back unchanged.
  void optional_text(const char* key, std::optional<std::string>& out) {
    if (error_) return;
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return;
    if (!it->is_string()) {
      error_ = "invalid type for `" + std::string(key) + "`: expected a string or null";
      return;
    }
    out = it->get<std::string>();
  }
  void port(const char* key, std::uint16_t& out) {
    if (error_) return;
    auto it = o_.find(key);
    if (it == o_.end()) {
      error_ = "missing field `" + std::string(key) + "`";
      return;
    }
    // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
    // compared in its own type; a huge unsigned value read as int64 could otherwise turn negative.
    // 0 and 65535 pass, while -1, 65536 and 25.0 (a floating-point number) are refused.
    if (!it->is_number_integer() || (it->is_number_unsigned() ? it->get<std::uint64_t>() > 65535
                                                               : it->get<std::int64_t>() < 0 ||
                                                                     it->get<std::int64_t>() > 65535)) {
      error_ = "invalid value for `" + std::string(key) + "`: expected u16";
      return;
    }
    out = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const json& o_;
  std::optional<std::string> error_;
};

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// stored file. The secrets are in the result as they stand; masking has to be done on the config
// beforehand.
nlohmann::ordered_json to_ordered(const EmailConfig& config) {
  nlohmann::ordered_json j;
  if (const auto* s = std::get_if<SmtpConfig>(&config)) {
    j["provider"] = "smtp";
    j["host"] = s->host;
    j["port"] = s->port;
    j["username"] = s->username;
    j["password"] = s->password;
    j["from_address"] = s->from_address;
    j["from_name"] = s->from_name;
    j["tls"] = s->tls;
    j["auth"] = s->auth;
  } else {
    // Relies on the variant having just two alternatives. With a third one, std::get would throw
    // here, and the other else branches in this code make the same assumption.
    const auto& o = std::get<OAuthConfig>(config);
    j["provider"] = "oauth";
    j["oauth_provider"] = o.oauth_provider;
    j["client_id"] = o.client_id;
    j["client_secret"] = o.client_secret;
    j["refresh_token"] = o.refresh_token;
    j["from_address"] = o.from_address;
    j["from_name"] = o.from_name;
    j["token_url"] = o.token_url ? nlohmann::ordered_json(*o.token_url) : nlohmann::ordered_json();
    j["send_url"] = o.send_url ? nlohmann::ordered_json(*o.send_url) : nlohmann::ordered_json();
  }
  return j;
}

void mask_secret(std::string& secret, std::string_view mask) {
  if (!secret.empty()) secret = std::string(mask);
}

// (name, incoming field, stored field or null) for each secret of the variant.
struct SecretSlot {
  std::string_view name;
  std::string* incoming;
  // Null when there is no stored record or it belongs to the other provider, as after a change
  // from SMTP to OAuth.
  const std::string* stored;
};
// The slots point into both arguments and are valid only while those live unchanged. A new secret
// field needs a slot here and a line in masked_email_config, or it would be shown in clear.
std::vector<SecretSlot> secret_slots(EmailConfig& incoming, const std::optional<EmailConfig>& stored) {
  std::vector<SecretSlot> slots;
  if (auto* s = std::get_if<SmtpConfig>(&incoming)) {
    const auto* before = stored ? std::get_if<SmtpConfig>(&*stored) : nullptr;
    slots.push_back({"password", &s->password, before ? &before->password : nullptr});
  } else {
    auto& o = std::get<OAuthConfig>(incoming);
    const auto* before = stored ? std::get_if<OAuthConfig>(&*stored) : nullptr;
    slots.push_back({"client_secret", &o.client_secret, before ? &before->client_secret : nullptr});
    slots.push_back({"refresh_token", &o.refresh_token, before ? &before->refresh_token : nullptr});
  }
  return slots;
}

}  // namespace

// These three are the member initialisers of the config structs, so they apply whenever a JSON
// record lacks the key. Changing one changes what such records mean.
std::string default_smtp_tls() { return "starttls"; }
std::string default_from_name() { return "ZarnDB"; }
std::string default_smtp_auth() { return "password"; }

std::expected<EmailConfig, std::string> deserialize_email_config(std::string_view json_text) {
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  auto provider = doc.find("provider");
  if (provider == doc.end()) return std::unexpected(std::string("missing field `provider`"));
  // A provider that is not a string is turned into its JSON text, so 5 is reported as unknown
  // variant `5`. The match is exact: "SMTP" is unknown too.
  const std::string tag = provider->is_string() ? provider->get<std::string>() : provider->dump();
  Fields f(doc);
  if (tag == "smtp") {
    SmtpConfig s;
    // The order of the calls decides which fault is reported: with both host and port missing, the
    // text names host.
    f.text("host", s.host, true);
    f.port("port", s.port);
    f.text("username", s.username, true);
    f.text("password", s.password, true);
    f.text("from_address", s.from_address, true);
    f.text("from_name", s.from_name, false);
    f.text("tls", s.tls, false);
    f.text("auth", s.auth, false);
    if (f.error()) return std::unexpected(*f.error());
    return EmailConfig(std::move(s));
  }
  if (tag == "oauth") {
    OAuthConfig o;
    f.text("oauth_provider", o.oauth_provider, true);
    f.text("client_id", o.client_id, true);
    f.text("client_secret", o.client_secret, true);
    f.text("refresh_token", o.refresh_token, true);
    f.text("from_address", o.from_address, true);
    f.text("from_name", o.from_name, false);
    f.optional_text("token_url", o.token_url);
    f.optional_text("send_url", o.send_url);
    if (f.error()) return std::unexpected(*f.error());
    return EmailConfig(std::move(o));
  }
  return std::unexpected("unknown variant `" + tag + "`, expected `smtp` or `oauth`");
}

std::string serialize_email_config(const EmailConfig& config) {
  // With `replace`, bytes that are not valid UTF-8 become the replacement character; the default
  // handler would throw. Other non-ASCII text is written unescaped.
  return to_ordered(config).dump(2, ' ', false, json::error_handler_t::replace);
}

std::string email_config_to_value(const EmailConfig& config) {
  return to_ordered(config).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Works on its by-value copy, so the caller's config keeps its real secrets.
EmailConfig masked_email_config(EmailConfig config, std::string_view mask) {
  if (auto* s = std::get_if<SmtpConfig>(&config)) {
    mask_secret(s->password, mask);
  } else {
    auto& o = std::get<OAuthConfig>(config);
    mask_secret(o.client_secret, mask);
    mask_secret(o.refresh_token, mask);
  }
  return config;
}

// `mask` must be the text the reader was shown; with a different one, the masked text would count
// as a new secret and be stored.
std::expected<void, std::string> keep_masked_secrets(EmailConfig& incoming, const std::optional<EmailConfig>& stored,
                                                     std::string_view mask) {
  std::vector<SecretSlot> slots = secret_slots(incoming, stored);
  // All slots are checked before any is written. If client_secret could be restored but
  // refresh_token has nothing stored, the call fails with both still as they came in.
  for (const SecretSlot& slot : slots) {
    if (*slot.incoming == mask && (slot.stored == nullptr || slot.stored->empty())) {
      return std::unexpected("no stored " + std::string(slot.name) + " to keep");
    }
  }
  for (SecretSlot& slot : slots) {
    // The stored pointer cannot be null here, as the loop above has returned for any masked slot
    // without one.
    if (*slot.incoming == mask) *slot.incoming = *slot.stored;
  }
  return {};
}

core::Result<std::optional<EmailConfig>> load_email_config(tree::TreeHandle tree) {
  auto bytes = tree::DirectoryOps(tree).read_file(kEmailConfigPath);
  if (!bytes) {
    // A missing file is a success with an empty optional, so callers must test both the result and
    // the optional inside it.
    if (bytes.error().is(core::EngineError::Kind::NotFound)) return std::optional<EmailConfig>();
    return std::unexpected(std::move(bytes).error());
  }
  auto config = deserialize_email_config(core::as_chars(*bytes));
  if (!config) return core::fail(core::EngineError::json_parse("Invalid email config: " + config.error()));
  return std::optional<EmailConfig>(std::move(*config));
}

core::Status save_email_config(tree::TreeHandle tree, const EmailConfig& config) {
  // Nothing is validated before writing.
  const std::string text = serialize_email_config(config);
  auto stored = tree::DirectoryOps(tree).store_file(events::RequestContext::system(), kEmailConfigPath,
                                                      core::as_bytes(text), std::string("application/json"));
  if (!stored) return std::unexpected(std::move(stored).error());
  return {};
}

}  // namespace zarndb::notify
