// The folder, volume and inbox commands of tarn: ls, mkdir, rmdir, rm, df, send, link.
#pragma once

#include <string>
#include <vector>

#include "client/client.h"

namespace tarnwell::client {

// Usage lines of these commands, for tarn's help text.
extern const char kDirCommandsUsage[];

bool is_dir_command(const std::string& command);
// Runs one command on a connected (and, when asked for, logged-in) client: the exit status of
// tarn (0, 1 on failure, 2 on bad arguments).
int run_dir_command(Client& connection, const std::string& command, const std::vector<std::string>& args);

// "1.5K", "12M", "3.4G": a size in bytes with 1024-based units, as df -h shows it.
std::string human_size(uint64_t bytes);

}  // namespace tarnwell::client
