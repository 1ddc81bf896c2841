/*
 * Delivers one mail either to an SMTP relay or to a web mail API, chosen by which alternative the
 * configuration variant holds. The SMTP path parses both mailboxes, builds a MIME message with a
 * text and an HTML part, and streams it through libcurl from memory. The OAuth path first trades
 * the refresh token for an access token, then posts JSON in either the Gmail or the Graph format.
 * Its HTTP requests start in guarded_post, which sets their limits and applies the outbound
 * policy. Each step reports failure through std::expected, and the first failure ends the send.
 */
#include "zarndb-lib/notify/email_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/http/client.h"
#include "zarndb-lib/http/reason_phrase.h"
#include "zarndb-lib/notify/mime_message.h"

namespace zarndb::notify {

namespace {

constexpr std::string_view kGmailTokenUrl = "https://oauth2.googleapis.com/token";
constexpr std::string_view kGmailSendUrl = "https://gmail.googleapis.com/gmail/v1/users/me/messages/send";
constexpr std::string_view kOutlookTokenUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
constexpr std::string_view kOutlookSendUrl = "https://graph.microsoft.com/v1.0/me/sendMail";

// The unexpected value converts to any std::expected with a string error, so this serves both
// SendResult and the token result.
std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// ---------- SMTP ----------

enum class SmtpSecurity { ImplicitTls, StartTls, None };

// Matching is exact and the fallback is STARTTLS: an empty value, "starttls" or "TLS" in capitals
// all land there. As send_smtp makes STARTTLS mandatory, an unknown setting never turns into a
// plain connection.
SmtpSecurity security_of(const std::string& tls) {
  if (tls == "tls") return SmtpSecurity::ImplicitTls;
  if (tls == "none") return SmtpSecurity::None;
  return SmtpSecurity::StartTls;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return (v4->to_uint() >> 24) == 127;
  // The IPv6 parser takes the bare address, so "[::1]" becomes "::1" first.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto v6 = boost::urls::parse_ipv6_address(host)) return v6->is_loopback();
  return false;
}

std::string smtp_url(const SmtpConfig& smtp, SmtpSecurity security) {
  std::string host = smtp.host;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  // STARTTLS and plain connections share the smtp scheme; CURLOPT_USE_SSL in send_smtp tells them
  // apart.
  return std::string(security == SmtpSecurity::ImplicitTls ? "smtps://" : "smtp://") + host + ":" +
         std::to_string(smtp.port);
}

// Lets a unique_ptr release the handle on each return path of send_smtp.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Read position in the message being sent. The text is a view, so the string behind it must
// outlive the transfer; `at` never passes data.size().
struct Upload {
  std::string_view data;
  std::size_t at = 0;
};

// libcurl calls this repeatedly until it returns 0, which marks the end of the mail. With a
// 16384-byte buffer, a 20000-byte message goes out as 16384, then 3616, then 0.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, up->data.size() - up->at);
  std::memcpy(buffer, up->data.data() + up->at, n);
  up->at += n;
  return n;
}

// The strerror text is generic; the detail from the error buffer is added when libcurl wrote one.
std::string curl_text(CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  if (detail != nullptr && detail[0] != '\0') text += std::string(" (") + detail + ")";
  return text;
}

// Input checks, message building and the credential rule come before any libcurl call, so a
// rejected mail opens no connection.
SendResult send_smtp(const SmtpConfig& smtp, std::string_view to, std::string_view subject, std::string_view html_body,
                     std::string_view text_body, const SendOptions& options) {
  std::string from_text = smtp.from_name + " <" + smtp.from_address + ">";
  auto from = parse_mailbox(from_text);
  if (!from) return failure("Invalid from address: " + from.error());
  auto recipient = parse_mailbox(to);
  if (!recipient) return failure("Invalid to address: " + recipient.error());
  auto message = build_alternative_message(
      MailContent{*from, *recipient, std::string(subject), std::string(text_body), std::string(html_body)});
  if (!message) return failure("Failed to build email: " + message.error());

  const SmtpSecurity security = security_of(smtp.tls);
  // For a plain connection this prefix is not used: the places that need it test for
  // SmtpSecurity::None first.
  const char* setup_prefix = security == SmtpSecurity::ImplicitTls ? "SMTP relay error: " : "SMTP STARTTLS error: ";
  // Either field alone counts, so a password without a user name also falls under the TLS rule
  // below.
  const bool credentials = !smtp.username.empty() || !smtp.password.empty();
  if (credentials && security == SmtpSecurity::None && !is_loopback_host(smtp.host)) {
    return failure("SMTP send failed: credentials are sent only over TLS unless the host is loopback");
  }

  // Concurrent first sends must not run the global set-up in parallel; later calls skip it.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    if (security == SmtpSecurity::None) return failure("SMTP send failed: could not create a transfer");
    return failure(std::string(setup_prefix) + "could not create a transfer");
  }
  CURL* h = handle.get();
  // Starts empty so that curl_text can tell whether libcurl filled it.
  char detail[CURL_ERROR_SIZE] = {0};
  const std::string url = smtp_url(smtp, security);
  // The envelope takes the bare address in angle brackets; the display name appears only in the
  // message headers.
  const std::string mail_from = "<" + from->address + ">";
  // curl_slist_append copies the string, so the temporary may go, but the handle merely refers to
  // the list, which must live until the transfer ends.
  std::unique_ptr<curl_slist, SlistDeleter> rcpt(curl_slist_append(nullptr, ("<" + recipient->address + ">").c_str()));
  Upload upload{*message};

  // The protocol list is narrowed to the scheme smtp_url has just produced, so the handle cannot
  // be used for another one.
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, security == SmtpSecurity::ImplicitTls ? "smtps" : "smtp") !=
          CURLE_OK) {
    if (security == SmtpSecurity::None) return failure("SMTP send failed: unusable host " + smtp.host);
    return failure(std::string(setup_prefix) + "unusable host " + smtp.host);
  }
  // Keeps libcurl from using signals for its time-outs, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // CURLUSESSL_ALL makes the transfer fail when the server does not offer STARTTLS, rather than
  // carry on in the clear. The credential check above relies on this.
  curl_easy_setopt(h, CURLOPT_USE_SSL, security == SmtpSecurity::None ? long(CURLUSESSL_NONE) : long(CURLUSESSL_ALL));
  // The peer check verifies the certificate chain; the host check, with value 2, requires the
  // certificate to match the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  // Units differ: the connect limit is in milliseconds, the next two in seconds. By default that
  // is 10 s to connect, 60 s for each server response and 300 s for the whole transfer.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(options.smtp_command_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.smtp_total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (credentials) {
    curl_easy_setopt(h, CURLOPT_USERNAME, smtp.username.c_str());
    // For "xoauth2" the password field carries the bearer token, and the login option restricts
    // authentication to that mechanism. With any other value libcurl chooses among the mechanisms
    // the server offers.
    if (smtp.auth == "xoauth2") {
      curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, smtp.password.c_str());
      curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    } else {
      curl_easy_setopt(h, CURLOPT_PASSWORD, smtp.password.c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  // Upload mode is what makes libcurl send a mail here; without it, a recipient list leads to an
  // address query instead.
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  // Must equal the number of bytes read_upload delivers, since libcurl takes it as the expected
  // length.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message->size()));

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return failure("SMTP send failed: " + curl_text(rc, detail));
  return {};
}

// ---------- OAuth mail APIs ----------

std::string form_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // The unsigned value is needed twice: isalnum is undefined for negative arguments, and a
    // negative value would index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    // Works byte by byte: "a/b c" becomes "a%2Fb+c". A literal plus is escaped to %2B, as a bare
    // one would decode to a space.
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '*') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Gives, for example, "404 Not Found"; a code without a known phrase still shows its number.
std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// Common start of the POST requests; callers add headers and body. The guard is applied once the
// URL is in place.
http::ClientRequest guarded_post(std::string url, const SendOptions& options) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.timeout = options.http_timeout;
  r.connect_timeout = options.connect_timeout;
  r.ca_file = options.ca_file;
  // Caps a reply at 1 MiB; bodies are held in memory and, on an error status, copied into the
  // failure text.
  r.max_response_bytes = std::size_t(1) << 20;
  guard_request(r, options.policy);
  return r;
}

// The client's text without its "METHOD url: " lead, which would repeat the URL.
std::string client_error(const http::ClientRequest& request, const std::string& text) {
  const std::string lead = request.method + " " + request.url + ": ";
  // Text that does not begin with exactly this lead passes through unchanged.
  return text.starts_with(lead) ? text.substr(lead.size()) : text;
}

// Runs once for each OAuth send; the access token is handed to the caller and not cached.
std::expected<std::string, std::string> refresh_access_token(const std::string& token_url, const OAuthConfig& oauth,
                                                             const SendOptions& options) {
  http::ClientRequest r = guarded_post(token_url, options);
  r.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  // The three values are escaped because an "&" or "=" inside a secret would otherwise split the
  // form into wrong fields.
  r.body = "grant_type=refresh_token&client_id=" + form_escape(oauth.client_id) +
           "&client_secret=" + form_escape(oauth.client_secret) +
           "&refresh_token=" + form_escape(oauth.refresh_token);
  auto answer = http::send(r);
  if (!answer) return failure("Token refresh request failed: " + client_error(r, answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return failure("Token refresh returned " + status_text(answer->status) + ": " + answer->body);
  }
  nlohmann::json reply;
  // The parser throws on malformed JSON; the catch turns that into an ordinary failure result.
  try {
    reply = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    return failure(std::string("Token response parse error: ") + e.what());
  }
  if (!reply.is_object()) return failure("No access_token in token response");
  auto token = reply.find("access_token");
  // The type check comes before get<std::string>(), which would throw if the token were null or a
  // number.
  if (token == reply.end() || !token->is_string()) return failure("No access_token in token response");
  return token->get<std::string>();
}

// Takes no sender address: Graph's "me" endpoint sends as the account the token belongs to.
SendResult send_outlook_message(std::string_view access_token, std::string_view to, std::string_view subject,
                                std::string_view html_body, const SendOptions& options) {
  http::ClientRequest r = guarded_post(std::string(kOutlookSendUrl), options);
  r.headers = {{"authorization", "Bearer " + std::string(access_token)}, {"content-type", "application/json"}};
  r.body = outlook_message_body(to, subject, html_body);
  auto answer = http::send(r);
  if (!answer) return failure("Outlook send failed: " + client_error(r, answer.error()));
  if (answer->status < 200 || answer->status > 299) return failure("Outlook API error: " + answer->body);
  return {};
}

// Settles both URLs, refreshes the token, then sends. An unknown provider is refused before any
// request.
SendResult send_oauth(const OAuthConfig& oauth, std::string_view to, std::string_view subject,
                      std::string_view html_body, const SendOptions& options) {
  std::string token_url, send_url;
  if (oauth.oauth_provider == "gmail") {
    token_url = kGmailTokenUrl;
    send_url = kGmailSendUrl;
  } else if (oauth.oauth_provider == "outlook") {
    token_url = kOutlookTokenUrl;
    send_url = kOutlookSendUrl;
  } else if (oauth.oauth_provider == "custom") {
    if (!oauth.token_url) return failure("Custom provider requires token_url");
    if (!oauth.send_url) return failure("Custom provider requires send_url");
    // Both custom URLs are checked before the first request. Checking send_url later would mean
    // the client secret had already gone to token_url for a send that cannot finish.
    if (auto ok = validate_provider_url(*oauth.token_url, options.policy); !ok) {
      return failure("token_url rejected: " + ok.error());
    }
    if (auto ok = validate_provider_url(*oauth.send_url, options.policy); !ok) {
      return failure("send_url rejected: " + ok.error());
    }
    token_url = *oauth.token_url;
    send_url = *oauth.send_url;
  } else {
    return failure("Unknown OAuth provider: " + oauth.oauth_provider);
  }
  auto token = refresh_access_token(token_url, oauth, options);
  if (!token) return std::unexpected(std::move(token).error());
  // Gmail and custom providers share one request format, so just the URL differs between them;
  // Outlook needs its own body.
  if (oauth.oauth_provider == "outlook") return send_outlook_message(*token, to, subject, html_body, options);
  return send_gmail_message(send_url, *token, oauth.from_address, to, subject, html_body, options);
}

}  // namespace

SendResult reject_header_newlines(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return failure("Invalid email address: contains newline characters");
  }
  return {};
}

SendResult validate_provider_url(std::string_view url, const OutboundPolicy& policy) {
  return check_outbound_url(url, policy);
}

// Copies the values in verbatim, without encoding or checks, so the caller must have refused line
// breaks in the addresses and the subject, as send_gmail_message does.
std::string gmail_raw_message(std::string_view from_address, std::string_view to, std::string_view subject,
                              std::string_view html_body) {
  std::string raw;
  // The fixed header text takes 67 bytes, so 96 leaves room and the appends need no reallocation.
  raw.reserve(96 + from_address.size() + to.size() + subject.size() + html_body.size());
  raw.append("From: ").append(from_address).append("\r\nTo: ").append(to);
  raw.append("\r\nSubject: ").append(subject);
  // The empty line ends the headers; what follows is body.
  raw.append("\r\nContent-Type: text/html; charset=utf-8\r\n\r\n").append(html_body);
  return raw;
}

std::string outlook_message_body(std::string_view to, std::string_view subject, std::string_view html_body) {
  nlohmann::json body;
  body["message"]["body"]["content"] = std::string(html_body);
  body["message"]["body"]["contentType"] = "HTML";
  body["message"]["subject"] = std::string(subject);
  body["message"]["toRecipients"] = nlohmann::json::array({{{"emailAddress", {{"address", std::string(to)}}}}});
  // By default dump throws on invalid UTF-8; with `replace`, bad bytes become U+FFFD and the mail
  // still goes out.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SendResult send_gmail_message(const std::string& send_url, std::string_view access_token,
                              std::string_view from_address, std::string_view to, std::string_view subject,
                              std::string_view html_body, const SendOptions& options) {
  // These checks must precede gmail_raw_message, where a CR or LF in an address would start a new
  // header line.
  if (auto ok = reject_header_newlines(from_address); !ok) return ok;
  if (auto ok = reject_header_newlines(to); !ok) return ok;
  // A line break in the subject would add headers of the caller's choosing.
  if (subject.find_first_of("\r\n") != std::string_view::npos) {
    return failure("Invalid subject: contains newline characters");
  }
  const std::string raw = gmail_raw_message(from_address, to, subject, html_body);
  nlohmann::json body;
  body["raw"] = core::base64_encode(core::as_bytes(raw), core::Base64Alphabet::UrlSafe, true);
  http::ClientRequest r = guarded_post(send_url, options);
  r.headers = {{"authorization", "Bearer " + std::string(access_token)}, {"content-type", "application/json"}};
  // The raw message is base64 by now, hence pure ASCII, so invalid UTF-8 in the mail cannot make
  // this dump throw.
  r.body = body.dump();
  auto answer = http::send(r);
  if (!answer) return failure("Gmail send failed: " + client_error(r, answer.error()));
  if (answer->status < 200 || answer->status > 299) return failure("Gmail API error: " + answer->body);
  return {};
}

// Whatever is not SmtpConfig is taken to be OAuthConfig; std::get would throw for a further
// alternative. The text body reaches the SMTP path alone, as the API formats here carry HTML only.
SendResult send_email(const EmailConfig& config, std::string_view to, std::string_view subject,
                      std::string_view html_body, std::string_view text_body, const SendOptions& options) {
  if (const auto* smtp = std::get_if<SmtpConfig>(&config)) {
    return send_smtp(*smtp, to, subject, html_body, text_body, options);
  }
  return send_oauth(std::get<OAuthConfig>(config), to, subject, html_body, options);
}

}  // namespace zarndb::notify
