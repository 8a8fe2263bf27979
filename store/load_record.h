// Loading a record that the store keeps whole, as a blob.
#pragma once

#include <sqlite3.h>

#include <cstring>

#include "store/connection.h"
#include "store/rostery.h"
#include "store/sqlite.h"

namespace tarnwell::store {

// Runs select (one column: the blob; one parameter, *id, unless id is null) and copies the blob
// over *record. The record is left untouched unless the whole load succeeds.
template <typename Record>
int load_blob(const char* select, const int32_t* id, Record* record) {
  if (record == nullptr) return ROSTERY_ERR_INVALID;
  Record loaded;
  int result = with_store(Access::kRead, [&](sqlite3* db) {
    Statement statement(db, select);
    if (id != nullptr) statement.bind(1, *id);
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

// The same, by the id in the record's own id field.
template <typename Record>
int load_record(const char* select, Record* record) {
  if (record == nullptr) return ROSTERY_ERR_INVALID;
  return load_blob(select, &record->id, record);
}

}  // namespace tarnwell::store
