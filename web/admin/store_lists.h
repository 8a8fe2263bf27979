// The store's list calls (size first, then the buffer) as vectors of ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::admin {

// Ids of the users of a group ("" for every user); nullopt when the store fails.
[[nodiscard]] std::optional<std::vector<int32_t>> store_users(const std::string& group);
// Ids of every group.
[[nodiscard]] std::optional<std::vector<int32_t>> store_groups();
// Ids of the groups linked to a datastore (by its store id).
[[nodiscard]] std::optional<std::vector<int32_t>> store_datastore_groups(int32_t datastore_id);

// Names by id; nullopt when the store fails.
[[nodiscard]] std::optional<std::string> store_user_name(int32_t id);
[[nodiscard]] std::optional<std::string> store_group_name(int32_t id);

}  // namespace tarnwell::admin
