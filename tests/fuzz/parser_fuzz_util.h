#pragma once
// Shared by the parser fuzz targets: runs a parse operation and checks that
// its output is an object with a string "text" and an object "metadata" whose
// strings are all valid UTF-8 (a strict dump throws otherwise, which the
// fuzzer reports).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "zarndb-lib/engine/native_parsers/mod.h"

namespace zarndb::parsers::fuzzing {

template <class Parse>
void check_parser(Parse parse, const std::uint8_t* data, std::size_t size, std::string_view name,
                  std::string_view content_type) {
  auto outcome = parse(core::ByteView(data, size), name, content_type, size);
  if (!outcome) return;
  const nlohmann::json& json = outcome->json();
  if (!json.is_object() || !json["text"].is_string() || !json["metadata"].is_object()) std::abort();
  if (json["metadata"]["size"] != size) std::abort();
  (void)json.dump();
}

}  // namespace zarndb::parsers::fuzzing
