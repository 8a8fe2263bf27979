// errno to Win32 codes: the default table and the native-call table.
#include "platform/files/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwell::platform::files {
namespace {

// Table test for the two errno-to-Win32 mappings: from_errno for ordinary calls and
// from_errno_native for the native-call table. Each row gives both expected codes, which shows
// where the tables differ, such as EXDEV (5 against 31) and EISDIR (5 against 267). The last two
// checks show that a default Status is ok and one built from a Win32 code is not.
struct Mapping {
  int err;
  uint32_t ordinary;
  uint32_t native;
};

TEST(FileStatus, MapsErrnoByTable) {
  const Mapping table[] = {
      {0, 0, 0},          {ENOENT, 2, 2},
      {EACCES, 5, 5},     {EPERM, 5, 5},
      {ELOOP, 5, 5},      {EXDEV, 5, 31},
      {EEXIST, 80, 80},   {ENOTEMPTY, 145, 31},
      {EBADF, 6, 31},     {ENAMETOOLONG, 206, 206},
      {ENOSPC, 112, 31},  {EDQUOT, 112, 31},
      {EINVAL, 87, 31},   {ENOTDIR, 3, 123},
      {EISDIR, 5, 267},   {EROFS, 19, 31},
      {EMFILE, 4, 31},    {ENFILE, 4, 31},
      {EBUSY, 31, 32},    {ENOMEM, 31, 14},
      {EMLINK, 31, 1142}, {EIO, 31, 31},
  };
  for (const auto& m : table) {
    EXPECT_EQ(from_errno(m.err).code(), m.ordinary) << "errno " << m.err;
    EXPECT_EQ(from_errno_native(m.err).code(), m.native) << "errno " << m.err;
  }
  EXPECT_TRUE(Status().ok());
  EXPECT_FALSE(Status(win32::kAccessDenied).ok());
}

}  // namespace
}  // namespace tarnwell::platform::files
