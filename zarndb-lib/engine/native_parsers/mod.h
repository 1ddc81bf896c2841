#pragma once
// The native content parsers' shared contract: the output every parser returns,
// the outcome of choosing and running one, and the choice itself.
//
// Every parser is a stateless function of the file's bytes, name, content type
// and size; all of them are safe to call from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::parsers {

// One parser's result: a JSON object with "text" (a string), "metadata" (an
// object starting with "filename", "content_type" and "size") and the parser's
// own top-level keys. Objects are maps ordered by key bytes. A moved-from
// output holds nothing and may only be assigned to or destroyed.
class ParserOutput {
 public:
  explicit ParserOutput(nlohmann::json value);
  ParserOutput(const ParserOutput& other);
  ParserOutput(ParserOutput&& other) noexcept;
  ParserOutput& operator=(const ParserOutput& other);
  ParserOutput& operator=(ParserOutput&& other) noexcept;
  ~ParserOutput();

  // Include <nlohmann/json.hpp> to use the value.
  const nlohmann::json& json() const { return *value_; }
  nlohmann::json release() &&;

  // Compact JSON text with the keys of every object in ascending byte order.
  std::string dump() const;

 private:
  std::unique_ptr<nlohmann::json> value_;
};

// What every parse operation returns: the output, or the message of a parser
// that rejects the bytes.
using ParseOutcome = std::expected<ParserOutput, std::string>;

struct ParseFailed {
  std::string message;
};
// No entry of the registry's tables matched the file.
struct NoParser {};

using ParseResult = std::variant<ParserOutput, ParseFailed, NoParser>;

enum class ParserKind : std::uint8_t { Text, Pdf, Html, Image, Audio, Video, MsOffice, Odf };

// The choice that select_parser makes: none when no table entry matches.
std::optional<ParserKind> parser_for(std::string_view content_type, std::string_view file_name, std::string_view path);

// Chooses a parser by exact content type, else (for "application/octet-stream"
// and "") by the extension of `file_name` or of `path`, and returns that
// parser's outcome unchanged, or NoParser. `size` is the length of `data`.
ParseResult select_parser(core::ByteView data, std::string_view content_type, std::string_view file_name,
                          std::string_view path, std::uint64_t size);

// What follows the last "." of the last "/"-segment; none when that segment
// holds no "." or ends with one. Case is kept.
std::optional<std::string_view> file_extension(std::string_view name);

}  // namespace zarndb::parsers
