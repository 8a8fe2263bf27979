// The mapping of protocol statuses, attributes, times and paths to what POSIX programs expect.
#include "client/mount/posix_mapping.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwell::mount {
namespace {

TEST(PosixMappingTest, StatusesBecomeTheErrnoProgramsExpect) {
  const struct {
    int32_t status;
    int error;
  } cases[] = {{0, 0},          {2, ENOENT},        {3, ENOENT},  {5, EACCES},      {80, EEXIST},
               {183, EEXIST},   {145, ENOTEMPTY},   {87, EINVAL}, {112, ENOSPC},    {206, ENAMETOOLONG},
               {267, ENOTDIR},  {19, EROFS},        {1, EISDIR},  {-100, EIO},      {31, EIO},
               {123, EINVAL},   {99999, EIO},       {-8, EACCES}, {-101, EOPNOTSUPP}};
  for (const auto& c : cases) EXPECT_EQ(errno_for_status(c.status), c.error) << "status " << c.status;
}

TEST(PosixMappingTest, FiletimeBecomesUnixTime) {
  // 2001-09-09 01:46:40 UTC (Unix 1000000000) and 123.4567 µs past it.
  const timespec t = timespec_from_filetime(116444736000000000ULL + 10'000'000ULL * 1'000'000'000ULL + 1234567);
  EXPECT_EQ(t.tv_sec, 1'000'000'000);
  EXPECT_EQ(t.tv_nsec, 123456700);
  // Zero (a time the server does not know) and anything before 1970 are the epoch, never negative.
  EXPECT_EQ(timespec_from_filetime(0).tv_sec, 0);
  EXPECT_EQ(timespec_from_filetime(116444736000000000ULL - 1).tv_sec, 0);
}

TEST(PosixMappingTest, ReadOnlyAttributeIsTheOwnerWriteBit) {
  EXPECT_EQ(mode_from_attributes(0x20), S_IFREG | 0644);
  EXPECT_EQ(mode_from_attributes(0x21), S_IFREG | 0444);
  EXPECT_EQ(mode_from_attributes(0x10), S_IFDIR | 0755);
  EXPECT_EQ(mode_from_attributes(0x11), S_IFDIR | 0755);  // every folder of a read-only mount
  // chmod keeps hidden, system and archive, and never asks for 0 ("unchanged").
  EXPECT_EQ(attributes_for_mode(0x20, 0444), 0x21u);
  EXPECT_EQ(attributes_for_mode(0x21 | 0x2, 0644), 0x22u);
  EXPECT_EQ(attributes_for_mode(0x1, 0600), 0x80u);
  EXPECT_EQ(attributes_for_mode(0x80, 0400), 0x1u);
}

TEST(PosixMappingTest, PathsUseBackslashesFromTheMountRoot) {
  EXPECT_EQ(client_path("/"), u"\\");
  EXPECT_EQ(client_path("/a/b.txt"), u"\\a\\b.txt");
  EXPECT_EQ(client_path("/caf\xc3\xa9"), u"\\caf\u00e9");
  // A backslash inside a name would be a separator on the server; bad UTF-8 another name.
  EXPECT_FALSE(client_path("/a\\b"));
  EXPECT_FALSE(client_path("/bad\xff"));

  auto split = split_client_path("/dir/sub/name");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->folder, u"\\dir\\sub\\");
  EXPECT_EQ(split->name, u"name");
  split = split_client_path("/top");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->folder, u"\\");
  EXPECT_EQ(split->name, u"top");
  EXPECT_FALSE(split_client_path("/"));
}

}  // namespace
}  // namespace tarnwell::mount
