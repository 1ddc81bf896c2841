#pragma once
// The global index configuration a served database gets at its first start,
// written only where no configuration file exists yet; an operator's file,
// readable or not, is never replaced.

#include <string>
#include <string_view>

#include "zarndb-lib/engine/tree/tree_state.h"

namespace zarndb::database {

inline constexpr std::string_view kGlobalIndexConfigPath = "/.zarndb-config/indexes.json";

// The document written: pretty JSON, keys in byte order, no final newline (828 bytes).
std::string default_index_config_json();

// Writes the default when the file is absent and logs what it did. A file that
// exists but cannot be read is reported and left alone.
void ensure_default_index_config(tree::TreeHandle tree);

}  // namespace zarndb::database
