#pragma once
// The log target of every event the start command emits itself.

#include <string_view>

namespace zarndb::cli {

inline constexpr std::string_view kStartLogTarget = "zarndb_cli::commands::start";

}  // namespace zarndb::cli
