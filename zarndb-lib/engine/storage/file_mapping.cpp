#include "zarndb-lib/engine/storage/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zarndb::storage {

namespace {
// Address space reserved at least, and the growth factor over the bytes needed.
constexpr std::uint64_t kMinReservation = 64ull << 20;
constexpr std::uint64_t kReservationFactor = 2;

std::uint64_t round_to_pages(std::uint64_t n) {
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
}  // namespace

FileMapping::FileMapping(core::File& file) {
  const int fd = file.plain_descriptor();
  if (fd < 0) return;
  // A descriptor of our own: the mapping outlives nothing it depends on.
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

FileMapping::~FileMapping() {
  for (const auto& r : regions_) ::munmap(r->base, r->length);
  if (fd_ >= 0) ::close(fd_);
}

void FileMapping::note_size(std::uint64_t size) const {
  std::uint64_t known = known_size_.load(std::memory_order_relaxed);
  while (known < size && !known_size_.compare_exchange_weak(known, size, std::memory_order_relaxed)) {
  }
}

bool FileMapping::refresh_size(std::uint64_t end) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  note_size(static_cast<std::uint64_t>(st.st_size));
  return end <= static_cast<std::uint64_t>(st.st_size);
}

const FileMapping::Region* FileMapping::grow(std::uint64_t end) const {
  core::MutexLock lock(grow_mu_);
  const Region* cur = current_.load(std::memory_order_acquire);
  if (cur && end <= cur->length) return cur;
  if (failed_) return nullptr;
  const std::uint64_t length = round_to_pages(std::max(kMinReservation, end * kReservationFactor));
  if (length > static_cast<std::uint64_t>(SIZE_MAX)) return nullptr;
  // Mapping past the end of the file is allowed; those pages are only touched
  // once the file has grown over them (view() checks).
  void* base = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) {
    failed_ = true;
    return nullptr;
  }
  regions_.push_back(std::make_unique<Region>(Region{static_cast<std::uint8_t*>(base), length}));
  current_.store(regions_.back().get(), std::memory_order_release);
  return regions_.back().get();
}

const std::uint8_t* FileMapping::view(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) const {
  if (fd_ < 0 || length == 0 || offset > limit || length > limit - offset) return nullptr;
  const std::uint64_t end = offset + length;
  if (end > known_size_.load(std::memory_order_relaxed) && !refresh_size(end)) return nullptr;
  const Region* r = current_.load(std::memory_order_acquire);
  if (!r || end > r->length) r = grow(end);
  if (!r) return nullptr;
  return r->base + offset;
}

}  // namespace zarndb::storage
