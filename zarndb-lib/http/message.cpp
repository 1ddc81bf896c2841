/*
 * Holds the message logic behind the HTTP handlers: header lookup and editing, query and path
 * decoding, body collection and response building. Header names are lower-cased when stored and
 * compared without regard to ASCII case. Request bodies arrive piece by piece through BodyReader
 * and are gathered by read_body under the request's body_limit. Responses carry no body, a byte
 * buffer or a producer, and known_body_size tells which of these have a length up front. Paths are
 * normalized by decoding first and removing dot segments second, an order the result depends on.
 */
#include "zarndb-lib/http/message.h"

#include <algorithm>

namespace zarndb::http {

namespace {

// ASCII only and independent of locale; bytes outside A-Z pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Returns -1 for a non-digit, which callers test before combining two digits into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char upper_hex(char c) { return (c >= 'a' && c <= 'f') ? char(c - 'a' + 'A') : c; }

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Decodes escapes of unreserved characters and upper-cases the hex digits of the
// others, so that equivalent spellings of one path compare equal byte for byte.
std::string decode_unreserved(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the string; a truncated or malformed escape falls through and
    // its '%' is copied literally.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%7e" this is 7 * 16 + 14 = 126, '~', which is unreserved and gets decoded. "%2f"
        // gives '/', which is not, so it stays as "%2F" and cannot turn into a segment separator.
        auto decoded = static_cast<unsigned char>(hi * 16 + lo);
        if (is_unreserved(decoded)) {
          out.push_back(char(decoded));
        } else {
          out.push_back('%');
          out.push_back(upper_hex(s[i + 1]));
          out.push_back(upper_hex(s[i + 2]));
        }
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Dot-segment removal over an absolute path; empty segments ("//") are kept.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  const std::size_t n = in.size();
  // `in` starts with '/'. Walk segment by segment: each iteration looks at
  // "/seg" starting at pos.
  while (pos < n) {
    std::size_t next = in.find('/', pos + 1);
    if (next == std::string_view::npos) next = n;
    std::string_view seg = in.substr(pos + 1, next - pos - 1);
    const bool last = next == n;
    if (seg == ".") {
      // A trailing "." or ".." still names a directory, so the slash is kept: "/a/." becomes
      // "/a/".
      if (last) out.push_back('/');
    } else if (seg == "..") {
      auto cut = out.rfind('/');
      // Drops the last segment written along with its slash. With nothing left to drop, ".." has
      // no effect, so "/../x" becomes "/x".
      out.resize(cut == std::string::npos ? 0 : cut);
      if (last) out.push_back('/');
    } else {
      out.push_back('/');
      out.append(seg);
    }
    pos = next;
  }
  // Reached with nothing written only for empty input, since the last segment of any other path
  // pushes at least a slash.
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

// ---- Headers ----

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

// Leaves exactly one field of this name: the first match keeps its position and takes the new
// value, and later duplicates are erased.
void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
  if (it == fields_.end()) {
    fields_.push_back(Field{lower_copy(name), std::move(value)});
    return;
  }
  it->value = std::move(value);
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
  fields_.erase(rest, fields_.end());
}

// Keeps existing fields of the same name, so repeated headers stay separate and get_all returns
// them in the order added.
void Headers::add(std::string_view name, std::string value) {
  fields_.push_back(Field{lower_copy(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.name, name); });
  fields_.erase(rest, fields_.end());
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Looser than is_visible_ascii: bytes from 0x80 up are accepted, while control characters other
// than tab are refused, CR and LF among them.
bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test without
    // this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string_view body_error_text(BodyError e) {
  switch (e) {
    case BodyError::TooLarge:
      return "request body too large";
    case BodyError::Aborted:
      return "request body aborted";
    case BodyError::Protocol:
      return "malformed request body";
  }
  // Reached only by a value outside the enumerators above.
  return "request body error";
}

// ---- Request ----

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// Returns the first match, decoded. A name without '=' yields an empty string, which differs from
// nullopt for an absent name.
std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Form encoding writes spaces as '+', in names and values alike.
    std::string k(key);
    // Done before percent-decoding so that an escaped plus survives: "1%2B2+3" becomes "1%2B2 3",
    // then "1+2 3".
    std::replace(k.begin(), k.end(), '+', ' ');
    if (percent_decode(k) != name) continue;
    std::string v(value);
    std::replace(v.begin(), v.end(), '+', ' ');
    return percent_decode(v);
  }
  return std::nullopt;
}

// Yields true after adding a piece, false at the end of the body, or the reader's error.
Task<std::expected<bool, BodyError>> BodyReader::next_into(core::Bytes& out) {
  auto piece = co_await next();
  if (!piece) co_return std::unexpected(piece.error());
  if (!*piece) co_return false;
  // Takes over the piece's buffer instead of copying, unless `out` has already reserved enough
  // room, as read_body does for a declared length.
  if (out.empty() && out.capacity() < (*piece)->size()) {
    out = std::move(**piece);
  } else {
    out.insert(out.end(), (*piece)->begin(), (*piece)->end());
  }
  co_return true;
}

Task<std::expected<core::Bytes, BodyError>> Request::read_body() {
  const std::uint64_t limit = body_limit;
  core::Bytes out;
  if (auto declared = body->declared_length()) {
    // Refuses an oversized declared length before reading or reserving anything.
    if (*declared > limit) co_return std::unexpected(BodyError::TooLarge);
    out.reserve(static_cast<std::size_t>(*declared));
  }
  for (;;) {
    auto more = co_await body->next_into(out);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) break;
    // Checked after each piece whatever was declared, so a body without a declared length is
    // bounded too; `out` may exceed the limit by at most the last piece. A body of exactly `limit`
    // bytes passes.
    if (out.size() > limit) co_return std::unexpected(BodyError::TooLarge);
  }
  co_return out;
}

// ---- Response ----

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::bytes(int status, core::Bytes body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::text(int status, std::string body, std::string content_type) {
  return bytes(status, core::to_bytes(body), std::move(content_type));
}

Response Response::json(int status, std::string json_text) {
  return bytes(status, core::to_bytes(json_text), "application/json");
}

Response Response::stream(int status, std::shared_ptr<BodyProducer> producer, std::string content_type,
                          std::optional<std::uint64_t> length) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(producer);
  r.content_length = length;
  return r;
}

// A byte buffer reports its own size and ignores content_length; a streamed body reports
// content_length, which is nullopt when the length was not given.
std::optional<std::uint64_t> Response::known_body_size() const {
  if (std::holds_alternative<std::monostate>(body)) return 0;
  if (const auto* b = std::get_if<core::Bytes>(&body)) return b->size();
  return content_length;
}

// ---- Paths ----

std::string normalize_request_path(std::string_view raw_path) {
  if (raw_path == "*") return std::string(raw_path);
  std::string decoded = decode_unreserved(raw_path);
  // remove_dot_segments relies on a leading slash, as it skips the first character of each
  // segment.
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  return remove_dot_segments(decoded);
}

// Decodes every valid escape, reserved characters included, in a single pass: "%2541" becomes
// "%41", not "A". Malformed escapes are kept as written, and '+' is left alone.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace zarndb::http
