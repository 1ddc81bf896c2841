#pragma once
// A 128-bit UUID value and its text forms. Identifiers in stored records are
// written in the hyphenated lower-case form; readers accept the hyphenated,
// simple (32 hex digits), braced and URN forms in either case.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarndb::system {

class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // All zeros: the identity of the root user, never a regular user or key.
  static constexpr Uuid nil() { return Uuid(); }
  // Version 4 from the operating system's random source.
  static Uuid new_v4();
  static std::optional<Uuid> parse(std::string_view text);

  bool is_nil() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // 36 characters, lower case: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  std::string to_string() const;
  // 32 lower-case hex digits without hyphens.
  std::string simple() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace zarndb::system

template <>
struct std::hash<zarndb::system::Uuid> {
  std::size_t operator()(const zarndb::system::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (std::uint8_t b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
