// The file commands of tarn: get, put, cat, stat, mv, truncate, encrypt, decrypt, encstate.
#pragma once

#include <string>
#include <vector>

#include "client/client.h"

namespace tarnwell::client {

// Usage lines of the file commands, for tarn's help text.
extern const char kFileCommandsUsage[];

bool is_file_command(const std::string& command);
// Runs one file command on a connected (and, when asked for, logged-in) client: the exit
// status of tarn (0, 1 on failure, 2 on bad arguments).
int run_file_command(Client& connection, const std::string& command, const std::vector<std::string>& args);

}  // namespace tarnwell::client
