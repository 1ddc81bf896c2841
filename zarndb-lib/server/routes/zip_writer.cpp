// The in-memory ZIP writer of the download route (PKWARE APPNOTE layout).

#include "zarndb-lib/server/routes/zip_writer.h"

#include <zlib.h>

#include <limits>

#include "zarndb-lib/core/hash.h"

namespace zarndb::server::routes {

namespace {

// put32 writes the low byte first, so 0x04034b50 appears in the archive as 50 4b 03 04, "PK"
// followed by 3 and 4.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// ZIP versions are written times ten: 20 is 2.0, enough for deflate, and 45 is 4.5, which ZIP64
// needs.
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionNeeded64 = 45;
// The high byte 3 means Unix and makes readers take the upper half of the external attributes as a
// file mode.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kDosTime = 0x0000;  // 00:00:00
// The day sits in the low five bits, the month in the next four, and the years since 1980 above: 1
// << 5 | 1 is 0x21.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint32_t kRegularFileMode = 0100644;
constexpr std::uint32_t k32Max = std::numeric_limits<std::uint32_t>::max();

void put16(core::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(core::Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}
void put64(core::Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
void put_text(core::Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Raw deflate (no zlib header) at the default level, appended to `out`.
bool deflate_into(core::Bytes& out, core::ByteView data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  const std::size_t start = out.size();
  // deflateBound gives the worst-case size, so a single Z_FINISH call can complete. A result other
  // than Z_STREAM_END counts as failure and cuts `out` back to where it started.
  out.resize(start + deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data() + start;
  z.avail_out = static_cast<uInt>(out.size() - start);
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    out.resize(start);
    return false;
  }
  out.resize(start + written);
  return true;
}

}  // namespace

// Appends a local header, the name and the deflated data, and remembers the header's offset for
// finish(). A refused or failed add leaves the archive as it was.
bool ZipWriter::add(const std::string& name, core::ByteView data) {
  // One deflate call takes at most 4 GiB; larger files never get here (the
  // download limit is 2 GiB).
  if (data.size() >= k32Max || names_.contains(name)) return false;
  const std::uint64_t offset = out_.size();
  const std::uint32_t crc = core::crc32(data);
  core::Bytes& b = out_;
  put32(b, kLocalSig);
  put16(b, kVersionNeeded);
  put16(b, kFlagUtf8);
  put16(b, kMethodDeflate);
  put16(b, kDosTime);
  put16(b, kDosDate);
  put32(b, crc);
  // Kept as an index, since appending can reallocate the buffer and would invalidate a pointer.
  const std::size_t sizes_at = b.size();
  put32(b, 0);  // compressed size, filled in below
  put32(b, static_cast<std::uint32_t>(data.size()));
  put16(b, static_cast<std::uint16_t>(name.size()));
  put16(b, 0);  // no extra field
  put_text(b, name);
  const std::size_t data_at = b.size();
  if (!deflate_into(b, data)) {
    b.resize(offset);
    return false;
  }
  const std::uint64_t compressed = b.size() - data_at;
  // Patches the size in low byte first, as put32 would: 0x1234 becomes 34 12 00 00.
  for (int i = 0; i < 4; ++i) b[sizes_at + i] = static_cast<std::uint8_t>(compressed >> (8 * i));
  // Recorded only after success, so the central directory lists no entry whose data was rolled
  // back.
  central_.push_back(Central{name, crc, compressed, data.size(), offset});
  names_.insert(name);
  return true;
}

// Appends the central directory and end records, then moves the buffer out, so this must be the
// last call on the writer. With no entries the result is just the 22-byte end record.
core::Result<core::Bytes> ZipWriter::finish() {
  const std::uint64_t cd_offset = out_.size();
  core::Bytes& b = out_;
  for (const Central& c : central_) {
    // Only the local header offset can pass 4 GiB: sizes are bounded in add().
    const bool far = c.offset >= k32Max;
    put32(b, kCentralSig);
    put16(b, kMadeByUnix);
    put16(b, far ? kVersionNeeded64 : kVersionNeeded);
    put16(b, kFlagUtf8);
    put16(b, kMethodDeflate);
    put16(b, kDosTime);
    put16(b, kDosDate);
    put32(b, c.crc);
    put32(b, static_cast<std::uint32_t>(c.compressed));
    put32(b, static_cast<std::uint32_t>(c.size));
    put16(b, static_cast<std::uint16_t>(c.name.size()));
    // The extra field takes 12 bytes: a 2-byte tag, a 2-byte length and the 8-byte offset.
    put16(b, far ? 12 : 0);
    put16(b, 0);  // comment
    put16(b, 0);  // disk
    put16(b, 0);  // internal attributes
    put32(b, kRegularFileMode << 16);
    put32(b, far ? k32Max : static_cast<std::uint32_t>(c.offset));
    put_text(b, c.name);
    if (far) {
      put16(b, 0x0001);
      put16(b, 8);
      put64(b, c.offset);
    }
  }
  const std::uint64_t cd_size = out_.size() - cd_offset;
  const std::uint64_t count = central_.size();
  // The largest 16-bit and 32-bit values are themselves the "see ZIP64" markers, so 65534 entries
  // still fit the plain record but 65535 do not.
  const bool zip64 = count >= 0xFFFF || cd_offset >= k32Max || cd_size >= k32Max;
  if (zip64) {
    const std::uint64_t end64_at = out_.size();
    put32(b, kEnd64Sig);
    // Counts the bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(b, 44);
    put16(b, kMadeByUnix);
    put16(b, kVersionNeeded64);
    put32(b, 0);
    put32(b, 0);
    put64(b, count);
    put64(b, count);
    put64(b, cd_size);
    put64(b, cd_offset);
    put32(b, kEnd64LocatorSig);
    put32(b, 0);
    put64(b, end64_at);
    put32(b, 1);
  }
  put32(b, kEndSig);
  put16(b, 0);
  put16(b, 0);
  put16(b, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put16(b, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  put32(b, zip64 ? k32Max : static_cast<std::uint32_t>(cd_size));
  put32(b, zip64 ? k32Max : static_cast<std::uint32_t>(cd_offset));
  put16(b, 0);
  return std::move(out_);
}

// Splits at '/' and drops empty, "." and ".." segments, so the result is relative and cannot
// climb: "/a//../b:c" becomes "a/b_c". A ".." is removed, not resolved, so "x/../y" gives "x/y".
// The result is empty when no segment remains, and different inputs can give the same name, which
// add() then refuses.
std::string sanitize_zip_entry_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t end = name.find('/', i);
    if (end == std::string_view::npos) end = name.size();
    std::string segment(name.substr(i, end - i));
    for (char& c : segment) {
      if (c == '\\' || c == ':') c = '_';
    }
    if (!segment.empty() && segment != "." && segment != "..") {
      if (!out.empty()) out.push_back('/');
      out += segment;
    }
    i = end + 1;
  }
  return out;
}

}  // namespace zarndb::server::routes
