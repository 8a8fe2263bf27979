// The two-call protocol by which the store hands out lists of ids.
#pragma once

#include <cstdint>
#include <vector>

#include "store/rostery.h"
#include "store/sqlite.h"

namespace tarnwell::store {

// Puts ids into the caller's buffer when size allows, setting *bytes to the bytes filled;
// otherwise ROSTERY_MORE_DATA with *bytes the bytes needed (the buffer untouched). No ids: 0 and
// *bytes 0, whatever the buffer.
[[nodiscard]] int deliver_ids(const std::vector<int32_t>& ids, void* buffer, unsigned size, unsigned* bytes);

// Appends the first column of every row of a prepared, bound statement. Returns a SQLite code.
[[nodiscard]] int collect_ids(Statement& statement, std::vector<int32_t>* ids);

// Runs a list call: checks bytes, collects the ids with query(&ids) (a store result), and
// delivers them; on failure *bytes is 0.
template <typename Query>
[[nodiscard]] int answer_list(void* buffer, unsigned size, unsigned* bytes, Query query) {
  if (bytes == nullptr) return ROSTERY_ERR_INVALID;
  std::vector<int32_t> ids;
  if (int result = query(&ids); result != 0) {
    *bytes = 0;
    return result;
  }
  return deliver_ids(ids, buffer, size, bytes);
}

}  // namespace tarnwell::store
