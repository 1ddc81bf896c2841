#include "zarndb-lib/engine/tree/event_payload.h"

#include <nlohmann/json.hpp>

namespace zarndb::tree {

namespace {
// nlohmann::json keeps object keys in a std::map, so the text lists them in
// byte order whatever order they are set in.
using Json = nlohmann::json;

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Paths are not checked for UTF-8 on the way in; a payload must still come
// out, so bad bytes become U+FFFD instead of throwing.
std::string text_of(const Json& entries) {
  Json payload = Json::object();
  payload["entries"] = entries;
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

std::string entries_payload(const std::vector<EntryEvent>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["path"] = e.path;
    j["entry_type"] = e.entry_type;
    j["content_type"] = optional_text(e.content_type);
    j["size"] = e.size;
    j["hash"] = e.hash;
    j["created_at"] = e.created_at;
    j["updated_at"] = e.updated_at;
    list.push_back(std::move(j));
  }
  return text_of(list);
}

std::string directory_deleted_payload(const std::string& path) {
  Json j = Json::object();
  j["path"] = path;
  j["entry_type"] = "directory";
  return text_of(Json::array({std::move(j)}));
}

std::string file_restored_payload(const std::string& path, const std::optional<std::string>& content_type,
                                  std::uint64_t size) {
  Json j = Json::object();
  j["path"] = path;
  j["entry_type"] = "file";
  j["content_type"] = optional_text(content_type);
  j["size"] = size;
  return text_of(Json::array({std::move(j)}));
}

}  // namespace zarndb::tree
