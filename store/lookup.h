// Lookups shared by the store's calls: entries by name or id, and the limits on new ids.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <limits>

namespace tarnwell::store {

// Ids are handed out as 32-bit ints; a datastore's id + 30000 must still fit (its filter owner).
inline constexpr int64_t kMaxId = std::numeric_limits<int32_t>::max();
inline constexpr int64_t kMaxDatastoreId = kMaxId - 30000;

// The id of the user or group of that name (ignoring ASCII case): a store result, with
// ROSTERY_ERR_NOT_FOUND when there is none.
[[nodiscard]] int find_user(sqlite3* db, const char* name, int64_t* id);
[[nodiscard]] int find_group(sqlite3* db, const char* name, int64_t* id);

// 0 when the datastore exists, ROSTERY_ERR_NOT_FOUND when not, else a store error.
[[nodiscard]] int datastore_exists(sqlite3* db, int64_t id);

// The id of the row just inserted, or ROSTERY_ERR_STORE when it is beyond limit (the caller
// returns that, rolling the insert back).
[[nodiscard]] int new_id(sqlite3* db, int64_t limit, int32_t* id);

// Whether level is one of the access levels the store keeps (0 full .. 3 none).
[[nodiscard]] inline bool valid_level(int level) { return level >= 0 && level <= 3; }

}  // namespace tarnwell::store
