// The temporary home of a fuzz process.
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <system_error>

namespace tarnwell::fuzz {
namespace {

struct Home {
  Home() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwell-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    std::filesystem::create_directories(path / "html" / "logs");
    std::filesystem::create_directories(path / "run");
    setenv("TARNWELL_HOME", path.c_str(), 1);
    setenv("ROSTERY_DB", (path / "rostery.db").c_str(), 1);
    setenv("TARNWELL_CONTROL_SOCKET", (path / "run" / "control.sock").c_str(), 1);
  }
  ~Home() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& fuzz_home() {
  static Home home;
  return home.path;
}

}  // namespace tarnwell::fuzz
