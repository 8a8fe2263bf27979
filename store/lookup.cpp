// Lookups shared by the store's calls.
#include "store/lookup.h"

#include "store/rostery.h"
#include "store/sqlite.h"

namespace tarnwell::store {
namespace {

// Runs the name query once and takes column 0 of its first row as the id; the users and
// user_groups name columns are declared COLLATE NOCASE, so "Alice" finds "alice".
int find_by_name(sqlite3* db, const char* sql, const char* name, int64_t* id) {
  Statement statement(db, sql);
  statement.bind_text(1, name);
  int result = statement.step();
  if (result == SQLITE_ROW) {
    *id = statement.column_int(0);
    return 0;
  }
  // SQLITE_DONE on the first step means no row matched, reported as ROSTERY_ERR_NOT_FOUND; any
  // other code, such as a failed prepare returned through step, goes through translate.
  return result == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(result);
}

}  // namespace

int find_user(sqlite3* db, const char* name, int64_t* id) {
  return find_by_name(db, "SELECT id FROM users WHERE name = ?1", name, id);
}

int find_group(sqlite3* db, const char* name, int64_t* id) {
  return find_by_name(db, "SELECT id FROM user_groups WHERE name = ?1", name, id);
}

int datastore_exists(sqlite3* db, int64_t id) {
  Statement statement(db, "SELECT 1 FROM datastores WHERE id = ?1");
  statement.bind(1, id);
  int result = statement.step();
  if (result == SQLITE_ROW) return 0;
  return result == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(result);
}

// Reads the rowid of the last successful insert on this connection, so it must run right after
// that insert on the same db handle. With limit kMaxDatastoreId (2147483647 - 30000 = 2147453647),
// row 2147453648 is refused.
int new_id(sqlite3* db, int64_t limit, int32_t* id) {
  int64_t row = sqlite3_last_insert_rowid(db);
  // A rowid of 0 means this connection has inserted nothing yet.
  if (row <= 0 || row > limit) return ROSTERY_ERR_STORE;
  *id = static_cast<int32_t>(row);
  return 0;
}

}  // namespace tarnwell::store
