#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "zarndb-lib/core/file.h"

namespace zarndb::core {

// Passes every call on to the file it wraps: a wrapper overrides only what it
// changes, and duplicate() so that a copy is wrapped the same way.
class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] Result<std::size_t> read_at(MutableByteView buf, std::uint64_t offset) override {
    return inner_->read_at(buf, offset);
  }
  [[nodiscard]] Status read_exact_at(MutableByteView buf, std::uint64_t offset) override {
    return inner_->read_exact_at(buf, offset);
  }
  [[nodiscard]] Status write_all_at(ByteView data, std::uint64_t offset) override {
    return inner_->write_all_at(data, offset);
  }
  [[nodiscard]] Status sync() override { return inner_->sync(); }
  void start_writeback(std::uint64_t offset, std::uint64_t length) override { inner_->start_writeback(offset, length); }
  [[nodiscard]] Result<std::uint64_t> size() override { return inner_->size(); }
  [[nodiscard]] Status truncate(std::uint64_t length) override { return inner_->truncate(length); }
  int plain_descriptor() const override { return inner_->plain_descriptor(); }

 protected:
  std::unique_ptr<File> inner_;
};

}  // namespace zarndb::core
