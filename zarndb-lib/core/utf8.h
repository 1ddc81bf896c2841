#pragma once
// The one strict UTF-8 decoder: no overlong forms, no surrogates, nothing
// above U+10FFFF. Callers choose what an invalid sequence means to them:
// a refusal (the strict forms), a replacement character (the lossy forms),
// or a unit of their own (decode_utf8_at).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarndb::core {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of decoding at a position.
struct Utf8Step {
  enum class Status : unsigned char { Ok, Invalid, Incomplete };
  Status status = Status::Ok;
  char32_t value = 0;  // the scalar when Ok
  // Ok: the sequence's length. Invalid: the length of its longest valid
  // prefix (at least 1), where decoding may resume. Incomplete: the bytes left
  // (a valid prefix cut short by the end of the text).
  std::size_t length = 0;
  bool ok() const { return status == Status::Ok; }
};

// Decodes the sequence starting at text[pos]; pos must be below text.size().
Utf8Step decode_utf8_at(std::string_view text, std::size_t pos);

// The scalars of `text`, or nullopt when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8_strict(std::string_view text);
// The scalars of `text`, each invalid sequence replaced by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view text);
// `text` with each invalid sequence replaced by U+FFFD (valid text unchanged).
std::string to_utf8_lossy(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The byte index of the first invalid sequence; nullopt for valid text.
std::optional<std::size_t> first_utf8_error(std::string_view text);
// The description of the first invalid sequence, as "invalid utf-8 sequence
// of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index
// {i}"; nullopt for valid text.
std::optional<std::string> describe_utf8_error(std::string_view text);

// Appends the UTF-8 form of a scalar value (U+FFFD for a non-scalar).
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

}  // namespace zarndb::core
