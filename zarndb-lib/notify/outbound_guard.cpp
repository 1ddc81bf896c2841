/*
 * Decides whether an outgoing request may go to a URL, in two stages. The first parses the URL and
 * judges its scheme and, when the host is an address literal, that address. The second is a
 * callback that judges the address text at connect time, which is what covers host names. Both
 * stages sort the address into a class and let one policy-aware step accept or refuse it. They are
 * separate calls, so a caller needs check_outbound_url on the URL as well as guard_request on the
 * request before it is sent.
 */
#include "zarndb-lib/notify/outbound_guard.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zarndb::notify {

namespace {

namespace urls = boost::urls;

enum class AddressClass { Public, Loopback, Private, LinkLocal, Unspecified, Multicast, Reserved };

AddressClass classify_v4(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8)) return AddressClass::Unspecified;
  if (in(0x7f000000, 8)) return AddressClass::Loopback;
  if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0x64400000, 10))
    return AddressClass::Private;
  if (in(0xa9fe0000, 16)) return AddressClass::LinkLocal;
  if (in(0xe0000000, 4)) return AddressClass::Multicast;
  if (in(0xf0000000, 4)) return AddressClass::Reserved;
  return AddressClass::Public;
}

std::uint32_t v4_of(const std::uint8_t* b) {
  // The casts come before the shifts because a byte promotes to signed int, where a first byte of
  // 128 or more shifted by 24 would not fit. Bytes 10, 0, 0, 1 give 0x0a000001.
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

AddressClass classify_v6(const std::array<unsigned char, 16>& b) {
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
  // IPv4-mapped (::ffff:a.b.c.d) and NAT64 (64:ff9b::a.b.c.d) carry an IPv4 address.
  if (zero_prefix && b[10] == 0xff && b[11] == 0xff) return classify_v4(v4_of(&b[12]));
  static constexpr std::array<unsigned char, 12> kNat64 = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(kNat64.begin(), kNat64.end(), b.begin())) return classify_v4(v4_of(&b[12]));
  bool all_zero = zero_prefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (all_zero && b[15] == 0) return AddressClass::Unspecified;
  if (all_zero && b[15] == 1) return AddressClass::Loopback;
  if (b[0] == 0xff) return AddressClass::Multicast;
  // Only the top two bits of the second byte count, so fe80 to febf is link-local, and fec0 to
  // feff falls to the next test.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::LinkLocal;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressClass::Private;  // site-local, deprecated
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::Private;                  // unique local
  return AddressClass::Public;
}

std::optional<std::string> refusal(AddressClass c, std::string_view address, const OutboundPolicy& policy) {
  const char* what = nullptr;
  switch (c) {
    case AddressClass::Public:
    case AddressClass::Loopback:
      // Loopback passes whatever the policy says; allow_private matters only for the private and
      // link-local classes, and the last three classes are refused even with it set.
      return std::nullopt;
    case AddressClass::Private:
      if (policy.allow_private) return std::nullopt;
      what = "private";
      break;
    case AddressClass::LinkLocal:
      if (policy.allow_private) return std::nullopt;
      what = "link-local";
      break;
    case AddressClass::Unspecified:
      what = "unspecified";
      break;
    case AddressClass::Multicast:
      what = "multicast";
      break;
    case AddressClass::Reserved:
      what = "reserved";
      break;
  }
  return "refused to connect to " + std::string(what) + " address " + std::string(address);
}

std::optional<AddressClass> classify_text(std::string_view address) {
  if (auto v4 = urls::parse_ipv4_address(address)) return classify_v4(v4->to_uint());
  if (auto v6 = urls::parse_ipv6_address(address)) return classify_v6(v6->to_bytes());
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

OutboundPolicy OutboundPolicy::from_environment() {
  const char* v = std::getenv(kAllowPrivateOutboundEnv);
  // Any non-empty value switches it on, so "0" or "false" allows private targets too.
  return OutboundPolicy{v != nullptr && *v != '\0'};
}

std::expected<void, std::string> check_outbound_url(std::string_view url, const OutboundPolicy& policy) {
  // The absolute-URI grammar has no fragment, so a URL with a "#" part fails here as invalid.
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host_type() == urls::host_type::none ||
      parsed->encoded_host().empty()) {
    return std::unexpected("Invalid URL: " + std::string(url));
  }
  const urls::url_view u = *parsed;
  const bool https = u.scheme_id() == urls::scheme::https;
  if (!https && u.scheme_id() != urls::scheme::http) return std::unexpected("URL must use HTTPS: " + std::string(url));

  // Stays empty for a host name, whose address is not known until the connection is made.
  std::optional<AddressClass> literal;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      literal = classify_v4(u.host_ipv4_address().to_uint());
      break;
    case urls::host_type::ipv6:
      literal = classify_v6(u.host_ipv6_address().to_bytes());
      break;
    case urls::host_type::name:
      break;
    default:
      return std::unexpected("Invalid URL: " + std::string(url));
  }
  // A name counts as loopback only when it is "localhost" in any letter case; plain HTTP to
  // another name is refused even if it resolves to 127.0.0.1.
  const bool loopback = literal ? *literal == AddressClass::Loopback : iequals(u.encoded_host(), "localhost");
  if (!https && !loopback) return std::unexpected("URL must use HTTPS: " + std::string(url));
  if (literal && refusal(*literal, u.encoded_host(), policy)) {
    return std::unexpected("URL targets a blocked address: " + std::string(url));
  }
  return {};
}

std::optional<std::string> refused_address(std::string_view address, const OutboundPolicy& policy) {
  const std::optional<AddressClass> c = classify_text(address);
  // Text that parses as neither IPv4 nor IPv6 is refused, so an address that cannot be judged is
  // not connected to.
  if (!c) return "refused to connect to unreadable address " + std::string(address);
  return refusal(*c, address, policy);
}

void guard_request(http::ClientRequest& request, const OutboundPolicy& policy) {
  // A redirect would lead to a URL that check_outbound_url has not seen, and with a proxy the
  // address connected to would be the proxy's, not the target's.
  request.follow_redirects = false;
  request.use_proxy = false;
  // The policy is captured by value because the callback may run after the caller's policy object
  // is gone.
  request.refuse_address = [policy](std::string_view address) { return refused_address(address, policy); };
}

}  // namespace zarndb::notify
