#pragma once
// Protocol-neutral HTTP messages. The same Request and Response travel through
// HTTP/1.1 and HTTP/2 connections, the router and every middleware.

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::http {

template <class T>
using Task = boost::asio::awaitable<T>;

// Header names are stored lower-case; order and repeats are kept.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // First value of a name (case-insensitive), if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// A header value may carry tab and visible ASCII / obs-text, never other controls.
bool is_valid_header_value(std::string_view value);
// Tab and visible ASCII (0x20-0x7E) only.
bool is_visible_ascii(std::string_view value);

enum class BodyError {
  TooLarge,  // beyond the request's body limit: answer 413
  Aborted,   // the peer went away or reset the stream
  Protocol,  // malformed framing
};
std::string_view body_error_text(BodyError e);

// The request body as it arrives, piece by piece. Never buffers it whole.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece; nullopt at the end of the body.
  virtual Task<std::expected<std::optional<core::Bytes>, BodyError>> next() = 0;
  // Appends the next piece to `out`; false at the end of the body. A reader
  // that can read straight into `out` does, so a caller that reserved the
  // body's length fills one buffer with no piece allocated on the way.
  virtual Task<std::expected<bool, BodyError>> next_into(core::Bytes& out);
  // The declared length (Content-Length, or content-length of an h2 stream), if any.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
};

// A response body produced piece by piece. An error ends the response
// abnormally: HTTP/1.1 closes the connection without completing the body,
// HTTP/2 resets the stream.
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  virtual Task<std::expected<std::optional<core::Bytes>, std::string>> next() = 0;
};

// Typed per-request values set by middleware (claims and the like).
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    map_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  const T* get() const {
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }
  template <class T>
  T* get_mut() {
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

inline constexpr std::uint64_t kDefaultBodyLimit = 1ull << 20;

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // the request target as received (path and query)
  // The one path every layer and the router use: dot segments removed,
  // percent-escapes of unreserved characters decoded; other escapes kept.
  std::string path;
  std::string raw_path;  // path part of the target exactly as received
  std::string query;     // raw query text without "?"
  int version = 11;      // 10, 11 or 20
  Headers headers;
  std::unique_ptr<BodyReader> body;  // never null (an empty body reader when no body)
  Extensions ext;
  std::string remote_address;  // the peer's IP address

  // Set by the router on a match.
  std::string route_pattern;                                 // e.g. "/files/{*path}"; empty when unmatched
  std::vector<std::pair<std::string, std::string>> params;   // percent-decoded values
  // Limit for read_body(); the innermost body-limit layer sets it.
  std::uint64_t body_limit = kDefaultBodyLimit;

  std::optional<std::string_view> param(std::string_view name) const;
  // Percent-decoded value of the first query parameter of that name ('+'
  // reads as a space, as in form encoding).
  std::optional<std::string> query_param(std::string_view name) const;
  // The whole body, refused with TooLarge beyond body_limit (checked against
  // the declared length first, then while reading).
  Task<std::expected<core::Bytes, BodyError>> read_body();
};

struct Response {
  int status = 200;
  Headers headers;
  // Empty, a whole body, or a producer (with its length when known).
  std::variant<std::monostate, core::Bytes, std::shared_ptr<BodyProducer>> body;
  // For producers (bytes bodies report their size). An empty answer to HEAD
  // may set it, or a "content-length" header, to announce the GET's size.
  std::optional<std::uint64_t> content_length;
  // For producers: the status is final once the handler answers. A body that
  // fails before its first piece still sends the status and headers and then
  // ends abnormally, instead of becoming a 500.
  bool status_final = false;

  static Response empty(int status);
  static Response bytes(int status, core::Bytes body, std::string content_type);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response json(int status, std::string json_text);
  static Response stream(int status, std::shared_ptr<BodyProducer> producer, std::string content_type,
                         std::optional<std::uint64_t> length = std::nullopt);
  // The exact body size when known before it is sent.
  std::optional<std::uint64_t> known_body_size() const;
};

// "/a/./b/../c" → "/a/c"; unreserved %XX decoded; a trailing "/" kept.
std::string normalize_request_path(std::string_view raw_path);
std::string percent_decode(std::string_view s);

}  // namespace zarndb::http
