// FILETIME conversion and Win32 wildcard matching.
#include "platform/files/file_info.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwell::platform::files {
namespace {

// Checks the Unix-to-FILETIME conversion, including its clamping at both ends, and the Win32-style
// wildcard matcher, which is driven from a table of pattern, name and expected result.
TEST(FileTime, ConvertsUnixTimes) {
  // 116444736000000000 is the count of 100 ns ticks from 1601-01-01 to the Unix epoch, so Unix
  // time zero maps to exactly that value.
  EXPECT_EQ(to_filetime(0, 0), 116444736000000000ULL);
  // One second is 10,000,000 ticks, and 999,999,999 ns becomes 9,999,999 ticks because the
  // remainder is truncated, giving 19,999,999 in all.
  EXPECT_EQ(to_filetime(1, 999'999'999), 116444736000000000ULL + 19'999'999);
  // 2001-09-09 01:46:40 UTC.
  EXPECT_EQ(to_filetime(1'000'000'000, 100), 126444736000000001ULL);
  EXPECT_EQ(to_filetime(-11644473600, 0), 0u);       // 1601-01-01 itself
  EXPECT_EQ(to_filetime(-11644473601, 0), 0u);       // before 1601: clamped
  EXPECT_EQ(to_filetime(INT64_MAX, 0), UINT64_MAX);  // beyond the range: clamped
}

// A single row of the wildcard table, where match is the result wildcard_match must return.
struct WildcardCase {
  const char* pattern;
  const char* name;
  bool match;
};

TEST(FileWildcard, FollowsWin32Rules) {
  // The rows expect case to be ignored, '?' never to match a dot, a trailing "." to match only
  // names without one, and ".*" to allow no extension.
  const WildcardCase table[] = {
      {"*", "anything", true},
      {"*", ".", true},
      {"*.*", "noextension", true},
      {"*.*", "..", true},
      {"*.*", "a.b.c", true},
      {"*.txt", "Report.TXT", true},
      {"*.txt", "report.txt.bak", false},
      {"*.txt", "a.b.txt", true},
      {"*.txt", "txt", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"??", "a", true},  // '?' may match nothing at the end
      {"a?b", "a.b", false},
      {"a?b", "axb", true},
      {"*.", "readme", true},
      {"*.", "read.me", false},
      {"a.*", "a", true},
      {"a.*", "a.doc", true},
      {"a.*", "ab", false},
      {"file?.log", "FILE1.LOG", true},
      {"file?.log", "file.log", true},
      {"file?.log", "file12.log", false},
      {"*abc*", "xxABCxx", true},
      {"*abc*", "xxabxcx", false},
      {"\xC3\x84*", "\xC3\xA4rger", true},  // case folding beyond ASCII
      {"exact", "exact", true},
      {"exact", "exact2", false},
      {"*", "bad\xFF", false},  // malformed names never match
  };
  // The streamed text names the failing row, because the table has no row numbers.
  for (const auto& c : table) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace tarnwell::platform::files
