#pragma once
// The guard of every call this server makes to a URL it was told about (webhook
// endpoints, OAuth token and mail endpoints): the URL is parsed, not
// prefix-matched; plain HTTP is allowed only to a loopback host; the address
// actually connected to (after name resolution) must not be a private,
// shared, link-local, unspecified, multicast or reserved one unless the
// policy allows private addresses; redirects are not followed and proxies of
// the environment are not used. Loopback addresses are allowed.

#include <expected>
#include <string>
#include <string_view>

#include "zarndb-lib/http/client.h"

namespace zarndb::notify {

// Set to a non-empty value, private and link-local targets are allowed.
inline constexpr const char* kAllowPrivateOutboundEnv = "ZARNDB_OUTBOUND_ALLOW_PRIVATE";

struct OutboundPolicy {
  bool allow_private = false;
  // The policy the environment asks for (read at every call).
  static OutboundPolicy from_environment();
};

// Before any connection: "Invalid URL: {url}" when it does not parse as an
// absolute http(s) URL with a host; "URL must use HTTPS: {url}" for another
// scheme, or plain HTTP to a host that is not loopback ("localhost",
// 127.0.0.0/8, [::1]); "URL targets a blocked address: {url}" when the host
// is an address literal the policy refuses.
[[nodiscard]] std::expected<void, std::string> check_outbound_url(std::string_view url, const OutboundPolicy& policy);

// The reason an address (IPv4 or IPv6 text; IPv4-mapped IPv6 judged as IPv4)
// is refused, or nothing when it may be connected to.
[[nodiscard]] std::optional<std::string> refused_address(std::string_view address, const OutboundPolicy& policy);

// Installs the connect-time check, no redirects and no proxies on a request.
void guard_request(http::ClientRequest& request, const OutboundPolicy& policy);

}  // namespace zarndb::notify
