// The log library before its first line: no file is open and the initial name does not exist.
#include "eventlog/scrivlet.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.h"

namespace tarnwell {
namespace {

TEST(ScrivletFresh, OperationsBeforeTheFirstLineReportNoFile) {
  test::TempHome home;
  unsigned bytes = 99;
  char buffer[16];
  EXPECT_EQ(readlogbuffer(0, sizeof buffer, buffer, &bytes), 6);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(clearlog(), 6);
  // The initial name lies in the program folder and is never created.
  EXPECT_EQ(exportlog((home.path() / "copy.log").c_str()), 2);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "copy.log"));
}

}  // namespace
}  // namespace tarnwell
