#pragma once
// The one file interface of the engine. Every read and write of a database file
// goes through it, so tests can inject short writes, failed flushes and crashes
// (see FaultFile).

#include <atomic>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "zarndb-lib/core/bytes.h"
#include "zarndb-lib/core/error.h"

namespace zarndb::core {

class File {
 public:
  virtual ~File() = default;

  // One positioned read: may return fewer bytes than asked (0 at end of file).
  [[nodiscard]] virtual Result<std::size_t> read_at(MutableByteView buf, std::uint64_t offset) = 0;
  // Fills `buf` completely, retrying interrupted and partial reads; a file that
  // ends first gives UnexpectedEof.
  [[nodiscard]] virtual Status read_exact_at(MutableByteView buf, std::uint64_t offset);
  // Writes all of `data`, retrying interrupted and partial writes.
  [[nodiscard]] virtual Status write_all_at(ByteView data, std::uint64_t offset) = 0;
  // Flush to stable storage.
  [[nodiscard]] virtual Status sync() = 0;
  // A hint: start writing [offset, offset + length) to storage now, without
  // waiting, so a later sync has less left to do. Does nothing by default.
  virtual void start_writeback(std::uint64_t offset, std::uint64_t length) {
    (void)offset;
    (void)length;
  }
  [[nodiscard]] virtual Result<std::uint64_t> size() = 0;
  [[nodiscard]] virtual Status truncate(std::uint64_t length) = 0;
  // A second, independent handle on the same open file.
  [[nodiscard]] virtual Result<std::unique_ptr<File>> duplicate() = 0;
};

enum class OpenMode {
  ReadOnly,    // must exist
  ReadWrite,   // must exist; neither created nor truncated
  CreateNew,   // read-write; fails with the system's "already exists" error if present
  OpenOrCreate,  // read-write; created when missing, never truncated
};

[[nodiscard]] Result<std::unique_ptr<File>> open_file(const std::filesystem::path& path, OpenMode mode);

// How the engine opens its files. The default opens real files; tests pass an
// opener that wraps them in FaultFile.
using FileOpener =
    std::function<Result<std::unique_ptr<File>>(const std::filesystem::path&, OpenMode)>;
const FileOpener& default_file_opener();
// An opener whose files share one FaultPlan.
FileOpener fault_file_opener(std::shared_ptr<struct FaultPlan> plan);

// POSIX implementation; also exposes the descriptor for flock.
class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<std::size_t> read_at(MutableByteView buf, std::uint64_t offset) override;
  Status write_all_at(ByteView data, std::uint64_t offset) override;
  Status sync() override;
  void start_writeback(std::uint64_t offset, std::uint64_t length) override;
  Result<std::uint64_t> size() override;
  Status truncate(std::uint64_t length) override;
  Result<std::unique_ptr<File>> duplicate() override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Shared switches of a FaultFile and its duplicates.
struct FaultPlan {
  // Bytes that may still be written; a write beyond it is cut short, the rest is
  // lost and the write fails, as in a crash. Negative = unlimited.
  std::atomic<std::int64_t> write_budget{-1};
  std::atomic<bool> fail_sync{false};
  // Syncs still to fail, one each, before syncs succeed again.
  std::atomic<int> fail_next_syncs{0};
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_writes{false};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> syncs{0};
};

// Wraps a real file and fails on command (tests only).
class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}
  Result<std::size_t> read_at(MutableByteView buf, std::uint64_t offset) override;
  Status write_all_at(ByteView data, std::uint64_t offset) override;
  Status sync() override;
  Result<std::uint64_t> size() override { return inner_->size(); }
  Status truncate(std::uint64_t length) override { return inner_->truncate(length); }
  Result<std::unique_ptr<File>> duplicate() override;

 private:
  std::unique_ptr<File> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace zarndb::core
