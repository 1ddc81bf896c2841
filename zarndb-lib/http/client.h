#pragma once
// A small blocking HTTP client (libcurl) for the services that call out:
// JSON bodies, HTTPS, time-outs. Call it from the blocking pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarndb::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  bool verify_tls = true;
  std::optional<std::string> ca_file;
  // Prefer HTTP/2 (ALPN over TLS; prior knowledge on cleartext).
  bool http2 = false;
  bool http2_prior_knowledge = false;
  // A longer response body fails the call instead of filling memory.
  std::size_t max_response_bytes = std::size_t(256) << 20;
  // Redirects are answers like any other unless asked for.
  bool follow_redirects = false;
  // false: proxies named by the environment are not used.
  bool use_proxy = true;
  // Asked with the text of each address about to be connected to (after
  // name resolution); a reason refuses the connection and fails the call
  // with that reason.
  std::function<std::optional<std::string>(std::string_view address)> refuse_address;
  // "host:port:address" entries that pin a name to an address (no lookup).
  std::vector<std::string> resolve;
  // Polled while the transfer runs; true ends it with "aborted".
  std::function<bool()> abort;
};

struct ClientResponse {
  int status = 0;
  std::string http_version;  // "1.1", "2"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const;
};

// The error text names what failed ("timed out after 30000 ms", curl's text).
std::expected<ClientResponse, std::string> send(const ClientRequest& request);
// JSON convenience: sets content-type and accept to application/json.
std::expected<ClientResponse, std::string> send_json(std::string method, std::string url, std::string json_body,
                                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

}  // namespace zarndb::http
