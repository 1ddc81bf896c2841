// Decodes and validates arbitrary bytes as a WebAssembly module. Whatever
// the bytes, compiling ends with a module or an error, without a crash, a
// leak or unbounded allocation; a module that compiles compiles again to the
// same shape.
#include <cstddef>
#include <cstdint>
#include <span>

#include "zarndb-lib/plugins/wasm/module.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = zarndb::plugins::wasm::compile_module(std::span(data, size));
  if (first) {
    auto second = zarndb::plugins::wasm::compile_module(std::span(data, size));
    if (!second || (*second)->code.size() != (*first)->code.size() ||
        (*second)->exports.size() != (*first)->exports.size())
      __builtin_trap();
  }
  return 0;
}
