// The Linux file layer: a datastore root opened once, every operation resolved beneath it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/posix_file.h"
#include "platform/files/posix_support.h"
#include "platform/text.h"

namespace tarnwell::platform::files {
namespace {

using detail::Fd;
using detail::ParentDir;
using detail::PosixFile;
using detail::SplitPath;

// Folders deeper than this are not descended by the usage walk or the copy: the 259-unit
// full path cannot name anything deeper, and each level holds a descriptor.
constexpr int kMaxDepth = 200;
constexpr mode_t kNewFileMode = 0666;    // the umask decides
constexpr mode_t kNewFolderMode = 0777;  // the umask decides

// A directory stream that owns its descriptor.
class DirStream {
 public:
  // fdopendir takes over the descriptor on success, so the Fd lets go of it. On failure the Fd
  // still closes it and valid() stays false.
  explicit DirStream(Fd fd) {
    if (fd.valid()) {
      dir_ = ::fdopendir(fd.get());
      if (dir_) fd.release();
    }
  }
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  bool valid() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next name other than "." and ".."; nullptr at the end or on an error (errno says).
  const char* next() {
    for (;;) {
      // Cleared first so that a nullptr result with errno still 0 means the end of the folder, not
      // an error.
      errno = 0;
      struct dirent* entry = ::readdir(dir_);
      if (!entry) return nullptr;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      return name;
    }
  }

 private:
  DIR* dir_ = nullptr;
};

// A name a Windows client can hold.
bool windows_name(std::string_view name) {
  return name.find('\\') == std::string_view::npos && is_valid_utf8(name);
}

// An empty folder path is the root, so join("", "a") is "a" and join("d", "a") is "d/a".
std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out = folder;
  out += '/';
  out += name;
  return out;
}

// Opens a folder for reading beneath `parent`, the name not followed: a missing name or a file
// gives 3, a symlink or special file 5.
Status open_folder(int parent_fd, const std::string& name, Fd* out) {
  // O_NOFOLLOW with O_DIRECTORY makes a symlink fail here instead of being followed.
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    *out = Fd(fd);
    return Status();
  }
  const int err = errno;
  struct statx stx;
  // The name is looked at again only after a failure. This tells anything that is not a regular
  // file (5) apart from a plain file or a missing name (3).
  if ((err == ENOTDIR || err == ELOOP) && detail::statx_at(parent_fd, name.c_str(), &stx) == 0 &&
      !detail::is_regular(stx)) {
    return Status(win32::kAccessDenied);
  }
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Status(win32::kPathNotFound);
    default:
      return from_errno(err);
  }
}

class PosixListing final : public DirectoryListing {
 public:
  PosixListing(std::unique_ptr<DirStream> stream, std::string pattern, FileInfo self)
      : stream_(std::move(stream)), pattern_(std::move(pattern)), self_(std::move(self)) {}

  Status read(size_t max, std::vector<FileInfo>* out, bool* done) override {
    size_t taken = 0;
    // Each dot entry is used up once, whether the pattern keeps it or not, so a later page never
    // offers it again; max 0 takes nothing.
    while (taken < max && stage_ < 2) {
      FileInfo dots = self_;
      dots.name = stage_ == 0 ? "." : "..";
      ++stage_;
      if (wildcard_match(pattern_, dots.name)) {
        out->push_back(std::move(dots));
        ++taken;
      }
    }
    while (taken < max && !end_) {
      const char* name = stream_->next();
      if (!name) {
        end_ = true;
        // errno here is what next() left: 0 at the end, else the readdir error. That error also
        // ends the listing, with done set.
        if (errno != 0) {
          *done = true;
          return from_errno(errno);
        }
        break;
      }
      // Names a Windows client cannot hold, and names the pattern rejects, are dropped before any
      // statx.
      if (!windows_name(name) || !wildcard_match(pattern_, name)) continue;
      struct statx stx;
      if (detail::statx_at(stream_->fd(), name, &stx) != 0) continue;  // vanished meanwhile
      // Symlinks, FIFOs, sockets and devices never appear in a listing.
      if (!detail::is_regular(stx) && !detail::is_folder(stx)) continue;
      uint32_t bits = 0;
      detail::Stored stored = detail::read_stored_at(stream_->fd(), name, &bits);
      FileInfo info;
      detail::fill_info(stx, stored, bits, name, &info);
      out->push_back(std::move(info));
      ++taken;
    }
    *done = end_ && stage_ >= 2;
    return Status();
  }

 private:
  const std::unique_ptr<DirStream> stream_;
  const std::string pattern_;
  const FileInfo self_;
  int stage_ = 0;  // 0: "." next, 1: ".." next, 2: the folder's own entries
  bool end_ = false;
};

class PosixRoot final : public Root {
 public:
  // path_units_ caches the root's UTF-16 length, the fixed part of every full-path length check.
  PosixRoot(Fd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)), path_units_(utf16_length(path_)) {}

  const std::string& path() const override { return path_; }

  size_t full_path_length(std::string_view path) const override {
    return path_units_ + utf16_length(path);
  }

  Status open(std::string_view path, Disposition disposition,
              std::shared_ptr<OsFile>* file) override;
  Status create_directory(std::string_view path) override;
  Status remove_directory(std::string_view path) override;
  Status delete_file(std::string_view path) override;
  Status rename(std::string_view from, std::string_view to, bool replace) override;
  Status rename(OsFile& file, std::string_view to, bool replace) override;
  Status stat(std::string_view path, FileInfo* info) override;
  Status set_attributes(std::string_view path, uint32_t attributes) override;
  Status is_read_only(std::string_view path, bool* read_only) override;
  Status list(std::string_view folder, std::string_view pattern,
              std::unique_ptr<DirectoryListing>* listing) override;
  Status volume_space(VolumeSpace* space) override;
  Status usage(std::string_view folder, uint64_t* bytes) override;
  Status copy(std::string_view from, std::string_view to, CopyMode mode) override;

 private:
  // Checks the length, splits the path and resolves its folder beneath the root.
  Status resolve(std::string_view path, SplitPath* split, ParentDir* parent) const;
  Status rename_resolved(const SplitPath& from, const ParentDir& from_dir, std::string_view to,
                         bool replace);
  void remember(const std::shared_ptr<PosixFile>& file);
  void follow_rename(const std::string& from, const std::string& to);

  uint64_t walk_usage(int dir_fd, int depth) const;
  struct CopyState {
    CopyMode mode;
    std::vector<FileId> made;  // destination folders of this copy, never copied from
  };
  Status copy_file(int src_dir, const std::string& src_name, int dst_dir,
                   const std::string& dst_name, CopyMode mode) const;
  Status copy_folder(int src_fd, int dst_parent, const std::string& dst_name,
                     const std::string& dst_path, CopyState* state, int depth) const;

  const Fd fd_;  // O_PATH | O_DIRECTORY: the anchor of every resolution
  const std::string path_;
  const size_t path_units_;

  std::mutex files_mutex_;
  // Weak pointers, so the registry never keeps a descriptor open; remember() prunes the dead ones.
  std::vector<std::weak_ptr<PosixFile>> files_;  // guarded by files_mutex_; open files
};

// The length check comes first, so an overlong path gets 206 before anything is split or opened.
// The parent folder is opened beneath fd_, and the final name is left to the caller.
Status PosixRoot::resolve(std::string_view path, SplitPath* split, ParentDir* parent) const {
  if (full_path_length(path) > kMaxFullPath) return Status(win32::kFilenameExcedRange);
  Status status = detail::split_path(path, split);
  if (!status.ok()) return status;
  return parent->open(fd_.get(), split->parent);
}

// Pruning expired entries on each insertion keeps the list from growing with files already closed.
void PosixRoot::remember(const std::shared_ptr<PosixFile>& file) {
  std::lock_guard<std::mutex> lock(files_mutex_);
  std::erase_if(files_, [](const std::weak_ptr<PosixFile>& f) { return f.expired(); });
  files_.push_back(file);
}

// Holds files_mutex_ while each live file takes its own path lock, so the nesting is files_mutex_
// then path_mutex_.
void PosixRoot::follow_rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(files_mutex_);
  for (auto& weak : files_) {
    if (auto file = weak.lock()) file->follow_rename(from, to);
  }
}

Status PosixRoot::open(std::string_view path, Disposition disposition,
                       std::shared_ptr<OsFile>* file) {
  file->reset();
  const auto d = static_cast<uint32_t>(disposition);
  // Values outside the five dispositions are refused before the file system is touched.
  if (d < 1 || d > 5) return Status(win32::kInvalidParameter);
  SplitPath split;
  ParentDir parent;
  Status status = resolve(path, &split, &parent);
  if (!status.ok()) return status;

  const bool creates = disposition == Disposition::kCreateNew ||
                       disposition == Disposition::kCreateAlways ||
                       disposition == Disposition::kOpenAlways;
  const bool truncates =
      disposition == Disposition::kCreateAlways || disposition == Disposition::kTruncateExisting;
  struct statx stx;
  // A first look picks the Win32 answer for the cases Windows decides by what exists. The
  // descriptor is checked again after the open, since the name may change in between.
  bool exists = detail::statx_at(parent.fd(), split.name.c_str(), &stx) == 0;
  // Any error other than a missing name is reported at once.
  if (!exists && errno != ENOENT) return from_errno(errno);
  if (exists) {
    if (!detail::is_regular(stx) && !detail::is_folder(stx)) return Status(win32::kAccessDenied);
    if (disposition == Disposition::kCreateNew) return Status(win32::kFileExists);
    // Windows refuses to truncate a folder or a read-only file; the owner write bit stands for the
    // read-only attribute.
    if (truncates && (detail::is_folder(stx) || detail::owner_cannot_write(stx))) {
      return Status(win32::kAccessDenied);
    }
  } else if (!creates) {
    return Status(win32::kFileNotFound);
  }

  // O_NONBLOCK: should a FIFO or device take the name in the meantime, the open must not hang
  // on it (it is refused below).
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // O_EXCL makes creating a new file atomic: if another creator wins the race, openat gives
  // EEXIST, which answers 80.
  if (!exists && disposition == Disposition::kCreateNew) flags |= O_CREAT | O_EXCL;
  // A name that existed at the first look gets no O_CREAT. If it vanished meanwhile, the open ends
  // in ENOENT and 2 instead of recreating it.
  if (!exists && creates) flags |= O_CREAT;
  uint32_t write_error = win32::kSuccess;
  int fd = ::openat(parent.fd(), split.name.c_str(), flags, kNewFileMode);
  // The retry is skipped for truncation and CREATE_NEW, which cannot do their job through a
  // read-only descriptor.
  if (fd < 0 && (errno == EISDIR || errno == EROFS || errno == EACCES) && !truncates &&
      disposition != Disposition::kCreateNew) {
    // Folders, read-only file systems and files this process may only read: open for reading,
    // as Windows retries with backup semantics (which a service running as LocalSystem has).
    const int first_error = errno;
    // Drops write access and creation. For EISDIR, O_DIRECTORY makes the retry accept only a
    // folder.
    int retry_flags = (flags & ~(O_RDWR | O_CREAT | O_EXCL)) | O_RDONLY;
    if (first_error == EISDIR) retry_flags |= O_DIRECTORY;
    fd = ::openat(parent.fd(), split.name.c_str(), retry_flags);
    // The first failure becomes what later writes answer: 19 after EROFS, 5 after EACCES, per
    // PosixFile's constructor.
    write_error = from_errno(first_error).code();
    // Without O_CREAT a missing name fails with ENOENT, so the first error is kept instead.
    // OPEN_ALWAYS on a new name in a folder this process cannot write thus reports the EACCES
    // status, not 2.
    if (fd < 0 && errno == ENOENT) errno = first_error;
  }
  if (fd < 0) {
    switch (errno) {
      case ENOENT:  // the folder went away under us
        // A name that existed, or one only to be opened, is reported missing (2). ENOENT for a
        // name that was to be created means its folder is gone (3).
        return Status(exists || !creates ? win32::kFileNotFound : win32::kPathNotFound);
      case EEXIST:
        return Status(win32::kFileExists);
      default:
        return from_errno(errno);
    }
  }
  // From here the descriptor is owned, so every early return below closes it.
  Fd held(fd);
  if (detail::statx_fd(fd, &stx) != 0) return from_errno(errno);
  // Checked again on the descriptor itself, since something else may have taken the name since the
  // first look. O_NONBLOCK let the open return even for a FIFO or device; blocking mode is
  // restored only after this check.
  if (!detail::is_regular(stx) && !detail::is_folder(stx)) return Status(win32::kAccessDenied);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (truncates) {  // also a file that appeared since the first look
    if (detail::is_folder(stx) || detail::owner_cannot_write(stx)) {
      return Status(win32::kAccessDenied);
    }
    // Truncation happens only after every check, on the file actually opened.
    if (::ftruncate(fd, 0) != 0) return from_errno(errno);
  }
  // The file tracks its normalized path, and remember() lets later renames through this Root
  // update it.
  auto opened = std::make_shared<PosixFile>(std::move(held), detail::is_folder(stx), write_error,
                                            detail::file_id(stx), split.normalized);
  remember(opened);
  *file = std::move(opened);
  return Status();
}

Status PosixRoot::create_directory(std::string_view path) {
  SplitPath split;
  ParentDir parent;
  Status status = resolve(path, &split, &parent);
  if (!status.ok()) return status;
  // A '.' name stands for a folder that already exists, so it answers 183.
  if (split.name == ".") return Status(win32::kAlreadyExists);
  // EEXIST covers any kind of entry holding the name, so a file there also gives 183.
  if (::mkdirat(parent.fd(), split.name.c_str(), kNewFolderMode) == 0) return Status();
  switch (errno) {
    case EEXIST:
      return Status(win32::kAlreadyExists);
    case ENOENT:
      return Status(win32::kPathNotFound);
    default:
      return from_errno(errno);
  }
}

Status PosixRoot::remove_directory(std::string_view path) {
  SplitPath split;
  ParentDir parent;
  Status status = resolve(path, &split, &parent);
  if (!status.ok()) return status;
  if (split.name == ".") return Status(win32::kAccessDenied);
  struct statx stx;
  if (detail::statx_at(parent.fd(), split.name.c_str(), &stx) != 0) return from_errno(errno);
  if (!detail::is_folder(stx)) return Status(win32::kDirectory);
  // A folder without the owner write bit counts as read-only and is refused, as Windows refuses a
  // read-only folder.
  if (detail::owner_cannot_write(stx)) return Status(win32::kAccessDenied);
  if (::unlinkat(parent.fd(), split.name.c_str(), AT_REMOVEDIR) == 0) return Status();
  // ENOTDIR means the name turned into something other than a folder after the statx.
  return errno == ENOTDIR ? Status(win32::kDirectory) : from_errno(errno);
}

Status PosixRoot::delete_file(std::string_view path) {
  SplitPath split;
  ParentDir parent;
  Status status = resolve(path, &split, &parent);
  if (!status.ok()) return status;
  if (split.name == ".") return Status(win32::kAccessDenied);
  struct statx stx;
  if (detail::statx_at(parent.fd(), split.name.c_str(), &stx) != 0) return from_errno(errno);
  if (detail::is_folder(stx)) return Status(win32::kAccessDenied);
  // Only regular files are checked for the write bit; other non-folder entries are unlinked as
  // they are.
  if (detail::is_regular(stx) && detail::owner_cannot_write(stx)) {
    return Status(win32::kAccessDenied);
  }
  if (::unlinkat(parent.fd(), split.name.c_str(), 0) == 0) return Status();
  return from_errno(errno);
}

Status PosixRoot::rename_resolved(const SplitPath& from, const ParentDir& from_dir,
                                  std::string_view to, bool replace) {
  SplitPath to_split;
  ParentDir to_dir;
  Status status = resolve(to, &to_split, &to_dir);
  if (!status.ok()) return status;
  if (from.name == "." || to_split.name == ".") return Status(win32::kAccessDenied);
  struct statx stx;
  if (detail::statx_at(from_dir.fd(), from.name.c_str(), &stx) != 0) {
    return from_errno_native(errno);
  }
  // Only a read-only regular file is refused; a folder may be renamed whatever its write bit.
  if (detail::is_regular(stx) && detail::owner_cannot_write(stx)) {
    return Status(win32::kAccessDenied);
  }
  // RENAME_NOREPLACE makes the no-replace check part of the rename itself, so no target can slip
  // in between a check and the move.
  if (::renameat2(from_dir.fd(), from.name.c_str(), to_dir.fd(), to_split.name.c_str(),
                  replace ? 0 : RENAME_NOREPLACE) != 0) {
    return from_errno_native(errno);
  }
  // Runs only after a successful rename. It moves the tracked paths of open files, including those
  // inside a renamed folder.
  follow_rename(from.normalized, to_split.normalized);
  return Status();
}

Status PosixRoot::rename(std::string_view from, std::string_view to, bool replace) {
  SplitPath split;
  ParentDir parent;
  Status status = resolve(from, &split, &parent);
  if (!status.ok()) return status;
  return rename_resolved(split, parent, to, replace);
}

Status PosixRoot::rename(OsFile& file, std::string_view to, bool replace) {
  // Any OsFile that is not a PosixFile gives 31.
  auto* ours = dynamic_cast<PosixFile*>(&file);
  if (!ours) return Status(win32::kGenFailure);
  SplitPath split;
  ParentDir parent;
  // Resolution starts from the path the file is tracked by now, not the one it was opened with.
  Status status = resolve(ours->path(), &split, &parent);
  if (!status.ok()) return status;
  // The tracked path must still name this file: something outside the server may have moved
  // it, and another file must never be renamed in its place.
  struct statx stx;
  // Comparing device and inode catches a name moved or replaced outside the server; 2 is answered
  // then.
  if (detail::statx_at(parent.fd(), split.name.c_str(), &stx) != 0 ||
      detail::file_id(stx) != ours->id()) {
    return Status(win32::kFileNotFound);
  }
  return rename_resolved(split, parent, to, replace);
}

Status PosixRoot::stat(std::string_view path, FileInfo* info) {
  SplitPath split;
  ParentDir parent;
  Status status = resolve(path, &split, &parent);
  if (!status.ok()) return status;
  struct statx stx;
  if (detail::statx_at(parent.fd(), split.name.c_str(), &stx) != 0) return from_errno(errno);
  if (!detail::is_regular(stx) && !detail::is_folder(stx)) return Status(win32::kAccessDenied);
  uint32_t bits = 0;
  detail::Stored stored = detail::read_stored_at(parent.fd(), split.name.c_str(), &bits);
  std::string name = split.name;
  // For a '.' name the reported name comes from the normalized path instead. It is the part after
  // the last '/', or all of it when there is none, so "a/b" gives "b".
  if (name == ".") {
    size_t slash = split.normalized.rfind('/');
    name = slash == std::string::npos ? split.normalized : split.normalized.substr(slash + 1);
  }
  detail::fill_info(stx, stored, bits, std::move(name), info);
  return Status();
}

Status PosixRoot::set_attributes(std::string_view path, uint32_t attributes) {
  SplitPath split;
  ParentDir parent;
  Status status = resolve(path, &split, &parent);
  if (!status.ok()) return status;
  struct statx stx;
  if (detail::statx_at(parent.fd(), split.name.c_str(), &stx) != 0) {
    return from_errno_native(errno);
  }
  // The name is checked, then opened without following and with O_NONBLOCK so a FIFO swapped in
  // cannot hang the open. The descriptor is checked again and the change made through it, so check
  // and change concern one object.
  if (!detail::is_regular(stx) && !detail::is_folder(stx)) return Status(win32::kAccessDenied);
  int fd = ::openat(parent.fd(), split.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return from_errno_native(errno);
  Fd held(fd);
  if (detail::statx_fd(fd, &stx) != 0) return from_errno_native(errno);
  if (!detail::is_regular(stx) && !detail::is_folder(stx)) return Status(win32::kAccessDenied);
  return detail::set_attributes_fd(fd, attributes);
}

Status PosixRoot::is_read_only(std::string_view path, bool* read_only) {
  SplitPath split;
  ParentDir parent;
  Status status = resolve(path, &split, &parent);
  if (!status.ok()) return status;
  struct statx stx;
  // Unlike stat, this does not restrict the kind of entry; the owner write bit alone decides.
  if (detail::statx_at(parent.fd(), split.name.c_str(), &stx) != 0) return from_errno(errno);
  *read_only = detail::owner_cannot_write(stx);
  return Status();
}

Status PosixRoot::list(std::string_view folder, std::string_view pattern,
                       std::unique_ptr<DirectoryListing>* listing) {
  listing->reset();
  SplitPath split;
  ParentDir parent;
  Status status = resolve(folder, &split, &parent);
  if (!status.ok()) return status;
  Fd held;
  // The folder is opened without following its name, so a symlink there gives 5 and a file 3.
  status = open_folder(parent.fd(), split.name, &held);
  if (!status.ok()) return status;
  const int fd = held.get();
  struct statx stx;
  if (detail::statx_fd(fd, &stx) != 0) return from_errno(errno);
  uint32_t bits = 0;
  detail::Stored stored = detail::read_stored_fd(fd, &bits);
  FileInfo self;
  // One FileInfo of the folder itself serves both "." and "..", so nothing about the folder above
  // is shown.
  detail::fill_info(stx, stored, bits, ".", &self);
  auto stream = std::make_unique<DirStream>(std::move(held));
  // valid() is false when fdopendir failed, and errno then holds its error.
  if (!stream->valid()) return from_errno(errno);
  *listing = std::make_unique<PosixListing>(std::move(stream), std::string(pattern), self);
  return Status();
}

Status PosixRoot::volume_space(VolumeSpace* space) {
  struct statvfs vfs;
  if (::fstatvfs(fd_.get(), &vfs) != 0) return from_errno(errno);
  // The fragment size is the unit of the block counts, with f_bsize used only when it is 0. 1000
  // blocks of 4096 bytes give 4,096,000 total bytes.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  space->total_bytes = uint64_t{vfs.f_blocks} * unit;
  space->free_bytes = uint64_t{vfs.f_bfree} * unit;
  space->available_bytes = uint64_t{vfs.f_bavail} * unit;
  return Status();
}

uint64_t PosixRoot::walk_usage(int dir_fd, int depth) const {
  // Takes over dir_fd: the DirStream closes it, also when fdopendir fails and the folder counts 0.
  DirStream stream{Fd(dir_fd)};
  if (!stream.valid()) return 0;
  uint64_t total = 0;
  // A readdir error ends the loop like the end of the folder, so part of a folder may go
  // uncounted.
  while (const char* name = stream.next()) {
    struct statx stx;
    if (detail::statx_at(stream.fd(), name, &stx) != 0) continue;  // gone meanwhile
    if (detail::is_regular(stx)) {
      // stx_size is the whole apparent size, so sparse files count in full.
      total += stx.stx_size;
    } else if (detail::is_folder(stx) && depth < kMaxDepth) {
      // Symlinks are not followed. A folder that cannot be opened, or that lies deeper than
      // kMaxDepth, adds 0.
      int child = ::openat(stream.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) total += walk_usage(child, depth + 1);
    }
  }
  return total;
}

Status PosixRoot::usage(std::string_view folder, uint64_t* bytes) {
  *bytes = 0;
  SplitPath split;
  ParentDir parent;
  Status status = resolve(folder, &split, &parent);
  if (!status.ok()) return status;
  Fd folder_fd;
  status = open_folder(parent.fd(), split.name, &folder_fd);
  if (!status.ok()) return status;
  *bytes = walk_usage(folder_fd.release(), 0);
  return Status();
}

Status PosixRoot::copy_file(int src_dir, const std::string& src_name, int dst_dir,
                            const std::string& dst_name, CopyMode mode) const {
  // Opened without following and non-blocking, then checked on the descriptor, so only a regular
  // file is ever copied.
  int src_fd = ::openat(src_dir, src_name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (src_fd < 0) return from_errno(errno);
  Fd src(src_fd);
  struct statx stx;
  if (detail::statx_fd(src_fd, &stx) != 0) return from_errno(errno);
  if (!detail::is_regular(stx)) return Status(win32::kAccessDenied);

  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  struct statx existing;
  if (detail::statx_at(dst_dir, dst_name.c_str(), &existing) == 0) {
    // A file is never copied onto itself, not even when replacing.
    if (mode == CopyMode::kFailIfExists || detail::file_id(existing) == detail::file_id(stx)) {
      return Status(win32::kFileExists);
    }
    // "Yes to all", read-only copies included; but only a file is ever replaced.
    if (!detail::is_regular(existing)) return Status(win32::kAccessDenied);
    // The old file is removed first and the new one made with O_EXCL, so an entry appearing in
    // between gives 80 instead of being written through; ENOENT means it is already gone.
    if (::unlinkat(dst_dir, dst_name.c_str(), 0) != 0 && errno != ENOENT) {
      return from_errno(errno);
    }
  }
  int dst_fd = ::openat(dst_dir, dst_name.c_str(), flags, kNewFileMode);
  if (dst_fd < 0) {
    switch (errno) {
      case EEXIST:
        return Status(win32::kFileExists);
      case ENOENT:
        // ENOENT from the create means the destination folder is gone: 3.
        return Status(win32::kPathNotFound);
      default:
        return from_errno(errno);
    }
  }
  // Both descriptors return to blocking mode now that both are known to be regular files.
  Fd dst(dst_fd);
  ::fcntl(dst_fd, F_SETFL, ::fcntl(dst_fd, F_GETFL) & ~O_NONBLOCK);
  ::fcntl(src_fd, F_SETFL, ::fcntl(src_fd, F_GETFL) & ~O_NONBLOCK);

  Status status;
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t moved;
    if (kernel_copy) {
      // With null offsets both file positions advance, so after a switch to the buffer loop the
      // reading resumes where the kernel copy stopped. One call moves at most 1 GiB.
      moved = ::copy_file_range(src_fd, nullptr, dst_fd, nullptr, size_t{1} << 30, 0);
      if (moved < 0 &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy = false;  // not between these file systems: copy through memory
        continue;
      }
    } else {
      // The 64 KiB buffer is allocated only once the fallback is needed.
      if (buffer.empty()) buffer.resize(size_t{1} << 16);
      moved = ::read(src_fd, buffer.data(), buffer.size());
      // Writes until the whole chunk is out. A write of 0 bytes becomes ENOSPC, so it ends the
      // copy instead of looping.
      for (ssize_t put = 0; moved > 0 && put < moved;) {
        ssize_t n = ::write(dst_fd, buffer.data() + put, static_cast<size_t>(moved - put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          moved = -1;
          if (n == 0) errno = ENOSPC;
          break;
        }
        put += n;
      }
    }
    // An interrupted call is repeated. In the fallback this can only be the read, as interrupted
    // writes are retried inside.
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) {
      // EFBIG, past the file system's size limit, answers as a full disk, as in PosixFile.
      status = errno == EFBIG ? Status(win32::kDiskFull) : from_errno(errno);
      break;
    }
    if (moved == 0) break;
  }
  if (status.ok()) {
    // As CopyFile: the attributes and the last-write time go with the data.
    uint32_t bits = 0;
    if (detail::read_stored_fd(src_fd, &bits) == detail::Stored::kPresent) {
      // kStoredAttrs fit in the low byte of the little-endian u32, so the other three bytes are 0.
      const unsigned char value[4] = {static_cast<unsigned char>(bits), 0, 0, 0};
      ::fsetxattr(dst_fd, kAttribXattr, value, sizeof value, 0);  // best effort, as FAT
    }
    // The access and modification times come from the source's statx, in the order futimens takes
    // them; its result is not checked.
    const struct timespec times[2] = {{stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec},
                                      {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec}};
    ::futimens(dst_fd, times);
    // The permission bits go last, so a read-only source gives a read-only copy. This is the only
    // step after the data that can fail the copy.
    if (::fchmod(dst_fd, stx.stx_mode & 0777) != 0) status = from_errno(errno);
  }
  if (!status.ok()) ::unlinkat(dst_dir, dst_name.c_str(), 0);  // no half copy stays behind
  return status;
}

Status PosixRoot::copy_folder(int src_fd, int dst_parent, const std::string& dst_name,
                              const std::string& dst_path, CopyState* state, int depth) const {
  // Takes over src_fd; the DirStream closes it on every return.
  DirStream source{Fd(src_fd)};
  if (!source.valid()) return from_errno(errno);
  // EEXIST is not an error: an existing folder is merged into.
  if (::mkdirat(dst_parent, dst_name.c_str(), kNewFolderMode) != 0 && errno != EEXIST) {
    return errno == ENOENT ? Status(win32::kPathNotFound) : from_errno(errno);
  }
  Fd dst;
  Status status = open_folder(dst_parent, dst_name, &dst);
  if (!status.ok()) {
    // A file (or link) holds the name a folder of the copy needs.
    return status.code() == win32::kPathNotFound ? status : Status(win32::kAlreadyExists);
  }
  const int dst_fd = dst.get();
  struct statx stx;
  struct statx src_stx;
  if (detail::statx_fd(dst_fd, &stx) != 0 || detail::statx_fd(source.fd(), &src_stx) != 0) {
    return from_errno(errno);
  }
  // A folder copied onto itself would rewrite every file it holds while listing it.
  if (detail::file_id(stx) == detail::file_id(src_stx)) return Status(win32::kFileExists);
  // Every destination folder is recorded, so a copy into its own source never descends into what
  // it just made. Copying "a" to "a/b" records the id of b, and the walk of "a" then skips b.
  state->made.push_back(detail::file_id(stx));

  while (const char* name = source.next()) {
    if (detail::statx_at(source.fd(), name, &stx) != 0) continue;  // gone meanwhile
    const bool folder = detail::is_folder(stx);
    if (!folder && !detail::is_regular(stx)) continue;  // symlinks and special files stay
    const std::string child_path = join(dst_path, name);
    // Each child's length is checked before it is copied, with dst_path as the base; the copy
    // stops with 206 at the first name that is too long.
    if (full_path_length(child_path) > kMaxFullPath) return Status(win32::kFilenameExcedRange);
    if (!folder) {
      status = copy_file(source.fd(), name, dst_fd, name, state->mode);
      if (!status.ok()) return status;
      continue;
    }
    const FileId id = detail::file_id(stx);
    bool made_here = false;
    // A linear search of the recorded folders by device and inode.
    for (const FileId& made : state->made) made_here = made_here || made == id;
    // A folder deeper than kMaxDepth is left out quietly, not reported.
    if (made_here || depth >= kMaxDepth) continue;  // never copy a copy into itself
    int child = ::openat(source.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;  // gone meanwhile
    status = copy_folder(child, dst_fd, name, child_path, state, depth + 1);
    if (!status.ok()) return status;
  }
  // errno is what the last next() left: 0 when the folder was read to its end, else the readdir
  // error.
  return errno != 0 ? from_errno(errno) : Status();
}

Status PosixRoot::copy(std::string_view from, std::string_view to, CopyMode mode) {
  SplitPath src_split;
  ParentDir src_dir;
  Status status = resolve(from, &src_split, &src_dir);
  if (!status.ok()) return status;
  SplitPath dst_split;
  ParentDir dst_dir;
  status = resolve(to, &dst_split, &dst_dir);
  if (!status.ok()) return status;
  // The destination cannot be a '.' name; the source is judged by its type below.
  if (dst_split.name == ".") return Status(win32::kAccessDenied);
  struct statx stx;
  if (detail::statx_at(src_dir.fd(), src_split.name.c_str(), &stx) != 0) {
    return from_errno(errno);
  }
  if (detail::is_regular(stx)) {
    return copy_file(src_dir.fd(), src_split.name, dst_dir.fd(), dst_split.name, mode);
  }
  // Symlinks and special files named directly are refused with 5; inside a folder they are
  // skipped.
  if (!detail::is_folder(stx)) return Status(win32::kAccessDenied);
  Fd folder_fd;
  status = open_folder(src_dir.fd(), src_split.name, &folder_fd);
  if (!status.ok()) return status;
  CopyState state{mode, {}};
  // The destination path is passed as given and is the base of each child's length check;
  // release() hands the source descriptor to copy_folder.
  return copy_folder(folder_fd.release(), dst_dir.fd(), dst_split.name, std::string(to), &state, 0);
}

}  // namespace

bool openat2_supported() {
  // Probes with the current directory; any failure of the call counts as no support.
  int fd = detail::openat2_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Status from_client_path(std::u16string_view client, bool slash_is_separator, std::string* out) {
  std::u16string converted(client);
  // Each unit is checked in turn: a NUL, or a '/' that is not a separator, gives 123. Each '\'
  // becomes '/', so "\dir\a.txt" becomes "/dir/a.txt".
  for (char16_t& c : converted) {
    if (c == u'\0') return Status(win32::kInvalidName);
    if (c == u'/' && !slash_is_separator) return Status(win32::kInvalidName);
    if (c == u'\\') c = u'/';
  }
  // A conversion that fails on malformed UTF-16 also answers 123.
  if (!utf16_to_utf8(converted, out)) return Status(win32::kInvalidName);
  return Status();
}

Status open_root(const std::string& path, std::unique_ptr<Root>* root) {
  root->reset();
  // Only an absolute path is accepted, and its own UTF-16 length must fit within kMaxFullPath
  // before anything is opened.
  if (path.empty() || path[0] != '/') return Status(win32::kInvalidParameter);
  if (utf16_length(path) > kMaxFullPath) return Status(win32::kFilenameExcedRange);
  // An O_PATH descriptor held for the Root's life anchors every resolution, so the folder served
  // stays the one opened here even if its path is later moved.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A missing path, or one that is not a folder, gives 3.
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR ? Status(win32::kPathNotFound) : from_errno(errno);
  *root = std::make_unique<PosixRoot>(Fd(fd), path);
  return Status();
}

}  // namespace tarnwell::platform::files
