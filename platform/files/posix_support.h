// Private to the Linux file layer: descriptors, confined resolution, path splitting and the
// reading and writing of Win32 attributes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files/file_info.h"
#include "platform/files/status.h"

namespace tarnwell::platform::files::detail {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// A path taken apart: the folder to resolve beneath the root and the final component.
struct SplitPath {
  std::string parent;      // "" = the root itself
  std::string name;        // "." when the path names a folder it cannot name by a last
                           // component (the root, or a path ending in "..")
  std::string normalized;  // components joined by "/", no leading or trailing separator
};

// Splits a layer path; a NUL in it gives 123.
Status split_path(std::string_view path, SplitPath* out);

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, retried on EAGAIN; -1 and errno on
// failure.
int openat2_beneath(int dirfd, const char* path, uint64_t flags, uint64_t mode);

// A folder resolved beneath the root: either the root descriptor itself (borrowed) or an O_PATH
// descriptor opened beneath it.
class ParentDir {
 public:
  int fd() const { return owned_.valid() ? owned_.get() : borrowed_; }
  // Missing or non-folder components give 3, leaving the root 5.
  Status open(int root_fd, const std::string& parent);

 private:
  Fd owned_;
  int borrowed_ = -1;
};

// statx of a name in a folder, never following it; -1 and errno on failure.
int statx_at(int dirfd, const char* name, struct statx* stx);
// statx of an open descriptor.
int statx_fd(int fd, struct statx* stx);

inline bool is_regular(const struct statx& stx) { return S_ISREG(stx.stx_mode); }
inline bool is_folder(const struct statx& stx) { return S_ISDIR(stx.stx_mode); }
inline bool owner_cannot_write(const struct statx& stx) { return (stx.stx_mode & S_IWUSR) == 0; }
FileId file_id(const struct statx& stx);

// Where the stored attribute bits come from.
enum class Stored { kPresent, kAbsent, kUnsupported };

// Reads the stored bits of an open descriptor, or of a name in a folder (not followed).
Stored read_stored_fd(int fd, uint32_t* bits);
Stored read_stored_at(int dirfd, const char* name, uint32_t* bits);

// Times, size, identity and Win32 attributes, from statx and the stored bits.
void fill_info(const struct statx& stx, Stored stored, uint32_t bits, std::string name,
               FileInfo* info);

// Sets Win32 attributes on an open regular file or folder (0 = unchanged).
Status set_attributes_fd(int fd, uint32_t attributes);

}  // namespace tarnwell::platform::files::detail
