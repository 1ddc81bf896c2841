/*
 * Builds storage errors and renders them as text. Factories fill just the payload their kind
 * carries: a number, a text, or both for a corrupt entry, with an errno kept beside the text of an
 * I/O error. message() and debug() later switch on the kind to pick the matching payload, so a new
 * kind has to be added to the factories, both renderings and the name table together.
 */
#include "zarndb-lib/core/error.h"

#include <fmt/format.h>

#include <cstring>

namespace zarndb::core {

EngineError EngineError::io(std::string message, int os_errno) {
  EngineError e(Kind::IoError);
  e.text_ = std::move(message);
  e.errno_ = os_errno;
  return e;
}

// Takes the errno as an argument, so the caller must pass it before another call overwrites it.
EngineError EngineError::from_errno(int err) {
  return io(std::strerror(err), err);
}

EngineError EngineError::invalid_entry_version(std::uint8_t v) {
  EngineError e(Kind::InvalidEntryVersion);
  e.number_ = v;
  return e;
}

EngineError EngineError::invalid_entry_type(std::uint8_t t) {
  EngineError e(Kind::InvalidEntryType);
  e.number_ = t;
  return e;
}

EngineError EngineError::invalid_hash_algorithm(std::uint16_t code) {
  EngineError e(Kind::InvalidHashAlgorithm);
  e.number_ = code;
  return e;
}

EngineError EngineError::corrupt(std::uint64_t offset, std::string reason) {
  EngineError e(Kind::CorruptEntry);
  e.number_ = offset;
  e.text_ = std::move(reason);
  return e;
}

std::string EngineError::message() const {
  switch (kind_) {
    case Kind::IoError: return "IO error: " + text_;
    case Kind::InvalidMagic: return "Invalid magic bytes";
    case Kind::InvalidEntryVersion: return fmt::format("Invalid entry version: {}", number_);
    // Padded to two hex digits: type 10 prints as 0x0A.
    case Kind::InvalidEntryType: return fmt::format("Invalid entry type: 0x{:02X}", number_);
    case Kind::InvalidHashAlgorithm: return fmt::format("Invalid hash algorithm: 0x{:04X}", number_);
    case Kind::CorruptEntry: return fmt::format("Corrupt entry at offset {}: {}", number_, text_);
    case Kind::UnexpectedEof: return "Unexpected end of file";
    case Kind::NotFound: return "Not found: " + text_;
    case Kind::AlreadyExists: return "Already exists: " + text_;
    case Kind::RangeQueryNotSupported:
      return fmt::format("Range query not supported: converter '{}' is not order-preserving", text_);
    case Kind::JsonParseError: return "JSON parse error: " + text_;
    case Kind::ReservedUserId: return "Cannot use the nil UUID (root user ID) for regular users or API keys";
    case Kind::UnsafeQueryField:
      return fmt::format("Unsafe query field: '{}' is not allowed in group queries", text_);
    case Kind::PatchDatabase: return "Patch database: " + text_;
    case Kind::InvalidInput: return "Invalid input: " + text_;
    case Kind::CyclicSymlink: return "Cyclic symlink: " + text_;
    case Kind::SymlinkDepthExceeded: return "Symlink depth exceeded: " + text_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "unknown error";
}

const char* EngineError::kind_name(Kind k) {
  // Indexed by the enumerator's number, so the order must match Kind exactly; a name out of place
  // mislabels errors, and a missing one makes the lookup read past the end.
  static const char* const kNames[] = {
      "IoError",        "InvalidMagic",   "InvalidEntryVersion",    "InvalidEntryType",
      "InvalidHashAlgorithm", "CorruptEntry", "UnexpectedEof",     "NotFound",
      "AlreadyExists",  "RangeQueryNotSupported", "JsonParseError", "ReservedUserId",
      "UnsafeQueryField", "PatchDatabase", "InvalidInput",          "CyclicSymlink",
      "SymlinkDepthExceeded",
  };
  return kNames[static_cast<std::size_t>(k)];
}

std::string EngineError::debug() const {
  const char* name = kind_name(kind_);
  switch (kind_) {
    case Kind::InvalidMagic:
    case Kind::UnexpectedEof:
    case Kind::ReservedUserId:
      return name;
    case Kind::IoError:
      // The {:?} format puts the text in quotes and escapes special characters in it.
      return fmt::format("{}({:?})", name, text_);
    case Kind::InvalidEntryVersion:
    case Kind::InvalidEntryType:
    case Kind::InvalidHashAlgorithm:
      return fmt::format("{}({})", name, number_);
    case Kind::CorruptEntry:
      return fmt::format("{} {{ offset: {}, reason: {:?} }}", name, number_, text_);
    // Covers the kinds whose sole payload is text; a new kind with a number or no payload needs
    // its own case above, or it prints an empty string.
    default:
      return fmt::format("{}({:?})", name, text_);
  }
}

}  // namespace zarndb::core
