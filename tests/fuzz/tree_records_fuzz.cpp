// Feeds arbitrary bytes to the tree's record readers (flat listings, file and
// symlink records) and to the content-type rules. Whatever parses must
// serialize and parse back equal; records built from the input must round-trip
// exactly when their texts are UTF-8 and fail as corrupt when they are not.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/engine/fuzzy/utf8.h"
#include "zarndb-lib/engine/tree/binary_utils.h"
#include "zarndb-lib/engine/tree/content_type.h"
#include "zarndb-lib/engine/tree/file_record.h"
#include "zarndb-lib/engine/tree/symlink_record.h"

namespace {

using namespace zarndb;
using Kind = core::EngineError::Kind;
// Hash width in bytes, passed to every listing and file-record call here. check_built also takes
// this many bytes per hash, which its size sums depend on.
constexpr std::size_t H = 32;

// Traps instead of using assert, so a broken rule still stops the fuzzer in builds that define
// NDEBUG.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void check_version_refused(const core::Result<T>& r) {
  // The callers pass version 1, and the error must carry that same number as its code.
  check(!r.has_value() && r.error().kind() == Kind::InvalidEntryVersion && r.error().code() == 1);
}

void check_listing(core::ByteView data) {
  check_version_refused(tree::parse_child_entries(data, H, 1));
  auto parsed = tree::parse_child_entries(data, H, 0);
  if (!parsed) {
    // Arbitrary bytes may fail only as cut short or corrupt; an error of another kind counts as a
    // bug.
    const Kind k = parsed.error().kind();
    check(k == Kind::UnexpectedEof || k == Kind::CorruptEntry);
    return;
  }
  auto bytes = tree::serialize_child_entries(*parsed, H);
  check(bytes.has_value());
  // Absent tail fields are written out, so the listing can only grow.
  check(bytes->size() >= data.size());
  // The written form must be a fixed point: parsing it gives equal entries, and serializing those
  // gives the same bytes again.
  auto again = tree::parse_child_entries(*bytes, H, 0);
  check(again.has_value() && *again == *parsed);
  check(*tree::serialize_child_entries(*again, H) == *bytes);
  // An empty listing may parse to no entries, where front() would be undefined, so the
  // single-entry reader is compared only when there is input.
  if (!data.empty()) {
    auto first = tree::ChildEntry::deserialize(data, H, 0);
    check(first.has_value() && first->second <= data.size() && first->first == parsed->front());
  }
}

void check_file_record(core::ByteView data) {
  check_version_refused(tree::FileRecord::deserialize(data, H, 1));
  auto rec = tree::FileRecord::deserialize(data, H, 0);
  if (!rec) {
    const Kind k = rec.error().kind();
    check(k == Kind::UnexpectedEof || k == Kind::CorruptEntry);
    return;
  }
  // A missing content type has one form, an unset optional. A present but empty string would be a
  // second form of the same record.
  check(!rec->content_type || !rec->content_type->empty());
  auto bytes = rec->serialize(H);
  // The size is checked before std::equal runs, because std::equal is given no end for data and
  // would read past a shorter input.
  check(bytes.has_value() && bytes->size() <= data.size());
  // The record is a prefix of the input: trailing bytes are ignored.
  check(std::equal(bytes->begin(), bytes->end(), data.begin()));
  auto again = tree::FileRecord::deserialize(*bytes, H, 0);
  check(again.has_value() && *again == *rec);
}

void check_symlink(core::ByteView data) {
  check_version_refused(tree::SymlinkRecord::deserialize(data, 1));
  auto rec = tree::SymlinkRecord::deserialize(data, 0);
  if (!rec) {
    // Unlike the other two readers, this one reports every failure as corrupt at offset 0, even
    // when the input is merely too short.
    check(rec.error().kind() == Kind::CorruptEntry && rec.error().offset() == 0);
    return;
  }
  auto bytes = rec->serialize();
  check(bytes.has_value() && bytes->size() <= data.size());
  check(std::equal(bytes->begin(), bytes->end(), data.begin()));
  auto again = tree::SymlinkRecord::deserialize(*bytes, 0);
  check(again.has_value() && *again == *rec);
}

void check_content_type(core::ByteView data) {
  const std::string detected = tree::resolve_content_type(data, std::nullopt);
  check(tree::is_valid_content_type(detected));
  const std::string text(core::as_chars(data));
  if (tree::is_valid_content_type(text)) {
    // The implication runs one way: an accepted type is printable ASCII (0x20 to 0x7E) with a
    // slash, but such a text may still be refused. The cast keeps bytes from 0x80 up from turning
    // negative.
    for (char c : text) check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    check(text.find('/') != std::string::npos);
  }
}

// Reads the fuzzer's bytes as field values.
class Cursor {
 public:
  // Keeps only a view, so the input must outlive the cursor.
  explicit Cursor(core::ByteView in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  // Past the end it yields 0 without advancing, so even a short input builds complete records,
  // with zeros in the remaining fields.
  std::uint8_t u8() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    // Lowest byte first: input 01 02 followed by nothing gives 0x0201.
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(u8()) << (8 * i);
    return v;
  }
  std::string text() {
    std::string s;
    // The length is 0 to 23; a length byte of 24 gives an empty text. The bytes are taken raw, so
    // the text may well not be UTF-8.
    for (std::size_t n = u8() % 24; n > 0; --n) s.push_back(static_cast<char>(u8()));
    return s;
  }
  core::Bytes take(std::size_t n) {
    core::Bytes out;
    while (n-- > 0) out.push_back(u8());
    return out;
  }

 private:
  core::ByteView in_;
  std::size_t pos_ = 0;
};

bool utf8(const std::string& s) { return zarndb::fuzzy::is_valid_utf8(s); }

// Builds a listing, a file record and a symlink record from the input. Since the fields are known
// here, the exact outcome of reading each one back can be predicted.
void check_built(core::ByteView input) {
  Cursor in(input);
  std::vector<tree::ChildEntry> children;
  bool all_utf8 = true;
  for (std::size_t n = in.u8() % 6; n > 0; --n) {
    tree::ChildEntry e;
    e.entry_type = in.u8();
    e.hash = in.take(H);
    e.total_size = in.u64();
    e.created_at = in.u64();
    e.updated_at = in.u64();
    e.name = in.text();
    std::string ct = in.text();
    // An empty text leaves the type unset, matching what the reader returns; otherwise the
    // equality check below would fail.
    if (!ct.empty()) e.content_type = ct;
    e.listed_at = in.u64();
    e.reserved = in.u64();
    // One flag serves the whole listing, because a single bad text in any child makes the entire
    // parse fail.
    all_utf8 = all_utf8 && utf8(e.name) && utf8(ct);
    children.push_back(std::move(e));
  }
  // Writing must succeed even with invalid UTF-8; only the reader refuses such texts.
  auto listing = tree::serialize_child_entries(children, H);
  check(listing.has_value());
  auto parsed = tree::parse_child_entries(*listing, H, 0);
  if (all_utf8) {
    check(parsed.has_value() && *parsed == children);
  } else {
    check(!parsed.has_value() && parsed.error().kind() == Kind::CorruptEntry &&
          parsed.error().text().rfind("Invalid UTF-8 string: ", 0) == 0);
  }

  tree::FileRecord rec;
  rec.path = in.text();
  std::string ct = in.text();
  if (!ct.empty()) rec.content_type = ct;
  rec.total_size = in.u64();
  rec.created_at = in.u64();
  rec.updated_at = in.u64();
  rec.metadata = in.take(in.u8() % 32);
  for (std::size_t n = in.u8() % 4; n > 0; --n) rec.chunk_hashes.push_back(in.take(H));
  auto bytes = rec.serialize(H);
  // The fixed part is 36 bytes. A 5-byte path, no content type, 2 bytes of metadata and one hash
  // give 36 + 5 + 0 + 2 + 32 = 75.
  check(bytes.has_value() && bytes->size() == 36 + rec.path.size() + ct.size() + rec.metadata.size() +
                                                    rec.chunk_hashes.size() * H);
  auto back = tree::FileRecord::deserialize(*bytes, H, 0);
  // Only the two texts decide the outcome; metadata and hashes may hold any bytes.
  if (utf8(rec.path) && utf8(ct)) {
    check(back.has_value() && *back == rec);
  } else {
    check(!back.has_value() && back.error().kind() == Kind::CorruptEntry);
  }

  tree::SymlinkRecord link;
  link.path = in.text();
  link.target = in.text();
  link.created_at = in.u64();
  link.updated_at = in.u64();
  auto lbytes = link.serialize();
  // Here the fixed part is 20 bytes: a 3-byte path and a 4-byte target make 27.
  check(lbytes.has_value() && lbytes->size() == 20 + link.path.size() + link.target.size());
  auto lback = tree::SymlinkRecord::deserialize(*lbytes, 0);
  if (utf8(link.path) && utf8(link.target)) {
    check(lback.has_value() && *lback == link);
  } else {
    check(!lback.has_value() && lback.error().kind() == Kind::CorruptEntry);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const core::ByteView input(bytes, size);
  check_listing(input);
  check_file_record(input);
  check_symlink(input);
  check_content_type(input);
  check_built(input);
  return 0;
}
