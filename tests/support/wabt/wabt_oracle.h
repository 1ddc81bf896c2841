#pragma once
// The reference interpreter (Debian's libwabt) behind a small interface that
// compiles as C++17 and C++23 alike: libwabt's own headers read only as
// C++17, so they stay inside wabt_oracle.cpp. For tests, fuzzing and
// benchmarks only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarndb::testing::wabt {

struct CallOutcome {
  bool trapped = false;
  std::string trap;
  std::vector<std::uint64_t> results;  // raw bits, i32/f32 zero-extended
};

struct ExportInfo {
  std::string name;
  bool is_function = false;
  std::size_t params = 0;
  std::vector<std::uint8_t> result_types;  // binary type codes (0x7f i32, ...)
};

// The verdict of the reference's full validator (its text tools' reader and
// module validator), stricter than the interpreter's reader on some faults.
bool validates_strictly(const std::uint8_t* data, std::size_t size);

class Module {
 public:
  // Decodes and validates (ReadBinaryInterp, default features less SIMD).
  static std::unique_ptr<Module> read(const std::uint8_t* data, std::size_t size, std::string* error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::size_t import_count() const;
  bool has_start() const;
  std::vector<ExportInfo> exports() const;

  // A new instance without imports; false with the trap's message.
  bool instantiate(std::string* trap);
  // Calls an export of the current instance with raw argument bits.
  CallOutcome call(const std::string& name, const std::vector<std::uint64_t>& args);
  // The exported memory "memory" of the current instance.
  bool write_memory(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
  bool read_memory(std::uint64_t offset, std::uint8_t* out, std::size_t size);

 private:
  struct Impl;
  explicit Module(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarndb::testing::wabt
