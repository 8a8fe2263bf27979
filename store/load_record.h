// Loading a record that the store keeps whole, as a blob, by its id.
#pragma once

#include <sqlite3.h>

#include <cstring>

#include "store/connection.h"
#include "store/rostery.h"
#include "store/sqlite.h"

namespace tarnwell::store {

// Runs select (one parameter: the id in record's id field, one column: the blob) and copies the
// blob over *record. The record is left untouched unless the whole load succeeds.
template <typename Record>
int load_record(const char* select, Record* record) {
  if (record == nullptr) return ROSTERY_ERR_INVALID;
  Record loaded;
  int result = with_store(Access::kRead, [&](sqlite3* db) {
    Statement statement(db, select);
    statement.bind(1, record->id);
    int step = statement.step();
    if (step != SQLITE_ROW) return step == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(step);
    auto blob = statement.column_blob(0);
    if (blob.size() != sizeof loaded) return ROSTERY_ERR_STORE;
    std::memcpy(&loaded, blob.data(), sizeof loaded);
    return 0;
  });
  if (result == 0) *record = loaded;
  return result;
}

}  // namespace tarnwell::store
