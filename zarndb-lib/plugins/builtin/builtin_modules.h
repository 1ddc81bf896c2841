#pragma once
// The built-in plugin modules, compiled from this folder's C sources for
// wasm32 at build time and embedded as constant data.
#include <cstdint>

#include "zarndb-lib/core/bytes.h"

namespace zarndb::plugins::builtin {

core::ByteView extract_module();
core::ByteView jq_module();

}  // namespace zarndb::plugins::builtin
