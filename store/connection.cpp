// The process's one connection to the store file, reopened when the file's path changes.
#include "store/connection.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/home.h"
#include "store/rostery.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace tarnwell::store {
namespace {

class Connection {
 public:
  ~Connection() {
    std::lock_guard lock(mutex_);
    if (db_ != nullptr && owner_pid_ == getpid()) sqlite3_close_v2(db_);
  }

  int run(Access access, const std::function<int(sqlite3*)>& body) {
    std::lock_guard lock(mutex_);
    try {
      if (int opened = ensure_open(); opened != 0) return opened;
      Transaction transaction(db_, access == Access::kWrite ? Transaction::Mode::kImmediate
                                                            : Transaction::Mode::kDeferred);
      if (transaction.begun() != SQLITE_OK) return translate(transaction.begun());
      int result = body(db_);
      if (result != 0) return result;  // the transaction rolls back
      return translate(transaction.commit());
    } catch (...) {
      // Only allocation can throw here; the transaction has rolled back on the way out.
      return ROSTERY_ERR_STORE;
    }
  }

 private:
  // REQUIRES: mutex_ held.
  int ensure_open() {
    std::string path = platform::store_path().string();
    if (db_ != nullptr && owner_pid_ != getpid()) {
      // Inherited across fork(): closing it here could checkpoint or unlink the parent's WAL
      // files, so it is left alone and a connection of our own is opened.
      abandoned_.push_back(db_);
      db_ = nullptr;
    }
    if (db_ != nullptr && path == path_) return 0;
    if (db_ != nullptr) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
    if (path.empty()) return ROSTERY_ERR_STORE;
    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result == SQLITE_OK) result = prepare_file(db);
    else result = ROSTERY_ERR_STORE;
    if (result != 0) {
      sqlite3_close_v2(db);
      return result;
    }
    db_ = db;
    path_ = std::move(path);
    owner_pid_ = getpid();
    return 0;
  }

  std::mutex mutex_;  // guards every member and every use of db_ (one call at a time)
  sqlite3* db_ = nullptr;
  std::string path_;  // the file db_ is open on
  pid_t owner_pid_ = 0;  // the process that opened db_
  std::vector<sqlite3*> abandoned_;  // connections inherited across fork(), never used again
};

Connection& connection() {
  static Connection instance;
  return instance;
}

}  // namespace

int with_store(Access access, const std::function<int(sqlite3*)>& body) {
  return connection().run(access, body);
}

}  // namespace tarnwell::store
