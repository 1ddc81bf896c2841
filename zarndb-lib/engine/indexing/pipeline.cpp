/*
 * Plans index changes file by file, then writes them one directory at a time. IndexBatch::add
 * finds the governing configuration, notes which old entries must go, builds a JSON document from
 * the content and collects new values without touching index files. commit takes each directory's
 * lock, loads its indexes, applies removals before inserts and saves what changed. Parser, mapper
 * and converter failures go to the directory's log when logging is on and do not fail add.
 * index_file runs a batch of one, while index_directory runs batches over a sorted listing that
 * can be resumed after a given path.
 */
#include "zarndb-lib/engine/indexing/pipeline.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/engine/events/request_context.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/indexing/index_store.h"
#include "zarndb-lib/engine/indexing/source_resolver.h"
#include "zarndb-lib/engine/indexing/value_bytes.h"
#include "zarndb-lib/engine/native_parsers/mod.h"
#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/system/system_store.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/engine/tree/recursive_listing.h"

namespace zarndb::indexing {

namespace {

using nlohmann::json;

constexpr std::string_view kOctetStream = "application/octet-stream";

// The casts to unsigned char matter: std::isspace and std::tolower are undefined for negative
// values, which bytes above 127 can be where char is signed.
std::string trim_lower(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One or more decimal digits with an optional "+", within 64 bits.
std::optional<std::uint64_t> count_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports a number beyond 64 bits as an error, so it becomes nullopt and does not
  // wrap around.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Dividing the maximum by the unit first keeps the product from overflowing; unit must not be
// zero.
std::uint64_t times_capped(std::uint64_t count, std::uint64_t unit) {
  if (count > kMaxParserMemoryLimit / unit) return kMaxParserMemoryLimit;
  return std::min(count * unit, kMaxParserMemoryLimit);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, so threads logging at the same time do not share a static buffer.
  gmtime_r(&now, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", tm);
}

// The document a parser plugin makes of a file: the object it answers.
core::Result<json> invoke_parser_plugin(const PluginRunner* plugins, const std::string& name, core::ByteView bytes,
                                        std::string_view path, const std::optional<std::string>& content_type,
                                        const IndexConfig& config) {
  if (plugins == nullptr) return core::fail(core::EngineError::not_found("Plugin manager required for parser invocation"));
  const std::uint64_t memory_limit = parse_memory_limit(config.parser_memory_limit);
  json envelope = json::object();
  envelope["data"] = core::base64_encode(bytes);
  envelope["meta"] = json{{"content_type", content_type.value_or(std::string(kOctetStream))},
                          {"filename", std::string(tree::file_name(path).value_or(""))},
                          {"path", std::string(path)},
                          {"size", bytes.size()}};
  std::string request;
  // dump throws when a string is not valid UTF-8. The file's bytes are base64 by now, but the
  // path, file name and content type go in as they are.
  try {
    request = envelope.dump();
  } catch (const json::exception& e) {
    return core::fail(core::EngineError::json_parse(std::string("Failed to serialize parser envelope: ") + e.what()));
  }
  auto answer = plugins->run_parser(name, core::as_bytes(request), memory_limit);
  if (!answer) return core::fail(core::EngineError::not_found(fmt::format("Parser '{}' failed: {}", name, answer.error())));
  const std::string_view text = core::as_chars(*answer);
  if (!fuzzy::is_valid_utf8(text)) return core::fail(core::EngineError::json_parse("Parser returned invalid UTF-8"));
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    return core::fail(core::EngineError::json_parse(std::string("Parser returned invalid JSON: ") + e.what()));
  }
  if (!document.is_object()) return core::fail(core::EngineError::json_parse("Parser must return a JSON object"));
  return document;
}

// The content type's parser plugin from /.zarndb-config/parsers.json.
std::optional<std::string> mapped_parser(tree::TreeHandle tree, const std::string& content_type) {
  auto bytes = tree::DirectoryOps(tree).read_file(kParserMapPath);
  if (!bytes) return std::nullopt;
  const std::string_view text = core::as_chars(*bytes);
  if (!fuzzy::is_valid_utf8(text)) return std::nullopt;
  // With exceptions turned off a syntax error gives a discarded value, which is not an object and
  // so fails the next test.
  const json map = json::parse(text, nullptr, false);
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(content_type);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One index of a directory and what the batch does to it.
struct IndexKey {
  std::string field;
  std::string kind;
  // The ordering lets the key serve in a std::map, so the indexes of a directory are committed by
  // field and then by kind.
  auto operator<=>(const IndexKey&) const = default;
};

// Gathers the work of a whole batch on one index, so that commit loads and saves it once however
// many files touch it.
struct IndexChange {
  explicit IndexChange(kv::ValueConverter c) : converter(c) {}
  kv::ValueConverter converter;
  HashSet removals;
  std::vector<std::pair<core::Bytes, core::Bytes>> inserts;  // (file key, value)
  std::vector<std::string> inserting_paths;                  // for failure lines
};

// The record is a snapshot: commit compares it with the file's current record to see whether the
// planned values are still current.
struct PlannedFile {
  std::string path;  // as passed
  core::Bytes key;
  std::optional<tree::FileRecord> record;  // as read while planning
};

struct DirectoryPlan {
  bool logging = false;
  std::map<IndexKey, IndexChange> indexes;
  std::vector<PlannedFile> files;
};

// The chunk hashes catch a replacement of equal size that lands on the same timestamp.
bool same_version(const tree::FileRecord& a, const tree::FileRecord& b) {
  return a.updated_at == b.updated_at && a.total_size == b.total_size && a.chunk_hashes == b.chunk_hashes;
}

// The single value of a virtual field; nullopt for an unknown name.
std::optional<core::Bytes> virtual_value(const kv::ValueConverter& converter, std::string_view name,
                                         const tree::FileRecord& record) {
  if (name == "@filename") return core::to_bytes(tree::file_name(record.path).value_or(""));
  // This is the hash of the first chunk alone, in hex, and an empty value for a file without
  // chunks.
  if (name == "@hash") {
    return record.chunk_hashes.empty() ? core::Bytes{} : core::to_bytes(core::to_hex(record.chunk_hashes.front()));
  }
  if (name == "@size") return number_bytes(converter, record.total_size);
  if (name == "@created_at") return number_bytes(converter, record.created_at);
  if (name == "@updated_at") return number_bytes(converter, record.updated_at);
  if (name == "@content_type") return core::to_bytes(record.content_type.value_or(""));
  return std::nullopt;
}

}  // namespace

// Reads a size such as " 64 MB ": trimmed and lowered to "64 mb", cut to "64", then multiplied by
// 1048576 to give 67108864, subject to the maximum. Text that cannot be read falls back to a
// preset value and raises no error.
std::uint64_t parse_memory_limit(const std::optional<std::string>& text) {
  if (!text) return kDefaultParserMemoryLimit;
  const std::string t = trim_lower(*text);
  const auto with_unit = [&](std::uint64_t unit, std::uint64_t fallback) {
    // Called only after a two-letter unit has matched, so the subtraction cannot go below zero.
    // The inner trim allows a space between number and unit.
    const auto count = count_of(trim(std::string_view(t).substr(0, t.size() - 2)));
    return count ? times_capped(*count, unit) : fallback;
  };
  if (t.ends_with("mb")) return with_unit(1ull << 20, kDefaultParserMemoryLimit);
  // With "gb" an unreadable count falls back to one unit, 1073741824 bytes, and not to the default
  // used for the other units.
  if (t.ends_with("gb")) return with_unit(1ull << 30, 1ull << 30);
  if (t.ends_with("kb")) return with_unit(1ull << 10, kDefaultParserMemoryLimit);
  // Without a known unit the whole text must be a plain count of bytes; "512b" is not one and
  // gives the default.
  const auto count = count_of(t);
  return count ? std::min(*count, kMaxParserMemoryLimit) : kDefaultParserMemoryLimit;
}

// Appends by reading the whole log, adding a line and storing the file again, so each call costs
// more as the log grows. The result of the store is dropped, so a log that cannot be written does
// not disturb indexing.
void append_index_log(tree::TreeHandle tree, std::string_view dir, std::string_view log, std::string_view message) {
  std::string path(dir);
  path += dir.ends_with('/') ? ".zarndb-logs/system/" : "/.zarndb-logs/system/";
  path += log;
  tree::DirectoryOps ops(tree);
  core::Bytes content = ops.read_file(path).value_or(core::Bytes{});
  const std::string line = utc_now_text() + " WARN  " + std::string(message) + "\n";
  content.insert(content.end(), line.begin(), line.end());
  (void)ops.store_file(events::RequestContext::system(), path, content, std::string("text/plain"));
}

struct IndexBatch::Plan {
  std::map<std::string, DirectoryPlan> directories;
  // The outer optional is empty until a first lookup, which keeps "nothing cached yet" apart from
  // a cached answer of "no plugin".
  std::optional<std::optional<std::string>> parser_map_for;  // content type the cached answer is for
  std::optional<std::string> parser_map_answer;
};

IndexBatch::IndexBatch(IndexingContext context) : context_(std::move(context)), plan_(std::make_unique<Plan>()) {}
IndexBatch::~IndexBatch() = default;

// Plans one file. An error comes back only when the governing configuration or the file key cannot
// be worked out; a document that cannot be parsed is logged and still returns success, with the
// removals already planned.
core::Status IndexBatch::add(std::string_view path, std::optional<core::ByteView> content,
                             const std::optional<std::string>& content_type) {
  if (tree::is_internal_path(path)) return {};
  const std::string normalized = tree::normalize_path(path);
  auto governing = ZARN_TRY(resolve_index_config(context_.system, normalized));
  if (!governing) return {};
  const IndexConfig& config = *governing->config;
  const std::string& dir = governing->directory;
  tree::DirectoryOps ops(context_.system);
  const core::Bytes key = ZARN_TRY(storage::file_path_key(normalized, ops.hash_algorithm()));

  DirectoryPlan& plan = plan_->directories[dir];
  plan.logging = config.logging;
  const auto log = [&](std::string_view name, const std::string& message) {
    if (config.logging) append_index_log(context_.system, dir, name, message);
  };
  std::optional<tree::FileRecord> record;
  // A failed read counts as no record. Virtual fields are then skipped, and commit has nothing to
  // compare the file with.
  if (auto read = ops.get_file_record(normalized); read && *read) record = **read;
  plan.files.push_back(PlannedFile{std::string(path), key, record});

  // Every index of the configuration loses the file's earlier entries, also
  // when nothing new comes from it.
  std::vector<std::optional<kv::ValueConverter>> converters;
  for (const IndexFieldConfig& field : config.indexes) {
    auto converter = kv::converter_from_config(field.converter_config());
    if (converter) {
      // Files of one batch, and repeated entries with the same name and kind, share one change;
      // try_emplace keeps the first converter.
      IndexChange& change =
          plan.indexes.try_emplace(IndexKey{field.name, std::string(converter->strategy_name())}, *converter)
              .first->second;
      // Planned before any parsing, so a file that no longer parses still loses the entries of its
      // earlier content.
      change.removals.insert(key);
      converters.emplace_back(*converter);
    } else {
      // The empty slot keeps converters in step with config.indexes, because the loop over fields
      // uses one index for both.
      converters.emplace_back();
    }
  }

  // The document.
  const std::string effective_type = content_type.value_or(std::string(kOctetStream));
  const std::string name(tree::file_name(path).value_or(""));
  std::optional<json> document;
  std::optional<std::string> plugin;
  if (content) {
    // JSON content does not consult the parser map, though the parser named in the configuration
    // still applies to it.
    if (content_type && *content_type != "application/json") {
      // Only the last content type is remembered. A run of files of one type reads the map once,
      // while alternating types read it again at each change.
      if (plan_->parser_map_for != std::optional<std::string>(*content_type)) {
        plan_->parser_map_answer = mapped_parser(context_.system, *content_type);
        plan_->parser_map_for = std::optional<std::string>(*content_type);
      }
      plugin = plan_->parser_map_answer;
    }
    // A parser named in the directory's configuration overrides the one mapped to the content
    // type.
    if (config.parser) plugin = config.parser;
    if (plugin) {
      auto parsed = invoke_parser_plugin(context_.plugins.get(), *plugin, *content, path, content_type, config);
      // A failing plugin ends the work on this file; neither the JSON nor the native parsers are
      // tried in its place, and virtual fields get no new entries.
      if (!parsed) {
        log(kParsingLog, fmt::format("parser '{}' failed for {}: {}", *plugin, path, parsed.error().message()));
        return {};
      }
      document = std::move(*parsed);
    }
    const std::string_view text = core::as_chars(*content);
    // JSON is tried whatever the content type says, so a text file holding an object or array is
    // indexed by its keys.
    if (!document && fuzzy::is_valid_utf8(text)) {
      json parsed = json::parse(text, nullptr, false);
      // A bare scalar is left to the native parsers: a text file holding 42 is text.
      if (parsed.is_object() || parsed.is_array()) document = std::move(parsed);
    }
    if (!document) {
      // Reached when no plugin applies and the content is not a JSON object or array.
      parsers::ParseResult result = parsers::select_parser(*content, effective_type, name, path, content->size());
      if (std::holds_alternative<parsers::NoParser>(result)) {
        log(kParsingLog, fmt::format("no parser available for {}", path));
        return {};
      }
      if (const auto* failed = std::get_if<parsers::ParseFailed>(&result)) {
        log(kParsingLog, fmt::format("native parser failed for {}: {}", path, failed->message));
        return {};
      }
      document = std::move(std::get<parsers::ParserOutput>(result)).release();
    }
  }

  // Fields are handled one by one, and a problem with one skips just that field. The removals
  // planned above stand either way.
  for (std::size_t i = 0; i < config.indexes.size(); ++i) {
    const IndexFieldConfig& field = config.indexes[i];
    const auto field_failed = [&](const core::EngineError& error) {
      log(kIndexingLog, fmt::format("field '{}' indexing failed for {}: {}", field.name, path, error.message()));
    };
    std::vector<json> from_document;
    // Virtual fields come from the file record and not the document, so they can be indexed even
    // when no content was passed.
    bool is_virtual = field.name.starts_with('@');
    if (!is_virtual) {
      if (!document) continue;  // content not read
      json source;
      if (field.source_json) {
        source = json::parse(*field.source_json, nullptr, false);
        // The shape of the source picks the route: an object names a mapper plugin, an array is
        // handed to resolve_source, and anything else selects nothing.
        if (source.is_object()) {
          auto plugin_name = source.find("plugin");
          if (plugin_name == source.end() || !plugin_name->is_string()) continue;
          if (!context_.plugins) {
            field_failed(core::EngineError::not_found("Plugin manager required for mapper"));
            continue;
          }
          const std::string mapper = plugin_name->get<std::string>();
          json input = json::object();
          // The mapper is given "args" as null when the source has none, so the key is present in
          // its input either way.
          input["args"] = source.contains("args") ? source["args"] : json(nullptr);
          input["data"] = *document;
          std::string request;
          try {
            request = input.dump();
          } catch (const json::exception& e) {
            field_failed(core::EngineError::json_parse(std::string("Mapper input serialization failed: ") + e.what()));
            continue;
          }
          auto mapped = context_.plugins->run_mapper(mapper, core::as_bytes(request));
          if (!mapped) {
            field_failed(core::EngineError::not_found(fmt::format("Mapper '{}' failed: {}", mapper, mapped.error())));
            continue;
          }
          if (!converters[i]) {
            field_failed(kv::converter_from_config(field.converter_config()).error());
            continue;
          }
          // at() finds its entry because the first loop created one for every converter that could
          // be built.
          IndexChange& change =
              plan.indexes.at(IndexKey{field.name, std::string(converters[i]->strategy_name())});
          // The mapper's bytes become the value as they are, without passing through
          // json_value_bytes.
          change.inserts.emplace_back(key, std::move(*mapped));
          change.inserting_paths.emplace_back(path);
          continue;
        }
        if (!source.is_array()) continue;  // a bare string or number selects nothing
      } else {
        // Without a source the field's own name is the path: "title" becomes ["title"].
        source = json::array({field.name});
      }
      from_document = resolve_source(*document, source);
      if (from_document.empty()) continue;
    } else if (!record) {
      continue;
    }
    if (!converters[i]) {
      field_failed(kv::converter_from_config(field.converter_config()).error());
      continue;
    }
    const kv::ValueConverter& converter = *converters[i];
    IndexChange& change = plan.indexes.at(IndexKey{field.name, std::string(converter.strategy_name())});
    std::size_t added = 0;
    if (is_virtual) {
      if (auto value = virtual_value(converter, field.name, *record)) {
        change.inserts.emplace_back(key, std::move(*value));
        ++added;
      }
    } else {
      // A source that resolves to three values adds three entries under the same file key, while
      // the path is noted once for failure lines.
      for (const json& value : from_document) {
        change.inserts.emplace_back(key, json_value_bytes(converter, value));
        ++added;
      }
    }
    if (added > 0) change.inserting_paths.emplace_back(path);
  }
  return {};
}

// Applies the plan and reports nothing back: a failed load or save is logged for the files that
// were adding values, if logging is on, and the next index is tried.
void IndexBatch::commit() {
  IndexStore store(context_.system);
  tree::DirectoryOps ops(context_.system);
  for (auto& [dir, plan] : plan_->directories) {
    // The shared pointer is declared before the lock, so the mutex outlives it. Both go at the end
    // of each round, which means no two directory locks are held together.
    const std::shared_ptr<core::Mutex> mutex = context_.locks->for_directory(dir);
    core::MutexLock lock(*mutex);
    // A file deleted or replaced since it was planned keeps no new entries:
    // the cleanup of its deletion may already have run.
    HashSet stale;
    for (const PlannedFile& file : plan.files) {
      // A file planned without a record has nothing to compare with, so its entries are kept.
      if (!file.record) continue;
      auto now = ops.get_file_record(file.record->path);
      // If a file was planned with one set of chunk hashes and now has another, its key goes
      // stale: its old entries are still removed but the planned values are not added. A failed
      // read counts as stale too.
      if (!now || !*now || !same_version(**now, *file.record)) stale.insert(file.key);
    }
    for (auto& [key, change] : plan.indexes) {
      const auto failed = [&](const core::EngineError& error) {
        if (!plan.logging) return;
        for (const std::string& path : change.inserting_paths) {
          append_index_log(context_.system, dir, kIndexingLog,
                           fmt::format("field '{}' indexing failed for {}: {}", key.field, path, error.message()));
        }
      };
      // The load must happen under the lock, since the save below writes the whole index back and
      // would undo a change made in between.
      auto loaded = store.load_index_at(dir, key.field, key.kind);
      if (!loaded) {
        failed(loaded.error());
        continue;
      }
      bool inserting = false;
      // Inserts from stale files do not count, so they cannot cause a new, empty index file to be
      // created.
      for (const auto& [file, value] : change.inserts) inserting |= !stale.contains(file);
      if (!*loaded && !inserting) continue;  // nothing to remove from, nothing to add
      FieldIndex index = *loaded ? std::move(**loaded) : FieldIndex(key.field, change.converter);
      bool changed = !*loaded;
      // Removals must come first: old and new entries carry the same file key, so the other order
      // would erase the values just added.
      changed |= index.remove_all(change.removals);
      for (const auto& [file, value] : change.inserts) {
        if (stale.contains(file)) continue;
        index.insert(value, file);
        changed = true;
      }
      // Skips writing an index in which nothing was removed or added.
      if (!changed) continue;
      if (auto saved = store.save_index(dir, index); !saved) failed(saved.error());
    }
  }
  // A fresh plan leaves the batch empty, so it can be filled again and a second commit does not
  // repeat the work. It also forgets the cached parser lookup.
  plan_ = std::make_unique<Plan>();
}

// The returned status covers planning only, because commit logs its failures and does not return
// them.
core::Status index_file(const IndexingContext& context, std::string_view path, core::ByteView bytes,
                        const std::optional<std::string>& content_type) {
  IndexBatch batch(context);
  ZARN_TRY(batch.add(path, bytes, content_type));
  batch.commit();
  return {};
}

// Lists the files a directory run should visit: direct children when there is no glob, or the
// whole tree below filtered by it.
std::expected<std::vector<std::string>, std::string> files_to_index(tree::TreeHandle tree, std::string_view path,
                                                                    const IndexConfig& config) {
  const tree::DirectoryOps ops(tree);
  // "/docs/" becomes "/docs" and "/" becomes the empty string, so adding "/" and a child's name
  // gives a single slash in both cases.
  std::string base(path);
  while (base.ends_with('/')) base.pop_back();
  constexpr auto kFile = storage::code_of(storage::EntryType::FileRecord);
  std::vector<std::string> files;
  if (!config.glob) {
    auto children = ops.list_directory(path);
    if (!children) return std::unexpected(fmt::format("cannot list directory {}: {}", path, children.error().message()));
    for (const tree::ChildEntry& child : *children) {
      if (child.entry_type != kFile) continue;
      std::string file = base + "/" + child.name;
      if (!tree::is_internal_path(file)) files.push_back(std::move(file));
    }
  } else {
    auto items = tree::list_directory_recursive(ops, path, -1, std::nullopt, std::nullopt);
    if (!items) return std::unexpected(fmt::format("cannot list directory {}: {}", path, items.error().message()));
    for (tree::ListingItem& item : *items) {
      if (item.entry_type != kFile || tree::is_internal_path(item.path)) continue;
      // With base "/docs", "/docs/a/b.json" is cut to "a/b.json", the form in which
      // resolve_index_config also tests a glob from above.
      std::string_view relative = item.path;
      if (relative.starts_with(base)) relative.remove_prefix(base.size());
      while (relative.starts_with('/')) relative.remove_prefix(1);
      if (glob_match_path(*config.glob, relative)) files.push_back(std::move(item.path));
    }
  }
  // index_directory relies on this order, since resuming compares paths as strings.
  std::ranges::sort(files);
  return files;
}

std::expected<DirectoryRunResult, std::string> index_directory(const IndexingContext& context, std::string_view path,
                                                               const DirectoryRunOptions& options) {
  const std::string config_path =
      std::string(path) + (path.ends_with('/') ? "" : "/") + std::string(system::kIndexConfigFileName);
  tree::DirectoryOps ops(context.system);
  // Read from the file and not through the configuration cache, so that a missing or broken
  // configuration is reported with its path.
  auto bytes = ops.read_file(config_path);
  if (!bytes) return std::unexpected(fmt::format("cannot read index config at {}: {}", config_path, bytes.error().message()));
  auto config = parse_index_config(*bytes);
  if (!config) {
    return std::unexpected(fmt::format("cannot parse index config at {}: {}", config_path, config.error().message()));
  }
  auto listed = files_to_index(context.system, path, *config);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> files = std::move(*listed);
  if (options.resume_after) {
    // The comparison is strict, so the named file is not repeated, and it need not exist any more
    // for the run to resume in the right place.
    std::erase_if(files, [&](const std::string& f) { return !(f > *options.resume_after); });
  }
  DirectoryRunResult result;
  result.total = files.size();
  // Declared outside the batch loop, so a row of failures is counted across batch borders.
  std::size_t consecutive_failures = 0;
  for (std::size_t start = 0; start < files.size(); start += kIndexBatchSize) {
    const auto began = std::chrono::steady_clock::now();
    const std::size_t end = std::min(files.size(), start + kIndexBatchSize);
    // This configuration only chose the files. add looks up the governing one for each of them, so
    // a file governed by a nearer directory is indexed there.
    IndexBatch batch(context);
    for (std::size_t i = start; i < end; ++i) {
      const std::string& file = files[i];
      auto record = ops.get_file_record(file);
      std::optional<std::string> content_type;
      if (record && *record) content_type = (*record)->content_type;
      core::Status added;
      // A file above the limit is added without content: its virtual fields are indexed, while its
      // other fields lose their old entries and get no new ones.
      if (record && *record && (*record)->total_size > kWholeReadLimit) {
        added = batch.add(file, std::nullopt, content_type);
      } else if (auto content = ops.read_file(file)) {
        added = batch.add(file, core::ByteView(*content), content_type);
      } else {
        added = core::fail(content.error());
      }
      // A file whose parser failed counts as a success here, because add logs that and returns no
      // error.
      if (added) {
        consecutive_failures = 0;
      } else if (++consecutive_failures >= kCircuitBreakerFailures) {
        // The files already planned in this batch are written before the run gives up, so their
        // work is not lost.
        batch.commit();
        return std::unexpected(fmt::format("circuit breaker: {} consecutive indexing failures", consecutive_failures));
      }
      ++result.processed;
    }
    batch.commit();
    if (options.after_batch) {
      // Reported after the commit, so the last path of the batch can serve as resume_after for a
      // later run. A stop leaves the finished batches in place.
      const BatchProgress progress{result.processed, result.total, files[end - 1],
                                   std::chrono::steady_clock::now() - began};
      if (options.after_batch(progress) == AfterBatch::Stop) {
        result.stopped = true;
        return result;
      }
    }
  }
  return result;
}

}  // namespace zarndb::indexing
