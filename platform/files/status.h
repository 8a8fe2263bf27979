// Status values of the file layer: Win32 error codes (0 = success), and the one place where
// errno becomes such a code.
#pragma once

#include <cstdint>

namespace tarnwell::platform::files {

// The Win32 codes this layer produces.
namespace win32 {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidFunction = 1;  // a Read or Write on a folder handle
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;  // a parent folder is missing
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;  // also: outside the root, read-only file
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kOutOfMemory = 14;
inline constexpr uint32_t kWriteProtect = 19;  // read-only file system
inline constexpr uint32_t kGenFailure = 31;    // anything no table lists
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kHandleEof = 38;  // a read that starts at or past the end
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kNegativeSeek = 131;  // an offset or size of 2^63 or more
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExcedRange = 206;  // the full path is longer than 259
inline constexpr uint32_t kDirectory = 267;           // a folder operation on a file
inline constexpr uint32_t kTooManyLinks = 1142;
}  // namespace win32

// The result of a file-layer operation. Cheap to copy; success is code 0.
class [[nodiscard]] Status {
 public:
  constexpr Status() = default;
  constexpr explicit Status(uint32_t code) : code_(code) {}

  constexpr bool ok() const { return code_ == win32::kSuccess; }
  constexpr uint32_t code() const { return code_; }
  // Deliberately ignores the status (where the caller has no use for the result).
  constexpr void ignore() const {}

  friend constexpr bool operator==(Status a, Status b) = default;

 private:
  uint32_t code_ = win32::kSuccess;
};

// The default table: ENOENT 2, EACCES/EPERM/ELOOP/EXDEV 5, EEXIST 80, ENOTEMPTY 145, EBADF 6,
// ENAMETOOLONG 206, ENOSPC/EDQUOT 112, EINVAL 87, ENOTDIR 3, EISDIR 5, EROFS 19,
// EMFILE/ENFILE 4; anything else 31. Call sites override it where a case has its own code
// (a missing parent folder is 3, CreateDirectory on an existing name 183, ...).
Status from_errno(int err);

// The table that the native rename and set-attributes calls answer with: the errno taken to
// the NT status the same failure has, then to that status's Win32 code; 31 for anything else.
Status from_errno_native(int err);

}  // namespace tarnwell::platform::files
