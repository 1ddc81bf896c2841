// Feeds arbitrary bytes as a request body to the JSON body reader, read into
// a struct with a member of every kind the routes use. A refusal is 400 (the
// text is no JSON) or 422 (it does not fit), with the route's exact text
// prefix and a position; a body that is read, and one built from the bytes,
// writes back to JSON that reads again into the same struct.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarndb-lib/server/routes/file_errors.h"

namespace {

using namespace zarndb;
using namespace zarndb::server::routes;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Body {
  std::string name;
  std::uint64_t count = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<std::string> note;
  std::optional<std::uint64_t> limit;
  std::optional<bool> choice;
  std::optional<std::vector<std::string>> tags;
  bool keep = true;
  std::vector<std::string> extra{"default"};
  friend bool operator==(const Body&, const Body&) = default;
};

const std::vector<JsonMember<Body>>& members() {
  static const std::vector<JsonMember<Body>> m = {
      json_member::required("name", &Body::name),      json_member::required("count", &Body::count),
      json_member::required("flag", &Body::flag),      json_member::required("list", &Body::list),
      json_member::optional("note", &Body::note),      json_member::optional("limit", &Body::limit),
      json_member::optional("choice", &Body::choice),  json_member::optional("tags", &Body::tags),
      json_member::defaulted("keep", &Body::keep),     json_member::defaulted("extra", &Body::extra),
  };
  return m;
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::string to_json(const Body& b) {
  nlohmann::json j = {{"name", b.name},
                      {"count", b.count},
                      {"flag", b.flag},
                      {"list", b.list},
                      {"note", optional_json(b.note)},
                      {"limit", optional_json(b.limit)},
                      {"choice", optional_json(b.choice)},
                      {"tags", optional_json(b.tags)},
                      {"keep", b.keep},
                      {"extra", b.extra}};
  // Strict: a text the reader let through that is not UTF-8 stops the run.
  return j.dump();
}

void check_refusal(const http::Response& refused) {
  const auto* body = std::get_if<core::Bytes>(&refused.body);
  check(body != nullptr);
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (refused.status == 400) {
    check(text.starts_with("Failed to parse the request body as JSON: "));
  } else {
    check(refused.status == 422);
    check(text.starts_with("Failed to deserialize the JSON body into the target type: "));
  }
  check(text.find(" at line ") != std::string_view::npos);
}

// A body built from the bytes (random bytes seldom spell one): its JSON
// reads back into the same struct. Texts that are not UTF-8 are replaced.
Body body_from_bytes(std::string_view in) {
  std::size_t pos = 0;
  auto u8 = [&]() -> std::uint8_t { return pos < in.size() ? static_cast<std::uint8_t>(in[pos++]) : 0; };
  auto text = [&]() {
    const std::size_t n = std::min<std::size_t>(u8() % 16, in.size() - std::min(pos, in.size()));
    std::string out(in.substr(pos, n));
    pos += n;
    return nlohmann::json(out).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  auto unquoted = [&] {
    const std::string quoted = text();
    return nlohmann::json::parse(quoted).get<std::string>();
  };
  auto list = [&] {
    std::vector<std::string> out;
    for (int n = u8() % 4; n > 0; --n) out.push_back(unquoted());
    return out;
  };
  const std::uint8_t shape = u8();
  Body b;
  b.name = unquoted();
  for (int i = 0; i < 8; ++i) b.count |= std::uint64_t(u8()) << (8 * i);
  b.flag = shape & 1;
  b.list = list();
  if (shape & 2) b.note = unquoted();
  if (shape & 4) b.limit = u8();
  if (shape & 8) b.choice = (shape & 16) != 0;
  if (shape & 32) b.tags = list();
  b.keep = (shape & 64) != 0;
  if (shape & 128) b.extra = list();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  (void)is_json_content_type(text);
  const Body built = body_from_bytes(text);
  auto built_read = parse_json_body<Body>(to_json(built), "Body", members());
  check(built_read && *built_read == built);

  auto read = parse_json_body<Body>(text, "Body", members());
  if (!read) {
    check_refusal(read.error());
    return 0;
  }
  auto again = parse_json_body<Body>(to_json(*read), "Body", members());
  check(again && *again == *read);
  return 0;
}
