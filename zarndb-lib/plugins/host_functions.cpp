// The bodies of the database host functions. Each reads its argument object
// through the frame, checks the caller's access to its path, works through
// the tree or the query engine, and answers one JSON object at offset 0;
// nothing here traps the guest.
#include "zarndb-lib/plugins/host_functions.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "zarndb-lib/auth/access_decisions.h"
#include "zarndb-lib/core/base64.h"
#include "zarndb-lib/core/utf8.h"
#include "zarndb-lib/engine/database/database.h"
#include "zarndb-lib/engine/query/query_engine.h"
#include "zarndb-lib/engine/query/where_parser.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/engine/tree/directory_ops.h"
#include "zarndb-lib/engine/tree/file_stream.h"
#include "zarndb-lib/engine/tree/paths.h"
#include "zarndb-lib/metrics/metrics.h"
#include "zarndb-lib/plugins/wasm/runtime.h"

namespace zarndb::plugins::host {
namespace {

using nlohmann::json;

constexpr const char* kNoDatabase = "Database access not available in this plugin context";
// Both limits count the UTF-8 bytes of the extracted text, not the size of the JSON answer around
// it.
constexpr std::uint64_t kMaxExtractBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kDefaultExtractBytes = 4 * 1024 * 1024;
constexpr std::uint8_t kDirectoryEntry = 3;

// A string member, or nothing when absent or of another type.
std::optional<std::string> string_member(const json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A plain unsigned integer member; negative, fractional or other values count as absent.
std::optional<std::uint64_t> unsigned_member(const json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Absent text becomes JSON null, so the key stays in the answer.
json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Needs a non-null c.database, which it dereferences unchecked.
tree::DirectoryOps ops(const PluginHostContext& c) { return tree::DirectoryOps(c.database->tree()); }

// The letter a write of `path` needs: Update over a stored file, Create
// otherwise, and the special letters of permission, configuration and
// function files.
std::expected<PluginAccessOp, std::string> write_op(const PluginHostContext& c, const std::string& path) {
  // Special files are recognised by their normalized path, before any lookup, so their letter is
  // the same whether or not the file exists. The cast relies on PluginAccessOp sharing its values
  // with what special_write_op returns.
  if (auto special = auth::special_write_op(tree::normalize_path(path)))
    return static_cast<PluginAccessOp>(*special);
  auto record = ops(c).get_file_record(path);
  if (!record) return std::unexpected("Write failed: " + record.error().message());
  return *record ? PluginAccessOp::Update : PluginAccessOp::Create;
}

// Runs the frame's first step: the argument object or the answer to give.
template <class Body>
std::int64_t with_args(PluginHostContext& c, std::int32_t ptr, std::int32_t len, Body body) {
  // The body runs only with arguments that were read successfully. Its result is the host
  // function's own return value, which is why early exits in the bodies spell out std::int64_t{0}:
  // all returns of a lambda must have one type.
  auto args = read_guest_json_args(c, ptr, len);
  if (!args) return write_guest_error(c, args.error());
  return body(*args);
}

// ---------- range cutting ----------

struct RangeCut {
  std::string text;
  // Set when the byte limit cut the text short, not when the requested range or the file simply
  // ended.
  bool truncated = false;
};

// Feeds the stream's characters, in order, to `step` (which answers false to
// stop), validating each chunk whole before any of its characters is used.
template <class Step>
std::expected<void, std::string> walk_characters(tree::FileStream& stream, Step step) {
  // Holds the bytes of a character split between two chunks. If one chunk ends with C3 and the
  // next begins with A9, C3 waits here and the two are decoded together on the next pass.
  std::string carry;
  for (;;) {
    auto chunk = stream.next_chunk();
    if (!chunk) return std::unexpected("Read failed: " + chunk.error().message());
    if (!*chunk) break;
    carry.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
    // Validate the whole buffer first, noting where an incomplete tail starts.
    std::size_t valid_end = carry.size();
    for (std::size_t i = 0; i < carry.size();) {
      const core::Utf8Step s = core::decode_utf8_at(carry, i);
      if (s.status == core::Utf8Step::Status::Invalid)
        return std::unexpected("Invalid UTF-8: invalid utf-8 sequence of " + std::to_string(s.length) +
                               " bytes from index " + std::to_string(i));
      if (s.status == core::Utf8Step::Status::Incomplete) {
        valid_end = i;
        break;
      }
      i += s.length;
    }
    for (std::size_t i = 0; i < valid_end;) {
      const core::Utf8Step s = core::decode_utf8_at(carry, i);
      // Stopping early is a success, and later chunks are then neither read nor validated. The
      // view passed to step points into carry and is valid only during that call, so step must
      // copy what it keeps.
      if (!step(s.value, std::string_view(carry).substr(i, s.length))) return {};
      i += s.length;
    }
    carry.erase(0, valid_end);
  }
  // Bytes still waiting when the stream ends belong to a character that was never completed.
  if (!carry.empty()) return std::unexpected(std::string("Invalid UTF-8: incomplete trailing character"));
  return {};
}

// Cuts the half-open range from start up to but not including end, counted in characters from 0.
// For "héllo" with start 1 and end 3 the result is "él", three bytes. With max_bytes 2 it is "é"
// and truncated, since a character is kept whole or not at all. A start beyond the file's last
// character gives empty text, not an error.
std::expected<RangeCut, std::string> extract_char_range(tree::FileStream& stream, std::uint64_t start,
                                                        std::optional<std::uint64_t> end, std::uint64_t max_bytes) {
  RangeCut cut;
  std::uint64_t i = 0;
  auto walked = walk_characters(stream, [&](char32_t, std::string_view bytes) {
    // Tested before the byte limit, so a range that exactly fills max_bytes is not reported as
    // truncated.
    if (end && i >= *end) return false;
    if (i >= start) {
      if (cut.text.size() + bytes.size() > max_bytes) {
        cut.truncated = true;
        return false;
      }
      cut.text += bytes;
    }
    ++i;
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return cut;
}

// Cuts lines start through end, both included and counted from 1, with their line endings. LF, CR
// and the pair CR LF each end one line, so a CR cannot be counted until the next character is
// known; pending_cr carries that question over, even across chunks. For "a", CR LF, "b", CR LF,
// "c" with start and end 2, the result is "b" followed by CR LF.
std::expected<RangeCut, std::string> extract_line_range(tree::FileStream& stream, std::uint64_t start,
                                                        std::optional<std::uint64_t> end, std::uint64_t max_bytes) {
  RangeCut cut;
  std::uint64_t line = 1;
  bool pending_cr = false;
  bool cr_kept = false;
  auto past_end = [&] { return end && line > *end; };
  auto walked = walk_characters(stream, [&](char32_t c, std::string_view bytes) {
    if (pending_cr) {
      pending_cr = false;
      if (c == U'\n') {
        // The LF of a pair shares the fate of its CR: it is kept only if the CR was, since line
        // has not moved on yet. If the limit falls between the two, the text ends in CR and is
        // marked truncated.
        if (cr_kept) {
          if (cut.text.size() >= max_bytes) {
            cut.truncated = true;
            return false;
          }
          cut.text += '\n';
        }
        ++line;
        return !past_end();
      }
      // The CR stood alone, so the current character already belongs to the next line. It goes on
      // through the normal steps below, where it may itself be another CR.
      ++line;
      if (past_end()) return false;
    }
    bool appended = false;
    if (start <= line && (!end || line <= *end)) {
      if (cut.text.size() + bytes.size() > max_bytes) {
        cut.truncated = true;
        return false;
      }
      cut.text += bytes;
      appended = true;
    }
    if (c == U'\n') {
      ++line;
      if (past_end()) return false;
    } else if (c == U'\r') {
      // The line count is left alone here; the next character settles it.
      pending_cr = true;
      cr_kept = appended;
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return cut;
}

}  // namespace

// Answers the whole file as Base64 with its size and content type. A return of 0 means no answer
// was written, in contrast to the error objects given for a missing path, denied access or a
// failed read.
std::int64_t zarndb_read_file(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return with_args(c, p, l, [&](const json& args) {
    auto path = string_member(args, "path");
    if (!path) return write_guest_error(c, "Missing 'path' argument");
    if (!c.database) return write_guest_error(c, kNoDatabase);
    if (auto denied = check_plugin_access(c, *path, PluginAccessOp::Read)) return write_guest_error(c, *denied);
    // One lookup serves the size check, the chunks and the content type.
    const auto started = std::chrono::steady_clock::now();
    auto record = ops(c).get_file_record(*path);
    if (!record) return write_guest_error(c, "Read failed: " + record.error().message());
    if (!*record)
      return write_guest_error(c, "Read failed: " + core::EngineError::not_found(tree::normalize_path(*path)).message());
    tree::FileRecord& file = **record;
    // The answer's Base64 alone must fit the guest memory; otherwise nothing is read.
    if (c.memory != nullptr && (file.total_size + 2) / 3 * 4 > c.memory->size()) return std::int64_t{0};
    // Quick calls share one byte budget over all their reads. With 1000 left, a 600-byte file
    // leaves 400, and a 500-byte file after it sets not_quick and is not read. Comparing before
    // subtracting keeps the unsigned budget from wrapping.
    if (c.quick != nullptr) {
      if (file.total_size > c.quick_read_left) {
        c.not_quick = true;
        return std::int64_t{0};
      }
      c.quick_read_left -= file.total_size;
    }
    auto counters = c.database->engine().counters();
    counters->add(storage::Counter::Reads);
    counters->add(storage::Counter::BytesRead, file.total_size);
    metrics::histogram("zarndb_file_read_duration_seconds")
        .record(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // The move empties chunk_hashes, so from here on only the content type may be taken from the
    // record.
    auto bytes = tree::FileStream(c.database->engine(), std::move(file.chunk_hashes), false).read_to_end();
    if (!bytes) return write_guest_error(c, "Read failed: " + bytes.error().message());
    std::string content_type;
    if (file.content_type) content_type = *file.content_type;
    // The answer's text made directly, as dumping the object would make it
    // (members in key order): Base64 needs no escaping, and escaping it
    // character by character cost more than reading the file.
    std::string quoted_type;
    // dump throws when the stored type is not valid UTF-8; the exception must not leave the host
    // function.
    try {
      quoted_type = json(content_type).dump();
    } catch (const json::exception&) {
      return std::int64_t{0};
    }
    const std::string data = core::base64_encode(*bytes);
    std::string text;
    // The fixed pieces take 35 characters, which leaves 13 of the 48 for the digits of the size.
    text.reserve(data.size() + quoted_type.size() + 48);
    text += "{\"content_type\":";
    text += quoted_type;
    text += ",\"data\":\"";
    text += data;
    text += "\",\"size\":";
    text += std::to_string(bytes->size());
    text += '}';
    return write_guest_text(c, text);
  });
}

// Checks run from cheap to costly: the arguments and the Base64 are settled before the database is
// asked for. The access check comes after write_op because the letter to check depends on whether
// the file already exists.
std::int64_t zarndb_write_file(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return with_args(c, p, l, [&](const json& args) {
    auto path = string_member(args, "path");
    if (!path) return write_guest_error(c, "Missing 'path' argument");
    auto data = string_member(args, "data");
    if (!data) return write_guest_error(c, "Missing 'data' argument");
    const std::optional<std::string> content_type = string_member(args, "content_type");
    auto decoded = core::base64_decode_padded(*data);
    if (!decoded) return write_guest_error(c, "Base64 decode failed: " + decoded.error());
    auto access = require_db_access(c);
    if (!access) return write_guest_error(c, access.error());
    auto op = write_op(c, *path);
    if (!op) return write_guest_error(c, op.error());
    if (auto denied = check_plugin_access(c, *path, *op)) return write_guest_error(c, *denied);
    auto stored = tree::DirectoryOps(access->first->tree()).store_file(access->second, *path, *decoded, content_type);
    if (!stored) return write_guest_error(c, "Write failed: " + stored.error().message());
    // Called only once the store has succeeded; the flag tells a write (false) from a deletion
    // (true). The callback may be unset.
    if (c.after_change) c.after_change(*path, false);
    // The size is that of the decoded content: "aGk=" answers 2.
    return write_guest_json_result(c, json{{"ok", true}, {"size", decoded->size()}});
  });
}

std::int64_t zarndb_delete_file(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return with_args(c, p, l, [&](const json& args) {
    auto path = string_member(args, "path");
    if (!path) return write_guest_error(c, "Missing 'path' argument");
    auto access = require_db_access(c);
    if (!access) return write_guest_error(c, access.error());
    PluginAccessOp op = PluginAccessOp::Delete;
    // Deleting a special file takes that file's own letter in place of Delete, the same one that
    // writing it needs.
    if (auto special = auth::special_write_op(tree::normalize_path(*path))) op = static_cast<PluginAccessOp>(*special);
    if (auto denied = check_plugin_access(c, *path, op)) return write_guest_error(c, *denied);
    auto deleted = tree::DirectoryOps(access->first->tree()).delete_file(access->second, *path);
    if (!deleted) return write_guest_error(c, "Delete failed: " + deleted.error().message());
    if (c.after_change) c.after_change(*path, true);
    return write_guest_json_result(c, json{{"ok", true}});
  });
}

// Answers from the record alone, without reading any chunk. A missing content type is null here,
// whereas zarndb_read_file gives an empty string and zarndb_extract_file a generic binary type.
std::int64_t zarndb_file_metadata(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return with_args(c, p, l, [&](const json& args) {
    auto path = string_member(args, "path");
    if (!path) return write_guest_error(c, "Missing 'path' argument");
    if (!c.database) return write_guest_error(c, kNoDatabase);
    if (auto denied = check_plugin_access(c, *path, PluginAccessOp::Read)) return write_guest_error(c, *denied);
    auto record = ops(c).get_file_record(*path);
    if (!record) return write_guest_error(c, "Metadata failed: " + record.error().message());
    if (!*record) return write_guest_error(c, "File not found: " + *path);
    const tree::FileRecord& r = **record;
    return write_guest_json_result(c, json{{"content_type", optional_text(r.content_type)},
                                           {"created_at", static_cast<std::int64_t>(r.created_at)},
                                           {"path", r.path},
                                           {"size", r.total_size},
                                           {"updated_at", static_cast<std::int64_t>(r.updated_at)}});
  });
}

std::int64_t zarndb_list_directory(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return with_args(c, p, l, [&](const json& args) {
    auto path = string_member(args, "path");
    if (!path) return write_guest_error(c, "Missing 'path' argument");
    if (!c.database) return write_guest_error(c, kNoDatabase);
    if (auto denied = check_plugin_access(c, *path, PluginAccessOp::List)) return write_guest_error(c, *denied);
    auto children = ops(c).list_directory(*path);
    if (!children) return write_guest_error(c, "List failed: " + children.error().message());
    json entries = json::array();
    // Any entry type other than kDirectoryEntry is reported as a file. A directory without
    // children yields an empty array.
    for (const tree::ChildEntry& child : *children) {
      entries.push_back(json{{"name", child.name},
                             {"size", child.total_size},
                             {"type", child.entry_type == kDirectoryEntry ? "directory" : "file"}});
    }
    return write_guest_json_result(c, json{{"entries", std::move(entries)}});
  });
}

// Validates the whole request before opening the stream, then leaves the cutting to one of the two
// range functions. Their bounds differ: lines count from 1 with the end included, characters from
// 0 with the end excluded.
std::int64_t zarndb_extract_file(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return with_args(c, p, l, [&](const json& args) {
    auto path = string_member(args, "path");
    if (!path) return write_guest_error(c, "Missing 'path' argument");
    if (auto denied = check_plugin_access(c, *path, PluginAccessOp::Read)) return write_guest_error(c, *denied);
    if (!c.database) return write_guest_error(c, kNoDatabase);
    auto mode = string_member(args, "mode");
    if (!mode) return write_guest_error(c, "Missing 'mode' argument");
    std::uint64_t max_bytes = kDefaultExtractBytes;
    // 0 and 16777217 are refused, but a negative number or a string counts as absent and gets the
    // 4 MiB default.
    if (auto given = unsigned_member(args, "max_bytes")) {
      if (*given < 1 || *given > kMaxExtractBytes)
        return write_guest_error(c, "Invalid max_bytes: must be between 1 and " + std::to_string(kMaxExtractBytes));
      max_bytes = *given;
    }
    auto record = ops(c).get_file_record(*path);
    if (!record) return write_guest_error(c, "Metadata failed: " + record.error().message());
    if (!*record) return write_guest_error(c, "File not found: " + *path);
    const tree::FileRecord& r = **record;
    const std::string content_type = r.content_type.value_or("application/octet-stream");
    const bool lines = *mode == "lines";
    if (!lines && *mode != "chars")
      return write_guest_error(c, "Unsupported extract mode; expected 'lines' or 'chars'");
    const std::optional<std::uint64_t> start_arg = unsigned_member(args, "start");
    const std::optional<std::uint64_t> end_arg = unsigned_member(args, "end");
    const std::uint64_t start = start_arg.value_or(lines ? 1 : 0);
    if (lines && start == 0) return write_guest_error(c, "Line ranges are 1-based; start must be at least 1");
    // Equal bounds are allowed: they select one line in lines mode and empty text in chars mode.
    if (end_arg && *end_arg < start) return write_guest_error(c, "Range end must be greater than or equal to start");

    tree::FileStream stream(c.database->engine(), r.chunk_hashes, false);
    auto cut = lines ? extract_line_range(stream, start, end_arg, max_bytes)
                     : extract_char_range(stream, start, end_arg, max_bytes);
    if (!cut) return write_guest_error(c, cut.error());
    auto counters = c.database->engine().counters();
    counters->add(storage::Counter::Reads);
    // Counts the bytes of text handed out, not the source size, and only after a successful cut.
    counters->add(storage::Counter::BytesRead, cut->text.size());
    // start and end are echoed as the caller gave them, so a default that was applied shows as
    // null. source_size is the full file, which lets the guest judge how much it received.
    return write_guest_json_result(c, json{{"content_type", content_type},
                                           {"end", end_arg ? json(*end_arg) : json(nullptr)},
                                           {"mode", *mode},
                                           {"source_size", r.total_size},
                                           {"start", start_arg ? json(*start_arg) : json(nullptr)},
                                           {"text", cut->text},
                                           {"truncated", cut->truncated}});
  });
}

// The path to check comes out of the parsed query, so parsing has to precede the access check.
// List on that path admits the query, and Read on each match decides what is returned.
std::int64_t zarndb_query(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return with_args(c, p, l, [&](const json& args) {
    if (!c.database) return write_guest_error(c, kNoDatabase);
    auto query = query::parse_query_json(args);
    if (!query) return write_guest_error(c, query.error());
    if (auto denied = check_plugin_access(c, query->path, PluginAccessOp::List)) return write_guest_error(c, *denied);
    // The engine counts and pages readable matches only.
    query->visible = [&c](std::string_view path) { return !check_plugin_access(c, path, PluginAccessOp::Read); };
    auto result = query::QueryEngine(c.database->tree()).execute(*query);
    if (!result) return write_guest_error(c, "Query failed: " + result.error().message());
    std::vector<PluginQueryResult> found;
    found.reserve(result->items.size());
    for (const query::QueryResultItem& item : result->items) {
      const tree::FileRecord& r = item.record;
      found.push_back({r.path, r.content_type, static_cast<std::int64_t>(r.created_at),
                       static_cast<std::int64_t>(r.updated_at), r.total_size, item.score, item.matched_by});
    }
    json answer = json::object();
    answer["has_more"] = result->has_more;
    answer["items"] = filter_readable_query_results(c, found);
    // Without a total from the engine the key is left out, not set to null.
    if (result->total) answer["total"] = *result->total;
    return write_guest_json_result(c, answer);
  });
}

// Sets no visible filter on the query, unlike zarndb_query, so the figures are not narrowed to
// files the caller may read. The caller test below stands in its place and must come before the
// engine runs.
std::int64_t zarndb_aggregate(PluginHostContext& c, std::int32_t p, std::int32_t l) {
  return with_args(c, p, l, [&](const json& args) {
    if (!c.database) return write_guest_error(c, kNoDatabase);
    auto query = query::parse_query_json(args);
    if (!query) return write_guest_error(c, query.error());
    if (auto denied = check_plugin_access(c, query->path, PluginAccessOp::List)) return write_guest_error(c, *denied);
    if (!query->aggregate) return write_guest_error(c, "Missing 'aggregate' section in query");
    const bool system_caller = c.caller && c.caller->user_id == "system";
    std::optional<system::Uuid> user;
    if (c.caller) user = system::Uuid::parse(c.caller->user_id);
    // Root is the nil user ID without a key: a caller with a key_id does not qualify even under
    // that ID. Without any caller both tests are false and the request is refused.
    const bool root = c.caller && !c.caller->key_id && user && user->is_nil();
    if (!system_caller && !root) return write_guest_error(c, "Aggregate host function requires root or system context");
    auto result = query::QueryEngine(c.database->tree()).aggregate(*query);
    if (!result) return write_guest_error(c, "Aggregate failed: " + result.error().message());
    json value;
    try {
      // Parsing the engine's own serialized form back keeps one definition of the result's layout
      // and lets the answer leave through the same JSON writer as the others.
      value = json::parse(query::serialize_aggregate_result(*result));
    } catch (const json::exception& e) {
      return write_guest_error(c, std::string("Serialization failed: ") + e.what());
    }
    return write_guest_json_result(c, value);
  });
}

}  // namespace zarndb::plugins::host
