#pragma once
// The one error type of the storage layers, and the Result alias every fallible
// engine function returns.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace zarndb::core {

class EngineError {
 public:
  // Order matters: it is the order in which the variants are listed everywhere.
  enum class Kind : std::uint8_t {
    IoError,
    InvalidMagic,
    InvalidEntryVersion,
    InvalidEntryType,
    InvalidHashAlgorithm,
    CorruptEntry,
    UnexpectedEof,
    NotFound,
    AlreadyExists,
    RangeQueryNotSupported,
    JsonParseError,
    ReservedUserId,
    UnsafeQueryField,
    PatchDatabase,
    InvalidInput,
    CyclicSymlink,
    SymlinkDepthExceeded,
  };

  // Operating-system I/O error: `message` is the error's own message, `os_errno`
  // the errno it came from (0 for errors of kind "other" made up by the engine).
  static EngineError io(std::string message, int os_errno = 0);
  // Converts an errno from a failed system call (message from strerror).
  static EngineError from_errno(int err);
  static EngineError invalid_magic() { return EngineError(Kind::InvalidMagic); }
  static EngineError invalid_entry_version(std::uint8_t v);
  static EngineError invalid_entry_type(std::uint8_t t);
  static EngineError invalid_hash_algorithm(std::uint16_t code);
  static EngineError corrupt(std::uint64_t offset, std::string reason);
  static EngineError unexpected_eof() { return EngineError(Kind::UnexpectedEof); }
  static EngineError not_found(std::string s) { return text(Kind::NotFound, std::move(s)); }
  static EngineError already_exists(std::string s) { return text(Kind::AlreadyExists, std::move(s)); }
  static EngineError range_query_not_supported(std::string s) {
    return text(Kind::RangeQueryNotSupported, std::move(s));
  }
  static EngineError json_parse(std::string s) { return text(Kind::JsonParseError, std::move(s)); }
  static EngineError reserved_user_id() { return EngineError(Kind::ReservedUserId); }
  static EngineError unsafe_query_field(std::string s) { return text(Kind::UnsafeQueryField, std::move(s)); }
  static EngineError patch_database(std::string s) { return text(Kind::PatchDatabase, std::move(s)); }
  static EngineError invalid_input(std::string s) { return text(Kind::InvalidInput, std::move(s)); }
  static EngineError cyclic_symlink(std::string s) { return text(Kind::CyclicSymlink, std::move(s)); }
  static EngineError symlink_depth_exceeded(std::string s) {
    return text(Kind::SymlinkDepthExceeded, std::move(s));
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The display text ("IO error: ...", "Corrupt entry at offset 5: ...").
  std::string message() const;
  // The debug form: variant name and payload ("CorruptEntry { offset: 5, reason: \"x\" }").
  std::string debug() const;

  // Payload accessors; each is meaningful only for the variants that carry it.
  const std::string& text() const { return text_; }  // text payloads, IoError message, CorruptEntry reason
  std::uint64_t offset() const { return number_; }   // CorruptEntry
  std::uint64_t code() const { return number_; }     // InvalidEntryVersion/Type, InvalidHashAlgorithm
  int os_errno() const { return errno_; }            // IoError

  static const char* kind_name(Kind k);

 private:
  explicit EngineError(Kind k) : kind_(k) {}
  static EngineError text(Kind k, std::string s) {
    EngineError e(k);
    e.text_ = std::move(s);
    return e;
  }

  Kind kind_;
  std::uint64_t number_ = 0;
  int errno_ = 0;
  std::string text_;
};

template <class T>
using Result = std::expected<T, EngineError>;
using Status = Result<void>;

inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected(std::move(e)); }

}  // namespace zarndb::core

// Propagates the error of a Result-returning expression, else yields its value.
// Uses a GNU statement expression (g++ and clang).
#define ZARN_TRY(expr)                                             \
  ({                                                               \
    auto zarn_try_result_ = (expr);                                \
    if (!zarn_try_result_.has_value())                             \
      return ::std::unexpected(std::move(zarn_try_result_).error()); \
    std::move(zarn_try_result_).value();                           \
  })
