// The program directory and the paths derived from it follow the environment.
#include "platform/home.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace tarnwell {
namespace {

TEST(Home, PathsFollowTheEnvironment) {
  test::TempHome home;
  EXPECT_EQ(platform::program_directory(), home.path());
  EXPECT_EQ(platform::web_root(), home.path() / "html");
  EXPECT_EQ(platform::logs_directory(), home.path() / "html" / "logs");
  EXPECT_EQ(platform::store_path(), home.store());
  EXPECT_EQ(platform::control_socket_path(), home.control_socket());
}

TEST(Home, DefaultsUnderTheProgramDirectory) {
  test::TempHome home;
  // With both overrides unset, the store and the control socket fall back to fixed names under the
  // program directory, which still comes from the home TempHome provides.
  unsetenv("ROSTERY_DB");
  unsetenv("TARNWELL_CONTROL_SOCKET");
  EXPECT_EQ(platform::store_path(), home.path() / "rostery.db");
  EXPECT_EQ(platform::control_socket_path(), home.path() / "run" / "tarnwellsvc");
  // Once TARNWELL_HOME is gone too, the program directory falls back elsewhere, so only that it is
  // non-empty and differs is checked.
  unsetenv("TARNWELL_HOME");
  EXPECT_FALSE(platform::program_directory().empty());
  EXPECT_NE(platform::program_directory(), home.path());
}

}  // namespace
}  // namespace tarnwell
