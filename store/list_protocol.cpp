// The two-call protocol by which the store hands out lists of ids.
#include "store/list_protocol.h"

#include <cstring>
#include <limits>

#include "store/rostery.h"

namespace tarnwell::store {

int deliver_ids(const std::vector<int32_t>& ids, void* buffer, unsigned size, unsigned* bytes) {
  // Guards the byte count against wrapping: with a 32-bit unsigned, more than 1073741823 ids would
  // not fit.
  if (ids.size() > std::numeric_limits<unsigned>::max() / sizeof(int32_t)) {
    *bytes = 0;
    return ROSTERY_ERR_STORE;
  }
  unsigned needed = static_cast<unsigned>(ids.size() * sizeof(int32_t));
  if (needed == 0) {
    *bytes = 0;
    return 0;
  }
  // A null buffer is a size query: the first call learns needed, and the second passes a buffer
  // that large.
  if (buffer == nullptr || size < needed) {
    *bytes = needed;
    return ROSTERY_MORE_DATA;
  }
  std::memcpy(buffer, ids.data(), needed);
  *bytes = needed;
  return 0;
}

int collect_ids(Statement& statement, std::vector<int32_t>* ids) {
  int result;
  while ((result = statement.step()) == SQLITE_ROW) {
    ids->push_back(static_cast<int32_t>(statement.column_int(0)));
  }
  // SQLITE_DONE means every row was read; any other code passes through.
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

}  // namespace tarnwell::store
