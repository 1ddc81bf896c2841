/*
 * Serialises changes of the stored peer list and works out the addresses used to reach a peer. A
 * change is a read, an edit in memory and a write of the whole list, under one process-wide mutex.
 * The remaining functions share no state: they draw an id, join an address to a path, and judge by
 * the host alone whether plain http may be used.
 */
#include "zarndb-lib/engine/replication/peer_list.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

#include "zarndb-lib/core/random.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/system/system_store.h"

namespace zarndb::replication {

namespace {

std::mutex& peer_list_mutex() {
  static std::mutex mu;
  return mu;
}

// 127.0.0.0/8 written as four decimal octets.
bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::size_t pos = 0;
  unsigned first = 0;
  while (pos <= host.size()) {
    const std::size_t dot = std::min(host.find('.', pos), host.size());
    const std::string_view part = host.substr(pos, dot - pos);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() || v > 255) {
      return false;
    }
    if (parts == 0) first = v;
    ++parts;
    pos = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4 && first == 127;
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // A fully qualified name may end in a dot, so "localhost." counts as "localhost". Only one dot
  // is removed.
  if (lower.ends_with('.')) lower.pop_back();
  return lower == "localhost" || lower == "[::1]" || is_ipv4_loopback(lower);
}

}  // namespace

// The change runs while the mutex is held, and std::mutex is not recursive, so a change must not
// call update_peer_list itself.
core::Status update_peer_list(tree::TreeHandle tree, const PeerListChange& change) {
  std::lock_guard lock(peer_list_mutex());
  std::vector<PeerConfigRecord> records = ZARN_TRY(load_peer_records(tree));
  change(records);
  std::vector<system::PeerConfig> stored;
  stored.reserve(records.size());
  for (const PeerConfigRecord& r : records) stored.push_back(to_stored_peer_config(r));
  ZARN_TRY(system::SystemStore::save_peers(tree, events::RequestContext::system(), stored));
  return {};
}

// Draws until an id fits. An empty local_node_id compares unequal to every id and so excludes
// nothing. The id is unique only against the list passed in.
std::uint64_t generate_peer_node_id(const std::vector<PeerConfigRecord>& existing,
                                    std::optional<std::uint64_t> local_node_id) {
  for (;;) {
    const std::uint64_t id = core::random_u64();
    if (id == 0 || id == local_node_id) continue;
    if (std::any_of(existing.begin(), existing.end(), [id](const PeerConfigRecord& p) { return p.node_id == id; })) {
      continue;
    }
    return id;
  }
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string peer_request_url(std::string_view address, std::string_view path) {
  return without_trailing_slashes(address) + std::string(path);
}

std::optional<std::string> plain_http_refusal(std::string_view address, bool allow_plain_http) {
  constexpr std::string_view kScheme = "http://";
  if (address.size() < kScheme.size()) return std::nullopt;
  std::string scheme(address.substr(0, kScheme.size()));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != kScheme || allow_plain_http) return std::nullopt;
  std::string_view rest = address.substr(kScheme.size());
  // The authority ends at the first of these characters, or at the end of the text when there is
  // none.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    // The brackets stay, as is_loopback_host compares with "[::1]". Without a closing bracket the
    // whole text is kept, which matches no loopback form and is refused.
    host = close == std::string_view::npos ? host : host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (is_loopback_host(host)) return std::nullopt;
  return std::string("plain http is used only with loopback peers; use https or set ZARNDB_SYNC_ALLOW_HTTP");
}

}  // namespace zarndb::replication
