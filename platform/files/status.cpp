// errno to Win32 codes, in one table for ordinary calls and one for the native calls.
#include "platform/files/status.h"

#include <cerrno>

namespace tarnwell::platform::files {

// Any errno without a case here gives 31, so a newly handled errno needs its own case to get a
// specific code; 0 gives success, not a failure.
Status from_errno(int err) {
  switch (err) {
    case 0:
      return Status();
    case ENOENT:
      return Status(win32::kFileNotFound);
    case EACCES:
    case EPERM:
    // ELOOP and EXDEV are what openat2_beneath reports for a path that would leave the root or
    // pass a magic link it refuses, so both read as access denied.
    case ELOOP:
    case EXDEV:
    case EISDIR:
      return Status(win32::kAccessDenied);
    case EEXIST:
      return Status(win32::kFileExists);
    case ENOTEMPTY:
      return Status(win32::kDirNotEmpty);
    case EBADF:
      return Status(win32::kInvalidHandle);
    case ENAMETOOLONG:
      return Status(win32::kFilenameExcedRange);
    case ENOSPC:
    case EDQUOT:
      return Status(win32::kDiskFull);
    case EINVAL:
      return Status(win32::kInvalidParameter);
    case ENOTDIR:
      return Status(win32::kPathNotFound);
    case EROFS:
      return Status(win32::kWriteProtect);
    case EMFILE:
    case ENFILE:
      return Status(win32::kTooManyOpenFiles);
    default:
      return Status(win32::kGenFailure);
  }
}

// This table differs from from_errno: ENOTDIR gives 123 instead of 3, EISDIR gives 267 instead of
// 5, and EXDEV, ENOSPC and EINVAL have no case here, so they fall through to 31.
Status from_errno_native(int err) {
  switch (err) {
    case 0:
      return Status();
    case EACCES:
    case EPERM:
    case ELOOP:  // STATUS_ACCESS_DENIED
      return Status(win32::kAccessDenied);
    case ENOENT:
      return Status(win32::kFileNotFound);  // OBJECT_NAME_NOT_FOUND
    case EEXIST:
      return Status(win32::kFileExists);  // OBJECT_NAME_COLLISION
    case EBUSY:
      return Status(win32::kSharingViolation);  // SHARING_VIOLATION
    case ENOMEM:
      return Status(win32::kOutOfMemory);  // INSUFFICIENT_RESOURCES
    case EISDIR:
      return Status(win32::kDirectory);  // FILE_IS_A_DIRECTORY
    case ENOTDIR:
      return Status(win32::kInvalidName);  // NOT_A_DIRECTORY
    case ENAMETOOLONG:
      return Status(win32::kFilenameExcedRange);  // NAME_TOO_LONG
    case EMLINK:
      return Status(win32::kTooManyLinks);  // TOO_MANY_LINKS
    default:
      return Status(win32::kGenFailure);
  }
}

}  // namespace tarnwell::platform::files
