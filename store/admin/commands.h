// The subcommands of tarnwell-admin and what they share: exit codes and messages.
#pragma once

#include <string>
#include <vector>

namespace tarnwell::admin {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// "tarnwell-admin: <message>" on stderr; returns kExitFailed.
int fail(const std::string& message);
// The same, with a hint to --help; returns kExitUsage.
int usage_error(const std::string& message);

// Each takes the words after its own name.
int command_init(const std::vector<std::string>& args);
int command_config(const std::vector<std::string>& args);
int command_user(const std::vector<std::string>& args);
int command_group(const std::vector<std::string>& args);
int command_datastore(const std::vector<std::string>& args);

}  // namespace tarnwell::admin
