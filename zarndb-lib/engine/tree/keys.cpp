/*
 * Builds the digests that tree entries are stored under. Most builders go through prefixed_key,
 * which joins a prefix and the data in one buffer and hashes it; chunk_key and file_identity_key
 * hash their parts without that joined buffer and so check the algorithm themselves. The prefix
 * separates kinds: the same bytes hashed as "filec:" and as "dirc:" give different keys. Changing
 * a prefix, a separator or the field order changes the digest, and entries already stored would no
 * longer be found.
 */
#include "zarndb-lib/engine/tree/keys.h"

#include <string>

#include "zarndb-lib/core/hash.h"

namespace zarndb::tree {

namespace {
constexpr std::uint16_t kBlake3 = 1;

core::Bytes digest_of(core::ByteView preimage) {
  core::Hash h = core::blake3(preimage);
  return core::Bytes(h.begin(), h.end());
}

core::ByteView view_of(std::string_view s) {
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void append(core::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
}  // namespace

// The digest covers the plain concatenation, so a caller may pass an empty prefix and data that
// already begins with its own.
core::Result<core::Bytes> prefixed_key(std::string_view prefix, core::ByteView data, std::uint16_t alg) {
  if (alg != kBlake3) return core::fail(core::EngineError::invalid_hash_algorithm(alg));
  core::Bytes pre;
  pre.reserve(prefix.size() + data.size());
  append(pre, prefix);
  pre.insert(pre.end(), data.begin(), data.end());
  return digest_of(pre);
}

core::Result<core::Bytes> file_content_key(core::ByteView record_bytes, std::uint16_t alg) {
  return prefixed_key("filec:", record_bytes, alg);
}

core::Result<core::Bytes> file_identity_key(std::string_view path, const std::optional<std::string>& content_type,
                                            const std::vector<core::Bytes>& chunk_hashes, std::uint16_t alg) {
  if (alg != kBlake3) return core::fail(core::EngineError::invalid_hash_algorithm(alg));
  core::Blake3Hasher h;
  h.update(view_of("fileid:"));
  h.update(view_of(path));
  static constexpr std::uint8_t kNul = 0;
  h.update(core::ByteView(&kNul, 1));
  // An absent content type and an empty one feed the same bytes and give the same key.
  if (content_type) h.update(view_of(*content_type));
  h.update(core::ByteView(&kNul, 1));
  for (const auto& c : chunk_hashes) h.update(c);
  core::Hash d = h.finalize();
  return core::Bytes(d.begin(), d.end());
}

core::Result<core::Bytes> chunk_key(core::ByteView data, std::uint16_t alg) {
  if (alg != kBlake3) return core::fail(core::EngineError::invalid_hash_algorithm(alg));
  // Chunks are large: hash the prefix and the data without copying them together.
  const core::Hash d = core::blake3_prefixed("chunk:", data);
  return core::Bytes(d.begin(), d.end());
}

core::Result<core::Bytes> dir_content_key(core::ByteView listing, std::uint16_t alg) {
  return prefixed_key("dirc:", listing, alg);
}

core::Result<core::Bytes> listing_key(core::ByteView value, std::uint16_t alg) {
  // A B-tree node starts with 0 (leaf) or 1 (internal); a flat listing with
  // its first child's entry type.
  if (!value.empty() && value[0] < 2) return prefixed_key("btree:", value, alg);
  // An empty value also ends here and gets the digest of "dirc:" alone.
  return dir_content_key(value, alg);
}

// Path "/a" deleted at 5 hashes the text "del:/a:5", so deletions of one path at different times
// get different keys.
core::Result<core::Bytes> deletion_key(std::string_view path, std::int64_t deleted_at, std::uint16_t alg) {
  std::string text = "del:";
  text.append(path);
  text.push_back(':');
  text.append(std::to_string(deleted_at));
  return prefixed_key("", view_of(text), alg);
}

core::Result<core::Bytes> symlink_content_key(core::ByteView record_bytes, std::uint16_t alg) {
  return prefixed_key("symlinkc:", record_bytes, alg);
}

core::Result<core::Bytes> symlink_identity_key(std::string_view path, std::string_view target, std::uint16_t alg) {
  std::string text = "symlinkid:";
  text.append(path);
  // The NUL marks where the path ends: without it "/a" with target "bc" and "/ab" with target "c"
  // would hash alike. view_of takes the length from size(), so the bytes after the NUL are hashed
  // too.
  text.push_back('\0');
  text.append(target);
  return prefixed_key("", view_of(text), alg);
}

core::Result<core::Bytes> snapshot_key(std::string_view name, std::uint16_t alg) {
  return prefixed_key("snap:", view_of(name), alg);
}

core::Result<core::Bytes> fork_key(std::string_view name, std::uint16_t alg) {
  return prefixed_key("::zarndb:fork:", view_of(name), alg);
}

}  // namespace zarndb::tree
