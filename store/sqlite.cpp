// Thin RAII wrappers over the SQLite C API.
#include "store/sqlite.h"

#include "store/rostery.h"

namespace tarnwell::store {

// The mask keeps the primary code of an extended code, so SQLITE_BUSY_SNAPSHOT still maps to
// ROSTERY_ERR_BUSY. The unique and primary key comparisons use the full value and match only
// because prepare_file turns extended codes on. Other constraint failures (CHECK, NOT NULL,
// foreign key) become ROSTERY_ERR_INVALID.
int translate(int sqlite_result) {
  switch (sqlite_result & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ROSTERY_ERR_BUSY;
    case SQLITE_CONSTRAINT:
      return sqlite_result == SQLITE_CONSTRAINT_UNIQUE || sqlite_result == SQLITE_CONSTRAINT_PRIMARYKEY
                 ? ROSTERY_ERR_EXISTS
                 : ROSTERY_ERR_INVALID;
    default:
      return ROSTERY_ERR_STORE;
  }
}

Statement::Statement(sqlite3* db, std::string_view sql) {
  prepare_result_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  // sqlite3_prepare_v2 reports SQLITE_OK with a null statement for empty or comment-only SQL;
  // recording SQLITE_MISUSE makes every later step fail instead of stepping a null handle.
  if (prepare_result_ == SQLITE_OK && stmt_ == nullptr) prepare_result_ = SQLITE_MISUSE;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the bind.
void Statement::bind_text(int index, std::string_view text) {
  if (stmt_ != nullptr)
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  if (stmt_ != nullptr)
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// A failed prepare is reported here on every call, so callers check only step's result and not
// prepared().
int Statement::step() {
  if (prepare_result_ != SQLITE_OK) return prepare_result_;
  return sqlite3_step(stmt_);
}

// A returned row also counts as success, since only whether the statement ran matters here.
int Statement::run() {
  int result = step();
  return result == SQLITE_DONE || result == SQLITE_ROW ? SQLITE_OK : result;
}

void Statement::reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

// The view points into SQLite's buffer and is valid only until the next step, reset or finalize.
// The byte count is read after sqlite3_column_text so that it measures the text form.
std::string_view Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

// A NULL or zero-length blob gives a null pointer, returned as an empty span.
std::span<const uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return {data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

Transaction::Transaction(sqlite3* db, Mode mode) : db_(db) {
  begin_result_ = sqlite3_exec(db_, mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr,
                               nullptr, nullptr);
  // open_ is set only when BEGIN succeeded, so the destructor never rolls back a transaction it
  // did not start.
  open_ = begin_result_ == SQLITE_OK;
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int Transaction::commit() {
  // Called with no open transaction, this returns BEGIN's error if BEGIN failed, or SQLITE_MISUSE
  // after an earlier successful commit.
  if (!open_) return begin_result_ != SQLITE_OK ? begin_result_ : SQLITE_MISUSE;
  int result = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (result == SQLITE_OK) open_ = false;
  return result;
}

int execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace tarnwell::store
