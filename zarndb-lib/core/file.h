#pragma once
// The one file interface of the engine. Every read and write of a database file
// goes through it, so tests can inject short writes, failed flushes and crashes
// (see FaultFile).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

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
  // The descriptor of a plain file whose bytes are exactly what read_at
  // returns (so it may be mapped), or -1: files that add behaviour to their
  // reads (FaultFile) are read through read_at only.
  virtual int plain_descriptor() const { return -1; }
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
  int plain_descriptor() const override { return fd_; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Shared switches of a FaultFile and its duplicates.
struct FaultPlan {
  // Bytes that may still be written; a write beyond it is cut short, the rest is
  // lost and the write fails, as in a crash. Negative = unlimited.
  std::atomic<std::int64_t> write_budget{-1};
  // Bytes a full disk can still allocate: only the part of a write past the
  // file's end takes them, so overwrites in place go on; the write that needs
  // more is cut short at what fits and fails with ENOSPC, as on a real full
  // disk. Negative = unlimited.
  std::atomic<std::int64_t> space_left{-1};
  std::atomic<bool> fail_sync{false};
  // Syncs that fail next (each failure counts one down), after which syncs
  // succeed again, as a disk that reports one error and recovers.
  std::atomic<int> fail_next_syncs{0};
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_writes{false};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> syncs{0};

  // --- power loss ---
  // With power loss on (before the plan's files are opened), every file of
  // the plan remembers what its last successful sync made durable wherever a
  // write or truncation has changed it since. A crash then leaves each file
  // as a power loss could: of every page changed since that sync it keeps the
  // new bytes, the old ones or a mix of their 512-byte sectors, and its length
  // is the synced one, the current one or a page boundary between. The
  // choices follow `seed`: the same writes and seed give the same image.
  // Syncs only mark the bytes durable (nothing can be lost for real).
  void enable_power_loss(std::uint64_t seed);
  bool power_loss() const { return power_loss_.load(); }
  // The step with this number (counting every write, sync and truncation of
  // the plan's files from 1) is refused and the machine stops there (crash()),
  // so that a crash can come between a write and the sync after it. 0 = never.
  std::atomic<std::uint64_t> crash_at_step{0};
  std::atomic<std::uint64_t> steps{0};
  // As crash_at_step, counting syncs only: the machine stops just before the
  // sync with this number (from 1) would have made anything durable.
  std::atomic<std::uint64_t> crash_at_sync{0};
  // The machine stops now: from here on every write, sync and truncation of
  // the plan's files fails; with power loss on, each file is rewritten as the
  // loss left it.
  void crash();
  bool crashed() const { return crashed_.load(); }
  // What the crash did to each file, for failure messages.
  std::string crash_report() const;

 private:
  friend class FaultFile;
  // One file of the plan since its last sync.
  struct Unsynced {
    std::uint64_t durable_size = 0;
    // Page number -> its bytes as of the last sync (shorter where the durable
    // file ended).
    std::map<std::uint64_t, Bytes> pages;
  };
  // First sight of a file: its bytes now are durable.
  void track(const std::filesystem::path& path, File& inner);
  // Saves the durable bytes of the pages [offset, offset + length) will change.
  Status remember(const std::filesystem::path& path, File& inner, std::uint64_t offset, std::uint64_t length);
  void crash_locked();
  // Counts one step (a sync too when `sync`); true (and crashed) when it is
  // the one to stop at or the machine has stopped already. Requires mu_.
  bool stops_here(bool sync = false);
  Status apply_loss(const std::filesystem::path& path, const Unsynced& file);

  std::atomic<bool> power_loss_{false};
  std::atomic<bool> crashed_{false};
  // Held around every operation of the plan's files that changes or syncs
  // one, so that what a sync makes durable is exactly what was written before.
  mutable std::mutex mu_;
  std::mt19937_64 rng_;                             // guarded by mu_
  std::map<std::filesystem::path, Unsynced> files_;  // guarded by mu_
  std::string report_;                              // guarded by mu_, set by the crash
};

// Wraps a real file and fails on command (tests only). `path` names the file
// for the plan's power-loss mode.
class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> inner, std::shared_ptr<FaultPlan> plan, std::filesystem::path path = {});
  Result<std::size_t> read_at(MutableByteView buf, std::uint64_t offset) override;
  Status write_all_at(ByteView data, std::uint64_t offset) override;
  Status sync() override;
  Result<std::uint64_t> size() override { return inner_->size(); }
  Status truncate(std::uint64_t length) override;
  Result<std::unique_ptr<File>> duplicate() override;

 private:
  std::unique_ptr<File> inner_;
  std::shared_ptr<FaultPlan> plan_;
  std::filesystem::path path_;
};

}  // namespace zarndb::core
