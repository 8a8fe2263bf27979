// tarnwell-admin's use of the store: lists by the two-call protocol, lookups by name, messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::admin {

// Runs a list call (buffer, size, bytes) by the two-call protocol, growing the buffer when entries
// were added in between. A store result, ids filled on 0.
int list_ids(const std::function<int(void*, unsigned, unsigned*)>& call, std::vector<int32_t>* ids);

// Ids by name, ignoring ASCII case as the store does. 0, ROSTERY_ERR_NOT_FOUND or a store error.
int find_user_id(const std::string& name, int32_t* id);
int find_group_id(const std::string& name, int32_t* id);
// The datastore whose name is exactly name.
int find_datastore_id(const std::string& name, int32_t* id);

// The user's name as stored, "" when it cannot be read.
std::string user_name(int32_t id);
std::string group_name(int32_t id);

// A store result in words ("already exists", "not found", ...).
std::string describe(int result);

// Reads one line (the password) from stdin without its line end; nullopt at end of input.
std::optional<std::string> read_stdin_line();

}  // namespace tarnwell::admin
