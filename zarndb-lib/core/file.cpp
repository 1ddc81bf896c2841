/*
 * Implements positional file access over POSIX descriptors, plus a wrapper that injects failures
 * and simulated power loss. Files opened through one fault opener share a FaultPlan, whose mutex
 * serializes their writes, syncs and truncations. Before a change, the plan saves the last synced
 * contents of the affected pages; a sync forgets them. At a crash it reopens each tracked file by
 * path and mixes old and new pages at random, after which further writes, syncs and truncations
 * fail.
 */
#include "zarndb-lib/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace zarndb::core {

// Repeats short reads until buf is full. With 60 bytes left and a 100-byte buffer, the second read
// returns 0 and the result is UnexpectedEof, with the first 60 bytes already filled in. An empty
// buffer succeeds without reading.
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
  // O_EXCL makes an existing file fail with EEXIST, which OpenOrCreate relies on to fall back to a
  // plain open.
  const int fd = open_retrying(path, O_CLOEXEC | O_RDWR | O_CREAT | O_EXCL, kOwnerOnly);
  if (fd < 0 || ::fchmod(fd, kOwnerOnly) == 0) return fd;
  // Saved because close and unlink may overwrite errno, which open_file turns into the reported
  // error.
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
        // ENOENT means the file vanished between the two opens, so another round may create it;
        // other errors end the loop at once.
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
  // The opener and its files share ownership of the plan, so counters and limits apply across all
  // of them.
  return [plan](const std::filesystem::path& p, OpenMode m) -> Result<std::unique_ptr<File>> {
    auto f = ZARN_TRY(open_file(p, m));
    return std::unique_ptr<File>(std::make_unique<FaultFile>(std::move(f), plan, p));
  };
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> PosixFile::read_at(MutableByteView buf, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off_t(offset));
    // May be fewer bytes than asked for, and 0 at the end of the file; read_exact_at does the
    // looping.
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
    // Without this check a write that makes no progress would loop forever.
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
  // fdatasync flushes the data and the metadata needed to read it back, such as a changed size,
  // but may skip timestamps.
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
  // The duplicate shares the open file description; that is harmless to reads and writes here
  // because they pass explicit offsets.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(EngineError::from_errno(errno));
  return std::make_unique<PosixFile>(fd);
}

// --- FaultPlan: power loss ---

namespace {
// Old contents are saved per page, while a torn page is mixed per sector, eight to a page.
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kSector = 512;

EngineError crashed_error() { return EngineError::io("injected crash: the machine has stopped", EIO); }

// Reads [offset, offset + n), zeros where the file ends.
Result<Bytes> read_padded(File& file, std::uint64_t offset, std::uint64_t n) {
  Bytes out(static_cast<std::size_t>(n), 0);
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = ZARN_TRY(file.read_at(MutableByteView(out).subspan(done), offset + done));
    if (got == 0) break;
    done += got;
  }
  return out;
}
}  // namespace

// Must be called before the files are opened: track ignores files while power loss is off, and
// untracked files lose nothing in a crash.
void FaultPlan::enable_power_loss(std::uint64_t seed) {
  std::lock_guard lock(mu_);
  rng_.seed(seed);
  power_loss_ = true;
}

void FaultPlan::track(const std::filesystem::path& path, File& inner) {
  if (!power_loss_ || path.empty()) return;
  std::lock_guard lock(mu_);
  // A second handle must not reset the durable size, or unsynced bytes written through the first
  // would count as synced.
  if (files_.contains(path)) return;
  auto size = inner.size();
  files_[path].durable_size = size ? *size : 0;
}

Status FaultPlan::remember(const std::filesystem::path& path, File& inner, std::uint64_t offset,
                           std::uint64_t length) {
  // The length check also protects the last-page computation below, where offset + length - 1
  // would wrap for an empty write at 0.
  if (!power_loss_ || path.empty() || length == 0) return {};
  auto it = files_.find(path);
  if (it == files_.end()) return {};
  Unsynced& file = it->second;
  // An offset of 5000 and a length of 4000 touch pages 1 and 2.
  for (std::uint64_t page = offset / kPage; page <= (offset + length - 1) / kPage; ++page) {
    // The first saved copy since the sync stays; a later one would hold unsynced bytes.
    if (file.pages.contains(page)) continue;
    // Untouched since the sync: its bytes now are the durable ones.
    const std::uint64_t at = page * kPage;
    // With a durable size of 5000, page 1 saves 904 bytes and page 2 saves none.
    const std::uint64_t durable = at < file.durable_size ? std::min(kPage, file.durable_size - at) : 0;
    Bytes before = ZARN_TRY(read_padded(inner, at, durable));
    file.pages.emplace(page, std::move(before));
  }
  return {};
}

void FaultPlan::crash() {
  std::lock_guard lock(mu_);
  crash_locked();
}

// The caller holds mu_. The operation that hits the limit does not happen: with crash_at_step 5,
// counting from zero, four succeed and the fifth crashes.
bool FaultPlan::stops_here(bool sync) {
  if (crashed_) return true;
  const std::uint64_t step = ++steps;
  const std::uint64_t at = crash_at_step.load(), at_sync = crash_at_sync.load();
  // syncs is incremented only after this check passes, hence the + 1 to count the sync now being
  // attempted.
  if ((at != 0 && step >= at) || (sync && at_sync != 0 && syncs + 1 >= at_sync)) {
    crash_locked();
    return true;
  }
  return false;
}

void FaultPlan::crash_locked() {
  // Makes a second crash a no-op, so the random loss is applied just once.
  if (crashed_) return;
  crashed_ = true;
  if (!power_loss_) return;
  for (const auto& [path, file] : files_) {
    // A failure on one file goes into the report and the others are still processed.
    if (auto st = apply_loss(path, file); !st) report_ += path.string() + ": " + st.error().message() + "\n";
  }
}

Status FaultPlan::apply_loss(const std::filesystem::path& path, const Unsynced& file) {
  auto handle = ZARN_TRY(open_file(path, OpenMode::ReadWrite));
  const std::uint64_t now = ZARN_TRY(handle->size());
  const std::uint64_t lo = std::min(now, file.durable_size), hi = std::max(now, file.durable_size);
  std::uint64_t length = now;
  if (lo != hi) {
    // The length after the crash is the synced one, the written one, or a page boundary in
    // between. With 5000 synced and 13000 written, a draw of 9000 leaves 8192, while a draw of
    // 6000 rounds down to 4096 and is raised to 5000 below.
    switch (rng_() % 3) {
      case 0: length = file.durable_size; break;
      case 1: length = now; break;
      default: length = std::min(hi, (lo + rng_() % (hi - lo + 1)) / kPage * kPage); break;
    }
    length = std::max(length, lo);
  }
  std::uint64_t kept = 0, dropped = 0, torn = 0;
  for (const auto& [page, old_bytes] : file.pages) {
    const std::uint64_t at = page * kPage;
    if (at >= length) continue;
    const std::uint64_t n = std::min(kPage, length - at);
    const Bytes current = ZARN_TRY(read_padded(*handle, at, n));
    // Saved bytes may be shorter than the page; the rest reads as zeros, as in a file extended
    // without its data.
    Bytes old(static_cast<std::size_t>(n), 0);
    std::copy_n(old_bytes.begin(), std::min<std::size_t>(old_bytes.size(), old.size()), old.begin());
    Bytes image = current;
    switch (rng_() % 3) {
      case 0: ++kept; break;
      case 1: image = old; ++dropped; break;
      default:
        ++torn;
        for (std::uint64_t s = 0; s < n; s += kSector) {
          // An odd draw keeps the new sector, an even one restores the old.
          if (rng_() % 2) continue;
          const std::size_t e = static_cast<std::size_t>(std::min(n, s + kSector));
          std::copy(old.begin() + static_cast<std::ptrdiff_t>(s), old.begin() + static_cast<std::ptrdiff_t>(e),
                    image.begin() + static_cast<std::ptrdiff_t>(s));
        }
        break;
    }
    if (image != current) ZARN_TRY(handle->write_all_at(image, at));
  }
  // Runs after the page writes, which may have extended a file whose unsynced truncation is being
  // undone.
  if (length != now) ZARN_TRY(handle->truncate(length));
  report_ += path.filename().string() + ": synced length " + std::to_string(file.durable_size) + ", written " +
             std::to_string(now) + ", left " + std::to_string(length) + "; pages kept " + std::to_string(kept) +
             ", dropped " + std::to_string(dropped) + ", torn " + std::to_string(torn) + "\n";
  return {};
}

std::string FaultPlan::crash_report() const {
  std::lock_guard lock(mu_);
  return report_;
}

// --- FaultFile ---

FaultFile::FaultFile(std::unique_ptr<File> inner, std::shared_ptr<FaultPlan> plan, std::filesystem::path path)
    : inner_(std::move(inner)), plan_(std::move(plan)), path_(std::move(path)) {
  plan_->track(path_, *inner_);
}

Result<std::size_t> FaultFile::read_at(MutableByteView buf, std::uint64_t offset) {
  // Reads take no lock and do not count as steps; of the plan's switches, only fail_reads affects
  // them.
  if (plan_->fail_reads) return fail(EngineError::io("injected read failure", EIO));
  return inner_->read_at(buf, offset);
}

Status FaultFile::write_all_at(ByteView data, std::uint64_t offset) {
  // Held through the inner write, so a crash from another thread cannot rearrange the file halfway
  // through it.
  std::lock_guard lock(plan_->mu_);
  if (plan_->stops_here()) return fail(crashed_error());
  plan_->writes++;
  if (plan_->fail_writes) return fail(EngineError::io("injected write failure", EIO));
  // Must come before any byte is written, including the partial writes below, or the old contents
  // would be gone.
  ZARN_TRY(plan_->remember(path_, *inner_, offset, data.size()));
  // A negative value means no limit.
  if (const std::int64_t space = plan_->space_left.load(); space >= 0) {
    const std::uint64_t end = ZARN_TRY(inner_->size());
    const std::uint64_t last = offset + data.size();
    // Only bytes past the current end use up space. With the end at 100, 50 bytes at offset 80
    // grow the file by 30; if 10 are left, the first 30 bytes are written and ENOSPC follows.
    const auto grows = static_cast<std::int64_t>(last > end ? last - std::max(offset, end) : 0);
    if (grows > space) {
      plan_->space_left = 0;
      // What fits is written, as a short write would leave it.
      const std::uint64_t fits = std::max(offset, end) - offset + static_cast<std::uint64_t>(space);
      if (fits > 0) ZARN_TRY(inner_->write_all_at(data.first(static_cast<std::size_t>(fits)), offset));
      return fail(EngineError::io("no space left on device", ENOSPC));
    }
    plan_->space_left -= grows;
  }
  std::int64_t budget = plan_->write_budget.load();
  if (budget >= 0) {
    // The budget counts bytes, and a negative one means no limit. With 10 left, a 16-byte write
    // stores 10 and fails, and fail_writes then makes later writes fail too.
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
  std::lock_guard lock(plan_->mu_);
  if (plan_->stops_here(true)) return fail(crashed_error());
  plan_->syncs++;
  if (plan_->fail_sync) return fail(EngineError::io("injected sync failure", EIO));
  // A failed exchange reloads n, so the loop retries until it has claimed one failure or none are
  // left.
  for (int n = plan_->fail_next_syncs.load(); n > 0;) {
    if (plan_->fail_next_syncs.compare_exchange_weak(n, n - 1)) return fail(EngineError::io("injected sync failure", EIO));
  }
  if (plan_->power_loss_ && !path_.empty()) {
    // A sync of one handle makes the whole file durable, whichever handle wrote.
    if (auto it = plan_->files_.find(path_); it != plan_->files_.end()) {
      // The current contents are now the durable ones, so the next write to a page saves them
      // afresh. The real sync is skipped, since durability exists only in the plan's records.
      it->second.pages.clear();
      it->second.durable_size = ZARN_TRY(inner_->size());
    }
    return {};
  }
  return inner_->sync();
}

Status FaultFile::truncate(std::uint64_t length) {
  std::lock_guard lock(plan_->mu_);
  if (plan_->stops_here()) return fail(crashed_error());
  if (plan_->power_loss_) {
    const std::uint64_t now = ZARN_TRY(inner_->size());
    // Shrinking discards bytes that a crash may have to bring back; growing discards none.
    if (length < now) ZARN_TRY(plan_->remember(path_, *inner_, length, now - length));
  }
  return inner_->truncate(length);
}

Result<std::unique_ptr<File>> FaultFile::duplicate() {
  auto dup = ZARN_TRY(inner_->duplicate());
  // Passes on the plan and path, so a sync through either handle covers writes made through both.
  return std::make_unique<FaultFile>(std::move(dup), plan_, path_);
}

}  // namespace zarndb::core
