// Where the installed system lives: the program directory and the paths derived from it.
#pragma once

#include <filesystem>

namespace tarnwell::platform {

// The directory of the running executable, or TARNWELL_HOME when set (tests and packaging).
std::filesystem::path program_directory();

// <home>/html: the web root.
std::filesystem::path web_root();

// <home>/html/logs: the daily log files.
std::filesystem::path logs_directory();

// ROSTERY_DB when set, else <home>/rostery.db.
std::filesystem::path store_path();

// TARNWELL_CONTROL_SOCKET when set, else <home>/run/tarnwellsvc.
std::filesystem::path control_socket_path();

}  // namespace tarnwell::platform
