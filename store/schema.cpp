// The store file's settings and tables, created on first use.
#include "store/schema.h"

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "store/rostery.h"
#include "store/sqlite.h"

namespace tarnwell::store {
namespace {

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 5000;

// Ids come from AUTOINCREMENT so that a deleted id is never handed out again: a new datastore must
// not inherit the filter rules (owner id + 30000) or a client's stale handle of an old one.
// Names compare with NOCASE (ASCII case folding) so that "Alice" and "alice" are one user.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password TEXT NOT NULL,
  quota INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS user_groups(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS group_members(
  group_id INTEGER NOT NULL REFERENCES user_groups(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY(group_id, user_id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS group_members_by_user ON group_members(user_id);
CREATE TABLE IF NOT EXISTS datastores(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name BLOB NOT NULL UNIQUE,
  record BLOB NOT NULL CHECK(length(record) = 1052));
CREATE TABLE IF NOT EXISTS datastore_groups(
  datastore_id INTEGER NOT NULL REFERENCES datastores(id) ON DELETE CASCADE,
  group_id INTEGER NOT NULL REFERENCES user_groups(id) ON DELETE CASCADE,
  level INTEGER NOT NULL,
  PRIMARY KEY(datastore_id, group_id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS datastore_groups_by_group ON datastore_groups(group_id);
CREATE TABLE IF NOT EXISTS filters(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner INTEGER NOT NULL,
  address INTEGER NOT NULL,
  level INTEGER NOT NULL,
  record BLOB NOT NULL CHECK(length(record) = 688));
CREATE INDEX IF NOT EXISTS filters_by_owner ON filters(owner, address);
CREATE TABLE IF NOT EXISTS server_config(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  record BLOB NOT NULL CHECK(length(record) = 532));
)sql";

int schema_version(sqlite3* db, int* version) {
  Statement statement(db, "PRAGMA user_version");
  int result = statement.step();
  if (result != SQLITE_ROW) return result;
  *version = static_cast<int>(statement.column_int(0));
  return SQLITE_OK;
}

// Switching a new file to WAL needs a moment of exclusive access, which SQLite does not always
// wait for through the busy handler; two programs starting on a fresh home can meet here.
int enable_wal(sqlite3* db) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Statement statement(db, "PRAGMA journal_mode=WAL");
    int result = statement.step();
    if (result == SQLITE_ROW) {
      return statement.column_text(0) == std::string_view("wal") ? SQLITE_OK : SQLITE_ERROR;
    }
    if ((result & 0xff) != SQLITE_BUSY && (result & 0xff) != SQLITE_LOCKED) return result;
    if (std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int create_schema(sqlite3* db) {
  Transaction transaction(db, Transaction::Mode::kImmediate);
  if (transaction.begun() != SQLITE_OK) return transaction.begun();
  int version = 0;
  if (int result = schema_version(db, &version); result != SQLITE_OK) return result;
  if (version == kSchemaVersion) return SQLITE_OK;  // another program was first
  if (int result = execute(db, kSchema); result != SQLITE_OK) return result;

  ServerConfig preset;
  std::memset(&preset, 0, sizeof preset);
  preset.port = 6260;
  preset.control_port = 6280;
  Statement insert(db, "INSERT OR IGNORE INTO server_config(id, record) VALUES(1, ?1)");
  insert.bind_blob(1, {reinterpret_cast<const uint8_t*>(&preset), sizeof preset});
  if (int result = insert.run(); result != SQLITE_OK) return result;

  std::string set_version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  if (int result = execute(db, set_version.c_str()); result != SQLITE_OK) return result;
  return transaction.commit();
}

}  // namespace

int prepare_file(sqlite3* db) {
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (int result = execute(db, "PRAGMA foreign_keys = ON"); result != SQLITE_OK) return translate(result);
  int version = 0;
  // Reading the version first also tells a file that is no database at all (SQLITE_NOTADB).
  if (int result = schema_version(db, &version); result != SQLITE_OK) return translate(result);
  if (version > kSchemaVersion) return ROSTERY_ERR_STORE;  // written by a newer release
  if (int result = enable_wal(db); result != SQLITE_OK) return translate(result);
  // In WAL mode NORMAL loses no committed data on a program crash, only on power loss.
  if (int result = execute(db, "PRAGMA synchronous = NORMAL"); result != SQLITE_OK) return translate(result);
  if (version == kSchemaVersion) return 0;
  return translate(create_schema(db));
}

}  // namespace tarnwell::store
