#pragma once
// What the indexing pipeline asks of the plugin system, which sits above it:
// one run of a parser plugin (compiled for the call with the configured
// memory limit) and one run of a mapper plugin (through the cached modules).
// Failures are the plugin error's display text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::indexing {

class PluginRunner {
 public:
  virtual ~PluginRunner() = default;
  [[nodiscard]] virtual std::expected<core::Bytes, std::string> run_parser(std::string_view name,
                                                                           core::ByteView request,
                                                                           std::uint64_t memory_limit) const = 0;
  [[nodiscard]] virtual std::expected<core::Bytes, std::string> run_mapper(std::string_view name,
                                                                           core::ByteView request) const = 0;
};

}  // namespace zarndb::indexing
