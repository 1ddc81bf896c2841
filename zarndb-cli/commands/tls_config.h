#pragma once
// The server's TLS configuration, built once at start from two PEM files: the
// certificate chain (server certificate first) and exactly one private key.
// Every failure comes back as the one line the start command prints.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/core/bytes.h"

namespace boost::asio::ssl {
class context;
}

namespace zarndb::cli {

// One BEGIN/END section of a PEM file; `malformed` when its END line is
// missing or does not match, or its body is not base64.
struct PemSection {
  std::string label;
  core::Bytes der;
  bool malformed = false;
};

// Every section in file order; text outside sections is skipped.
std::vector<PemSection> parse_pem_sections(std::string_view text);

// Reads both files (the key file only when the certificate file was read),
// takes the chain and the one key, and builds a server context with no client
// authentication. The http server adds the ALPN choice ("h2", "http/1.1") and
// its TLS 1.2 suites.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> load_tls_config(
    const std::string& cert_path, const std::string& key_path);

}  // namespace zarndb::cli
