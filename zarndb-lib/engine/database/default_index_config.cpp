#include "zarndb-lib/engine/database/default_index_config.h"

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::database {

namespace {

// The start command's target: these lines belong to a server's start.
constexpr std::string_view kStartLogTarget = "zarndb_cli::commands::start";

}  // namespace

std::string default_index_config_json() {
  using nlohmann::json;  // std::map objects: keys come out in byte order
  const auto index = [](std::string_view name, json type) { return json{{"name", name}, {"type", std::move(type)}}; };
  // The native parsers put these under "metadata"; a dotted field name alone
  // would look for a top-level key of that text.
  json format = index("metadata.format", "string");
  format["source"] = json::array({"metadata", "format"});
  json duration = index("metadata.duration", "f64");
  duration["source"] = json::array({"metadata", "duration_seconds"});
  duration["min"] = 0;
  duration["max"] = 86400;
  const json document = {
      {"glob", "**/*"},
      {"indexes", json::array({
                      index("@filename", json::array({"string", "trigram", "phonetic"})),
                      index("@hash", "trigram"),
                      index("@created_at", "timestamp"),
                      index("@updated_at", "timestamp"),
                      index("@size", "u64"),
                      index("@content_type", "string"),
                      index("text", "trigram"),
                      index("title", json::array({"string", "trigram"})),
                      std::move(format),
                      std::move(duration),
                  })},
  };
  return document.dump(2);
}

void ensure_default_index_config(tree::TreeHandle tree) {
  tree::DirectoryOps ops(tree);
  auto existing = ops.read_file(kGlobalIndexConfigPath);
  if (existing) return;  // any content counts, even one that does not parse
  if (existing.error().kind() != core::EngineError::Kind::NotFound) {
    // Present but unreadable: the operator's file stays; repair is theirs to decide.
    logging::warn(kStartLogTarget, "Failed to read global index config; leaving it unchanged: " +
                                       existing.error().message());
    return;
  }
  const std::string document = default_index_config_json();
  const auto bytes = core::ByteView(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  if (auto stored = ops.store_file(events::RequestContext::system(), kGlobalIndexConfigPath, bytes,
                                   std::string("application/json"));
      !stored) {
    logging::warn(kStartLogTarget, "Failed to write default index config: " + stored.error().message());
    return;
  }
  logging::info(kStartLogTarget, "Created default global index config");
  // The start command queues the reindex of "/" that indexes it.
}

}  // namespace zarndb::database
