// The open-file holder: explicit-offset I/O on a descriptor that lives as long as its last owner.
#include "platform/files/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace tarnwell::platform::files::detail {
namespace {

// The largest off_t: no offset handed to pread, pwrite or ftruncate goes beyond it.
constexpr uint64_t kMaxOffset = std::numeric_limits<int64_t>::max();

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

PosixFile::PosixFile(Fd fd, bool directory, uint32_t write_error, FileId id, std::string path)
    : fd_(std::move(fd)),
      directory_(directory),
      write_error_(write_error),
      id_(id),
      path_(std::move(path)) {}

std::string PosixFile::path() const {
  std::lock_guard<std::mutex> lock(path_mutex_);
  return path_;
}

// Updates the tracked path under its lock. An exact match is replaced, and a path inside the
// renamed folder keeps its tail: "a/b/c.txt" after "a/b" becomes "x" turns into "x/c.txt". The '/'
// check leaves "a/bc" untouched by a rename of "a/b".
void PosixFile::follow_rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(path_mutex_);
  if (path_ == from) {
    path_ = to;
  } else if (from.empty()) {
    return;  // the root is never renamed
  } else if (path_.size() > from.size() && path_.compare(0, from.size(), from) == 0 &&
             path_[from.size()] == '/') {
    path_ = to + path_.substr(from.size());
  }
}

Status PosixFile::read_at(uint64_t offset, void* data, size_t length, size_t* read) {
  *read = 0;
  if (directory_) return Status(win32::kInvalidFunction);
  // An empty read succeeds before the end-of-file check, even past the end.
  if (length == 0) return Status();
  if (offset >= kMaxOffset) return Status(win32::kHandleEof);
  auto* out = static_cast<unsigned char*>(data);
  size_t total = 0;
  while (total < length) {
    size_t chunk = length - total;
    // Clamps each chunk so that offset + total never passes kMaxOffset and the off_t cast stays
    // non-negative.
    if (chunk > kMaxOffset - (offset + total)) chunk = kMaxOffset - (offset + total);
    if (chunk == 0) break;
    ssize_t got = ::pread(fd_.get(), out + total, chunk, static_cast<off_t>(offset + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      if (total > 0) break;  // report what arrived; the next read meets the error again
      return from_errno(errno);
    }
    // Zero from pread is the end of the file. A 10-byte file read at 8 for 5 bytes gives 2 bytes
    // and success; only a read that gets nothing answers 38.
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  *read = total;
  return total == 0 ? Status(win32::kHandleEof) : Status();
}

Status PosixFile::check_writable() {
  if (directory_) return Status(win32::kInvalidFunction);
  bool read_only = false;
  Status status = is_read_only(&read_only);
  if (!status.ok()) return status;
  if (read_only) return Status(win32::kAccessDenied);
  // write_error_ is 0 for a descriptor opened read-write, which makes this a success.
  return Status(write_error_);
}

Status PosixFile::write_at(uint64_t offset, const void* data, size_t length, size_t* written) {
  *written = 0;
  Status status = check_writable();
  if (!status.ok()) return status;
  // Written so it cannot overflow: offset + length must stay within 2^63 - 1, so offset 2^63 - 10
  // with length 20 gives 131.
  if (offset > kMaxOffset || length > kMaxOffset - offset) return Status(win32::kNegativeSeek);
  const auto* in = static_cast<const unsigned char*>(data);
  size_t total = 0;
  while (total < length) {
    ssize_t put =
        ::pwrite(fd_.get(), in + total, length - total, static_cast<off_t>(offset + total));
    if (put < 0) {
      if (errno == EINTR) continue;
      *written = total;
      return errno == EFBIG ? Status(win32::kDiskFull) : from_errno(errno);
    }
    // A pwrite that makes no progress is taken as a full disk rather than retried forever.
    if (put == 0) {
      *written = total;
      return Status(win32::kDiskFull);
    }
    total += static_cast<size_t>(put);
  }
  *written = total;
  return Status();
}

Status PosixFile::set_size(uint64_t size) {
  Status status = check_writable();
  if (!status.ok()) return status;
  if (size > kMaxOffset) return Status(win32::kNegativeSeek);
  // Retried only on EINTR. EFBIG, a size past the file system's limit, answers as a full disk.
  while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    return errno == EFBIG ? Status(win32::kDiskFull) : from_errno(errno);
  }
  return Status();
}

Status PosixFile::stat(FileInfo* info) {
  struct statx stx;
  if (statx_fd(fd_.get(), &stx) != 0) return from_errno(errno);
  uint32_t bits = 0;
  Stored stored = read_stored_fd(fd_.get(), &bits);
  // The reported name is the last component of the path tracked now, so it follows renames made
  // through the Root.
  fill_info(stx, stored, bits, last_component(path()), info);
  return Status();
}

Status PosixFile::sync() {
  // EINVAL, from a descriptor that cannot be synced, counts as success.
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) return from_errno(errno);
  return Status();
}

Status PosixFile::set_attributes(uint32_t attributes) {
  return set_attributes_fd(fd_.get(), attributes);
}

Status PosixFile::is_read_only(bool* read_only) {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return from_errno(errno);
  *read_only = (st.st_mode & S_IWUSR) == 0;
  return Status();
}

}  // namespace tarnwell::platform::files::detail
