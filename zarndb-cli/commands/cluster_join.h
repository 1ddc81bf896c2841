#pragma once
// --join: before the database is opened for serving, ask a member of a
// cluster to admit this node, adopt the cluster's token-signing key and
// record the member as a peer. Runs on the start task; the database is open
// only while the results are stored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace zarndb::cli {

struct JoinSettings {
  std::string join;                          // the member's base URL
  std::string join_token;                    // a root API key of the cluster, or a bearer token
  std::optional<std::string> advertise_url;  // where the other nodes reach this one
  std::uint16_t port = 0;                    // this node's port, when advertise_url is absent
  std::string database;
  // Plain http only to a loopback member (the token travels) unless set.
  bool allow_plain_http = false;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{60000};
};

// The failure is the text after "Error: --join failed: ". Without
// advertise_url the warning naming the fallback address goes to standard error.
[[nodiscard]] std::expected<void, std::string> join_cluster(const JoinSettings& settings);

}  // namespace zarndb::cli
