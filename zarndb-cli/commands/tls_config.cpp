#include "zarndb-cli/commands/tls_config.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/ssl/context.hpp>

namespace zarndb::cli {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

constexpr std::string_view kNoKeys = "The private key file contained no keys";
constexpr std::string_view kMultipleKeys = "The private key file containsed multiple keys (it must only contain one)";
constexpr std::string_view kBadPem = "failed to parse PEM";
constexpr std::string_view kBadCertificate = "failed to parse certificate";
constexpr std::string_view kBadKeyFormat = "unknown or invalid key format";
constexpr std::string_view kKeyMismatch = "the private key does not match the certificate";

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("failed to open file `" + path + "`: " + os_error_text(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected("failed to read from file `" + path + "`: " + os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Standard alphabet with padding; blanks between characters are ignored.
std::optional<core::Bytes> decode_base64(std::string_view body) {
  std::string chars;
  chars.reserve(body.size());
  for (char c : body)
    if (!is_blank(c)) chars.push_back(c);
  if (chars.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < chars.size() && chars[chars.size() - 1 - pad] == '=') ++pad;
  core::Bytes out;
  out.reserve(chars.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i + pad < chars.size(); ++i) {
    const int v = base64_value(chars[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Bits left over must be zero, as a canonical encoder leaves them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The label of a "-----BEGIN X-----" or "-----END X-----" line, if it is one.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view marker) {
  if (!line.starts_with(marker) || !line.ends_with(kDashes) || line.size() < marker.size() + kDashes.size())
    return std::nullopt;
  return line.substr(marker.size(), line.size() - marker.size() - kDashes.size());
}

std::string openssl_error_text(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool is_private_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// The key's encoding told from its DER alone: PKCS #8, then PKCS #1 (RSA), then SEC1 (EC).
Pkey decode_private_key(const core::Bytes& der) {
  const auto whole = [&](const unsigned char* end) { return end == der.data() + der.size(); };
  {
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (info) {
      Pkey key(whole(p) ? EVP_PKCS82PKEY(info) : nullptr);
      PKCS8_PRIV_KEY_INFO_free(info);
      if (key) return key;
    }
  }
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
    const unsigned char* p = der.data();
    Pkey key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
    if (key && whole(p)) return key;
  }
  ERR_clear_error();
  return nullptr;
}

}  // namespace

std::vector<PemSection> parse_pem_sections(std::string_view text) {
  std::vector<PemSection> sections;
  std::optional<PemSection> open;
  std::string body;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = trim_line_end(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!open) {
      if (auto label = marker_label(line, kBegin)) {
        open.emplace();
        open->label = std::string(*label);
        body.clear();
      }
      continue;
    }
    if (auto end = marker_label(line, kEnd)) {
      if (*end != open->label) {
        open->malformed = true;
      } else if (auto der = decode_base64(body)) {
        open->der = std::move(*der);
      } else {
        open->malformed = true;
      }
      sections.push_back(std::move(*open));
      open.reset();
      continue;
    }
    body.append(line);
    body.push_back('\n');
  }
  if (open) {
    open->malformed = true;  // BEGIN without its END
    sections.push_back(std::move(*open));
  }
  return sections;
}

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> load_tls_config(const std::string& cert_path,
                                                                                      const std::string& key_path) {
  auto cert_text = read_whole_file(cert_path);
  if (!cert_text) return std::unexpected(std::move(cert_text.error()));
  auto key_text = read_whole_file(key_path);
  if (!key_text) return std::unexpected(std::move(key_text.error()));

  std::vector<core::Bytes> chain;
  for (auto& section : parse_pem_sections(*cert_text)) {
    if (section.malformed) return std::unexpected(std::string(kBadCertificate));
    if (section.label == "CERTIFICATE") chain.push_back(std::move(section.der));
  }

  std::string pending(kNoKeys);
  std::optional<core::Bytes> key_der;
  for (auto& section : parse_pem_sections(*key_text)) {
    if (section.malformed) {
      if (!key_der) pending = kBadPem;
      continue;
    }
    if (!is_private_key_label(section.label)) continue;
    if (key_der) return std::unexpected(std::string(kMultipleKeys));
    key_der = std::move(section.der);
  }
  if (!key_der) return std::unexpected(std::move(pending));

  ERR_clear_error();
  Pkey key = decode_private_key(*key_der);
  if (!key) return std::unexpected(std::string(kBadKeyFormat));

  std::vector<Cert> certs;
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return std::unexpected("invalid certificate: " + openssl_error_text("not a valid X.509 certificate"));
    certs.push_back(std::move(cert));
  }
  if (certs.empty()) return std::unexpected(std::string("no certificate found in the certificate file"));

  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(native, certs.front().get()) != 1)
    return std::unexpected(openssl_error_text("the certificate was refused"));
  for (std::size_t i = 1; i < certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(native, certs[i].get()) != 1)
      return std::unexpected(openssl_error_text("an issuer certificate was refused"));
  }
  // Checked first: a key of another algorithm than the certificate's would
  // be taken for a certificate slot of its own, and fail later as "no
  // certificate assigned".
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string(kKeyMismatch));
  }
  if (SSL_CTX_use_PrivateKey(native, key.get()) != 1)
    return std::unexpected(openssl_error_text("the private key was refused"));
  if (SSL_CTX_check_private_key(native) != 1) return std::unexpected(openssl_error_text(kKeyMismatch));
  return ctx;
}

}  // namespace zarndb::cli
