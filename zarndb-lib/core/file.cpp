#include "zarndb-lib/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zarndb::core {

Status File::read_exact_at(MutableByteView buf, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = ZARN_TRY(read_at(buf.subspan(done), offset + done));
    if (n == 0) return fail(EngineError::unexpected_eof());
    done += n;
  }
  return {};
}

namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A file made here holds database bytes (or guards them): its owner alone may
// read it, whatever the umask left of the mode open was given.
int create_owner_only(const char* path) {
  constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
  const int fd = open_retrying(path, O_CLOEXEC | O_RDWR | O_CREAT | O_EXCL, kOwnerOnly);
  if (fd < 0 || ::fchmod(fd, kOwnerOnly) == 0) return fd;
  const int err = errno;
  ::close(fd);
  ::unlink(path);
  errno = err;
  return -1;
}

}  // namespace

Result<std::unique_ptr<File>> open_file(const std::filesystem::path& path, OpenMode mode) {
  int fd = -1;
  switch (mode) {
    case OpenMode::ReadOnly: fd = open_retrying(path.c_str(), O_CLOEXEC | O_RDONLY, 0); break;
    case OpenMode::ReadWrite: fd = open_retrying(path.c_str(), O_CLOEXEC | O_RDWR, 0); break;
    case OpenMode::CreateNew: fd = create_owner_only(path.c_str()); break;
    case OpenMode::OpenOrCreate:
      // An existing file keeps its mode; one removed in between is made anew.
      for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = create_owner_only(path.c_str());
        if (fd < 0 && errno == EEXIST) fd = open_retrying(path.c_str(), O_CLOEXEC | O_RDWR, 0);
        if (fd < 0 && errno != ENOENT) break;
      }
      break;
  }
  if (fd < 0) return fail(EngineError::from_errno(errno));
  return std::make_unique<PosixFile>(fd);
}

const FileOpener& default_file_opener() {
  static const FileOpener opener = [](const std::filesystem::path& p, OpenMode m) { return open_file(p, m); };
  return opener;
}

FileOpener fault_file_opener(std::shared_ptr<FaultPlan> plan) {
  return [plan](const std::filesystem::path& p, OpenMode m) -> Result<std::unique_ptr<File>> {
    auto f = ZARN_TRY(open_file(p, m));
    return std::unique_ptr<File>(std::make_unique<FaultFile>(std::move(f), plan));
  };
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> PosixFile::read_at(MutableByteView buf, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off_t(offset));
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return fail(EngineError::from_errno(errno));
  }
}

Status PosixFile::write_all_at(ByteView data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::from_errno(errno));
    }
    if (n == 0) return fail(EngineError::io("failed to write whole buffer"));
    done += std::size_t(n);
  }
  return {};
}

void PosixFile::start_writeback(std::uint64_t offset, std::uint64_t length) {
  // Errors are ignored: the later sync reports what matters.
  (void)::sync_file_range(fd_, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
}

Status PosixFile::sync() {
  if (::fdatasync(fd_) != 0) return fail(EngineError::from_errno(errno));
  return {};
}

Result<std::uint64_t> PosixFile::size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(EngineError::from_errno(errno));
  return std::uint64_t(st.st_size);
}

Status PosixFile::truncate(std::uint64_t length) {
  if (::ftruncate(fd_, off_t(length)) != 0) return fail(EngineError::from_errno(errno));
  return {};
}

Result<std::unique_ptr<File>> PosixFile::duplicate() {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(EngineError::from_errno(errno));
  return std::make_unique<PosixFile>(fd);
}

// --- FaultFile ---

Result<std::size_t> FaultFile::read_at(MutableByteView buf, std::uint64_t offset) {
  if (plan_->fail_reads) return fail(EngineError::io("injected read failure", EIO));
  return inner_->read_at(buf, offset);
}

Status FaultFile::write_all_at(ByteView data, std::uint64_t offset) {
  plan_->writes++;
  if (plan_->fail_writes) return fail(EngineError::io("injected write failure", EIO));
  std::int64_t budget = plan_->write_budget.load();
  if (budget >= 0) {
    std::int64_t allowed = std::min<std::int64_t>(budget, std::int64_t(data.size()));
    plan_->write_budget -= allowed;
    if (allowed < std::int64_t(data.size())) {
      if (allowed > 0) {
        auto st = inner_->write_all_at(data.first(std::size_t(allowed)), offset);
        if (!st) return st;
      }
      plan_->fail_writes = true;
      return fail(EngineError::io("injected crash: write cut short", EIO));
    }
  }
  return inner_->write_all_at(data, offset);
}

Status FaultFile::sync() {
  plan_->syncs++;
  if (plan_->fail_sync) return fail(EngineError::io("injected sync failure", EIO));
  for (int left = plan_->fail_next_syncs.load(); left > 0;) {
    if (plan_->fail_next_syncs.compare_exchange_weak(left, left - 1)) {
      return fail(EngineError::io("injected sync failure", EIO));
    }
  }
  return inner_->sync();
}

Result<std::unique_ptr<File>> FaultFile::duplicate() {
  auto dup = ZARN_TRY(inner_->duplicate());
  return std::make_unique<FaultFile>(std::move(dup), plan_);
}

}  // namespace zarndb::core
