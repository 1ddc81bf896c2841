#include "zarndb-lib/engine/storage/deletion_record.h"

#include <fmt/format.h>

#include "zarndb-lib/core/clock.h"

namespace zarndb::storage {

namespace {

// Describes the first UTF-8 fault in `s`, or returns nullopt for valid text.
std::optional<std::string> utf8_fault(core::ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
    } else {
      return fmt::format("invalid byte 0x{:02x} at index {}", c, i);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete sequence at index {}", i);
      std::uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return fmt::format("invalid sequence of {} bytes at index {}", k, i);
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((need == 2 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return fmt::format("invalid sequence of {} bytes at index {}", need + 1, i);
    i += need + 1;
  }
  return std::nullopt;
}

// Reads a u16-prefixed UTF-8 text at `pos`; advances `pos` past it.
core::Result<std::string> read_text(core::ByteView b, std::size_t& pos, std::size_t len) {
  if (b.size() - pos < len) return core::fail(core::EngineError::unexpected_eof());
  core::ByteView text = b.subspan(pos, len);
  pos += len;
  if (auto fault = utf8_fault(text)) return core::fail(core::EngineError::corrupt(pos, "Invalid UTF-8 string: " + *fault));
  return std::string(core::as_chars(text));
}

}  // namespace

DeletionRecord DeletionRecord::make_new(std::string path, std::optional<std::string> reason) {
  return DeletionRecord{std::move(path), static_cast<std::int64_t>(core::now_ms()), std::move(reason)};
}

core::Result<core::Bytes> DeletionRecord::serialize() const {
  const std::size_t reason_len = reason ? reason->size() : 0;
  if (path.size() > kMaxDeletionTextLength)
    return core::fail(core::EngineError::invalid_input(
        fmt::format("deletion record path of {} bytes exceeds maximum {} bytes", path.size(), kMaxDeletionTextLength)));
  if (reason_len > kMaxDeletionTextLength)
    return core::fail(core::EngineError::invalid_input(fmt::format(
        "deletion record reason of {} bytes exceeds maximum {} bytes", reason_len, kMaxDeletionTextLength)));
  core::Bytes out;
  out.reserve(12 + path.size() + reason_len);
  core::ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(path.size()));
  w.bytes(core::as_bytes(path));
  w.u64(static_cast<std::uint64_t>(deleted_at));
  w.u16(static_cast<std::uint16_t>(reason_len));
  if (reason) w.bytes(core::as_bytes(*reason));
  return out;
}

core::Result<DeletionRecord> DeletionRecord::deserialize(core::ByteView b, std::uint8_t entry_version) {
  if (entry_version != 0) return core::fail(core::EngineError::invalid_entry_version(entry_version));
  if (b.size() < 2) return core::fail(core::EngineError::unexpected_eof());
  std::size_t pos = 2;
  DeletionRecord r;
  r.path = ZARN_TRY(read_text(b, pos, core::load_u16le(b.data())));
  if (b.size() - pos < 8) return core::fail(core::EngineError::unexpected_eof());
  r.deleted_at = static_cast<std::int64_t>(core::load_u64le(b.data() + pos));
  pos += 8;
  if (b.size() - pos < 2) return core::fail(core::EngineError::unexpected_eof());
  std::size_t reason_len = core::load_u16le(b.data() + pos);
  pos += 2;
  if (reason_len > 0) r.reason = ZARN_TRY(read_text(b, pos, reason_len));
  return r;
}

}  // namespace zarndb::storage
