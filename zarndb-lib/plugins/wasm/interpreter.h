#pragma once
// The dispatch loop over the internal code.
#include <cstdint>

#include "zarndb-lib/plugins/wasm/runtime.h"

namespace zarndb::plugins::wasm {

class Interpreter {
 public:
  // Runs a guest function. `io` holds the arguments on entry and receives
  // the results; it has room for max(params, results) words.
  static ExecResult<void> run(Store& store, Func* func, std::uint64_t* io);
};

}  // namespace zarndb::plugins::wasm
