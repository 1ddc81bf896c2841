#pragma once
// What the read routes share: the listing query, the file reply with its
// X-ZarnDB- headers, the streamed body, and the deleted-path hiding test.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarndb-lib/auth/claims.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/file_stream.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/app_state.h"

namespace zarndb::storage {
class StorageEngine;
}

namespace zarndb::server::routes {

// The query string of GET /files, /files/ and /files/{*path}.
struct ListingQuery {
  std::optional<std::string> snapshot;
  std::optional<std::string> version;
  std::optional<std::int32_t> depth;
  std::optional<std::string> glob;
  std::optional<bool> nofollow;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> sort;
  std::optional<std::string> order;
};
// The typed query, or the 400 plain-text refusal.
std::expected<ListingQuery, http::Response> read_listing_query(const http::Request& request);

// The body of a file reply: one verified chunk per frame; a chunk that fails
// ends the body with the engine error's text, and nothing after it is sent.
// Holds the engine alive. While a piece is being sent, the next chunks are
// read and verified on the blocking pool (at most kFileBodyReadAhead at a
// time); consecutive chunks go out joined, in pieces of about
// kFileBodyPieceTarget bytes, since the connection writes big pieces faster.
// Every chunk a reply holds (read ahead, or in the piece being sent) counts
// against one budget of the process, kFileBodyReadAheadBudget: past it a reply
// reads ahead only when it holds nothing at all, so replies whose clients stop
// reading hold one chunk each beyond the budget and still make progress.
inline constexpr std::size_t kFileBodyReadAhead = 4;
inline constexpr std::size_t kFileBodyPieceTarget = 1u << 20;
inline constexpr std::size_t kFileBodyReadAheadBudget = 16u << 20;
// Bytes the file replies of the process hold against the budget now.
std::size_t file_body_bytes_held();
class FileBodyStream : public http::BodyProducer {
 public:
  FileBodyStream(std::shared_ptr<const storage::StorageEngine> engine, std::vector<core::Bytes> chunk_hashes,
                 bool include_deleted);
  ~FileBodyStream() override;
  FileBodyStream(const FileBodyStream&) = delete;
  FileBodyStream& operator=(const FileBodyStream&) = delete;
  http::Task<std::expected<std::optional<core::Bytes>, std::string>> next() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// `text` without any carriage return or line feed.
std::string strip_line_breaks(std::string_view text);

// Headers of a file reply before content-type: X-ZarnDB-Path, -Size, -Created,
// -Updated (plus any `extra` after them, in order).
struct FileReplyHeaders {
  std::string path;  // already the path the reply names
  std::vector<std::pair<std::string, std::string>> extra;
};

// 200 with the headers in order and the record's chunks streamed (Content-Length
// = total_size), or 500 "Failed to build response" (plain text) when a header
// value is not allowed. Counts one read and total_size bytes.
http::Response file_reply(const AppState& state, const tree::FileRecord& record, const FileReplyHeaders& headers,
                          bool include_deleted);

// Index files and indexing logs (values from every governed file): read and
// listed by root only; everyone else is answered as if nothing were there.
bool is_root_only_path(const auth::TokenClaims& claims, std::string_view path);

// True when a non-root user who may not delete at the path must be answered as
// if a deleted file there did not exist. Fails closed: when the test cannot
// be made for such a user, the path is hidden.
bool is_hidden_deleted_path(const AppState& state, const auth::TokenClaims& claims, std::string_view path);

}  // namespace zarndb::server::routes
