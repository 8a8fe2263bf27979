// Confined resolution through openat2, path splitting, and Win32 attributes kept in an
// extended attribute.
#include "platform/files/posix_support.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace tarnwell::platform::files::detail {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status split_path(std::string_view path, SplitPath* out) {
  if (path.find('\0') != std::string_view::npos) return Status(win32::kInvalidName);
  // Components joined by one "/", without empty and "." components.
  std::string normalized;
  normalized.reserve(path.size());
  std::string_view last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (!normalized.empty()) normalized.push_back('/');
    for (char c : part) normalized.push_back(c);
    last = part;
  }
  if (last.empty() || last == "..") {
    // The folder itself is what the path names; the *at calls then work on ".".
    out->parent = normalized;
    out->name.assign(1, '.');  // (not = ".": a false -Wrestrict in GCC 12)
  } else {
    out->name = std::string(last);
    const size_t slash = normalized.rfind('/');
    out->parent = slash == std::string::npos ? std::string() : normalized.substr(0, slash);
  }
  out->normalized = std::move(normalized);
  return Status();
}

int openat2_beneath(int dirfd, const char* path, uint64_t flags, uint64_t mode) {
  struct open_how how = {};
  how.flags = flags;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN means a rename raced the lookup of ".."; the kernel asks for a retry. Bounded, so a
  // steady stream of renames cannot hold a worker here.
  for (int attempt = 0; attempt < 128; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
  return -1;
}

Status ParentDir::open(int root_fd, const std::string& parent) {
  if (parent.empty()) {
    borrowed_ = root_fd;
    return Status();
  }
  int fd = openat2_beneath(root_fd, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        return Status(win32::kPathNotFound);
      case EXDEV:
      case ELOOP:
        return Status(win32::kAccessDenied);
      case EAGAIN:
        return Status(win32::kSharingViolation);
      default:
        return from_errno(errno);
    }
  }
  owned_ = Fd(fd);
  return Status();
}

namespace {
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;
}  // namespace

int statx_at(int dirfd, const char* name, struct statx* stx) {
  return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, stx);
}

int statx_fd(int fd, struct statx* stx) {
  return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxMask, stx);
}

FileId file_id(const struct statx& stx) {
  return FileId{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino};
}

namespace {

Stored decode_stored(ssize_t got, const unsigned char* value, uint32_t* bits) {
  if (got < 0)
    return (errno == ENOTSUP || errno == EOPNOTSUPP) ? Stored::kUnsupported : Stored::kAbsent;
  if (got != 4) return Stored::kAbsent;  // not ours: ignore rather than misread
  *bits = (uint32_t{value[0]} | uint32_t{value[1]} << 8 | uint32_t{value[2]} << 16 |
           uint32_t{value[3]} << 24) &
          kStoredAttrs;
  return Stored::kPresent;
}

uint64_t filetime(const struct statx_timestamp& t) { return to_filetime(t.tv_sec, t.tv_nsec); }

}  // namespace

Stored read_stored_fd(int fd, uint32_t* bits) {
  unsigned char value[8];
  return decode_stored(::fgetxattr(fd, kAttribXattr, value, sizeof value), value, bits);
}

Stored read_stored_at(int dirfd, const char* name, uint32_t* bits) {
  // No getxattrat before Linux 6.13: go through the folder's descriptor in /proc, which names
  // exactly the folder already resolved beneath the root; lgetxattr does not follow `name`.
  char path[64 + 256];
  int n = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirfd, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return Stored::kAbsent;
  unsigned char value[8];
  return decode_stored(::lgetxattr(path, kAttribXattr, value, sizeof value), value, bits);
}

void fill_info(const struct statx& stx, Stored stored, uint32_t bits, std::string name,
               FileInfo* info) {
  const bool folder = is_folder(stx);
  info->name = std::move(name);
  info->last_access_time = filetime(stx.stx_atime);
  info->last_write_time = filetime(stx.stx_mtime);
  if (stx.stx_mask & STATX_BTIME) {
    info->creation_time = filetime(stx.stx_btime);
  } else {
    info->creation_time =
        std::min({info->last_access_time, info->last_write_time, filetime(stx.stx_ctime)});
  }
  info->size = folder ? 0 : stx.stx_size;
  info->id = file_id(stx);

  uint32_t attributes = 0;
  if (folder) attributes |= kAttrDirectory;
  if (owner_cannot_write(stx)) attributes |= kAttrReadOnly;
  switch (stored) {
    case Stored::kPresent:
      attributes |= bits;
      break;
    case Stored::kUnsupported:
      if (!info->name.empty() && info->name[0] == '.' && info->name != "." && info->name != "..") {
        attributes |= kAttrHidden;
      }
      [[fallthrough]];
    case Stored::kAbsent:
      if (!folder) attributes |= kAttrArchive;  // as NTFS marks a file never backed up
      break;
  }
  info->attributes = attributes ? attributes : kAttrNormal;
}

Status set_attributes_fd(int fd, uint32_t attributes) {
  if (attributes == 0) return Status();
  struct stat st;
  if (::fstat(fd, &st) != 0) return from_errno_native(errno);
  const bool read_only = (attributes & kAttrReadOnly) != 0;
  const mode_t mode = st.st_mode & 07777;
  const mode_t new_mode = read_only ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
  // Writable first when clearing read-only, read-only last when setting it: an owner who is not
  // root needs write permission to change the extended attribute.
  if (!read_only && new_mode != mode && ::fchmod(fd, new_mode) != 0) {
    return from_errno_native(errno);
  }
  const uint32_t bits = attributes & kStoredAttrs;
  const unsigned char value[4] = {static_cast<unsigned char>(bits), 0, 0, 0};
  if (::fsetxattr(fd, kAttribXattr, value, sizeof value, 0) != 0 && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    return from_errno_native(errno);
  }
  if (read_only && new_mode != mode && ::fchmod(fd, new_mode) != 0) {
    return from_errno_native(errno);
  }
  return Status();
}

}  // namespace tarnwell::platform::files::detail
