// The program directory and the paths derived from it.
#include "platform/home.h"

#include <cstdlib>
#include <system_error>

namespace tarnwell::platform {
namespace {

// A variable that is set but empty counts as unset, so TARNWELL_HOME= falls back to the
// executable's folder rather than to an empty path.
const char* nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace

std::filesystem::path program_directory() {
  if (const char* home = nonempty_env("TARNWELL_HOME")) return home;
  std::error_code ec;
  // If /proc/self/exe cannot be read, the current directory takes its place; if that fails too,
  // current_path returns an empty path, and the derived paths become relative.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path web_root() { return program_directory() / "html"; }

std::filesystem::path logs_directory() { return web_root() / "logs"; }

std::filesystem::path store_path() {
  if (const char* db = nonempty_env("ROSTERY_DB")) return db;
  return program_directory() / "rostery.db";
}

std::filesystem::path control_socket_path() {
  if (const char* socket = nonempty_env("TARNWELL_CONTROL_SOCKET")) return socket;
  return program_directory() / "run" / "tarnwellsvc";
}

}  // namespace tarnwell::platform
