#pragma once
// A read-only shared memory mapping of the database file, for entry reads
// without a system call.
//
// The mapping reserves more address space than the file holds and grows by
// mapping a larger region when a read asks past it. Earlier regions stay
// mapped until the FileMapping is destroyed, so a reader holding a pointer
// into one is never left with an unmapped address. Touching a mapped page
// that lies wholly past the end of the file raises SIGBUS: view() therefore
// hands out only bytes below the caller's limit (the end of the written log)
// and below the file size it has seen, and the engine never shortens the file
// below the end of its log.
//
// Only a file with a plain descriptor is mapped; for any other core::File (a
// FaultFile in tests) every view() is empty and callers read with read_at, so
// those reads pass the file's own behaviour.
//
// Thread-safety: view() and note_size() may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zarndb-lib/core/file.h"
#include "zarndb-lib/core/thread_annotations.h"

namespace zarndb::storage {

class FileMapping {
 public:
  // `file` is only used to take a descriptor of its own; it need not outlive the mapping.
  explicit FileMapping(core::File& file);
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // The bytes [offset, offset + length) of the file, or nullptr when the range
  // is empty, reaches past `limit` or past the file, or cannot be mapped. The
  // pointer stays valid as long as the FileMapping; the bytes may change when
  // the file is written there.
  const std::uint8_t* view(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) const;
  // The file is known to hold at least `size` bytes (the writer just wrote them).
  void note_size(std::uint64_t size) const;
  bool enabled() const { return fd_ >= 0; }

 private:
  struct Region {
    std::uint8_t* base;
    std::uint64_t length;
  };
  // Maps a region covering `end`, or returns the current one if it already does.
  const Region* grow(std::uint64_t end) const;
  // Re-reads the file size; true when it covers `end`.
  bool refresh_size(std::uint64_t end) const;

  int fd_ = -1;
  mutable std::atomic<const Region*> current_{nullptr};
  // File bytes known to exist; raised only, from fstat or the writer.
  mutable std::atomic<std::uint64_t> known_size_{0};
  mutable core::Mutex grow_mu_;
  mutable std::vector<std::unique_ptr<Region>> regions_ GUARDED_BY(grow_mu_);  // all mapped until destruction
  mutable bool failed_ GUARDED_BY(grow_mu_) = false;                           // mmap refused once
};

}  // namespace zarndb::storage
