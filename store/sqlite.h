// Thin RAII wrappers over the SQLite C API: a prepared statement and a transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwell::store {

// Translates a SQLite result into a store result (busy, unique constraint, anything else).
[[nodiscard]] int translate(int sqlite_result);

// One prepared statement; finalised when it goes. Binds are 1-based, columns 0-based.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_OK when the statement was prepared; otherwise every step fails with this code.
  [[nodiscard]] int prepared() const { return prepare_result_; }

  void bind(int index, int64_t value);
  void bind_text(int index, std::string_view text);
  void bind_blob(int index, std::span<const uint8_t> bytes);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  [[nodiscard]] int step();
  // Steps a statement that returns no rows; SQLITE_DONE becomes SQLITE_OK.
  [[nodiscard]] int run();
  void reset();

  bool column_is_null(int column) const;
  int64_t column_int(int column) const;
  std::string_view column_text(int column) const;
  std::span<const uint8_t> column_blob(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepare_result_ = SQLITE_OK;
};

// A transaction that rolls back unless committed. Writers use kImmediate so that the write lock
// is taken (waiting up to the busy timeout) before anything is read: two processes doing
// read-then-write can then never interleave.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };
  Transaction(sqlite3* db, Mode mode);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  [[nodiscard]] int begun() const { return begin_result_; }
  [[nodiscard]] int commit();

 private:
  sqlite3* db_;
  int begin_result_;
  bool open_ = false;
};

// Runs one or more statements without results.
[[nodiscard]] int execute(sqlite3* db, const char* sql);

}  // namespace tarnwell::store
