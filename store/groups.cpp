// Groups of users.
#include <sqlite3.h>

#include "store/connection.h"
#include "store/list_protocol.h"
#include "store/lookup.h"
#include "store/rostery.h"
#include "store/sqlite.h"
#include "store/text.h"

using namespace tarnwell::store;

// A missing group gives ROSTERY_ERR_NOT_FOUND; how the name fits into size bytes is left to
// copy_out.
extern "C" int getgroupname(int group_id, char* name, unsigned size) {
  if (name == nullptr) return ROSTERY_ERR_INVALID;
  return with_store(Access::kRead, [&](sqlite3* db) {
    Statement statement(db, "SELECT name FROM user_groups WHERE id = ?1");
    statement.bind(1, group_id);
    int result = statement.step();
    if (result != SQLITE_ROW) return result == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(result);
    return copy_out(statement.column_text(0), name, size);
  });
}

extern "C" int getgroups2(const char* user, void* buffer, unsigned* bytes) {
  // *bytes is both in and out: the buffer size on entry, and the bytes filled or needed on return.
  if (bytes == nullptr) return ROSTERY_ERR_INVALID;
  if (user == nullptr) {
    *bytes = 0;
    return ROSTERY_ERR_INVALID;
  }
  // Read before answer_list overwrites *bytes with its result.
  unsigned size = *bytes;
  return answer_list(buffer, size, bytes, [&](std::vector<int32_t>* ids) {
    return with_store(Access::kRead, [&](sqlite3* db) {
      // An empty user name lists every group; any other name lists only that user's groups, and an
      // unknown user fails with *bytes 0.
      if (*user == '\0') {
        Statement all(db, "SELECT id FROM user_groups ORDER BY id");
        return translate(collect_ids(all, ids));
      }
      int64_t user_id = 0;
      if (int found = find_user(db, user, &user_id); found != 0) return found;
      Statement of_user(db, "SELECT group_id FROM group_members WHERE user_id = ?1 ORDER BY group_id");
      of_user.bind(1, user_id);
      return translate(collect_ids(of_user, ids));
    });
  });
}

// The third argument is ignored; the name is checked by valid_name before the store is opened.
extern "C" int addeditgroup(int group_id, const char* name, int) {
  if (!valid_name(name)) return ROSTERY_ERR_INVALID;
  return with_store(Access::kWrite, [&](sqlite3* db) {
    // -1 creates a group; new_id's result, with kMaxId as its bound, decides whether the insert
    // commits, and the id itself is not handed back.
    if (group_id == -1) {
      Statement insert(db, "INSERT INTO user_groups(name) VALUES(?1)");
      insert.bind_text(1, name);
      if (int result = insert.run(); result != SQLITE_OK) return translate(result);
      int32_t id = 0;
      return new_id(db, kMaxId, &id);
    }
    Statement update(db, "UPDATE user_groups SET name = ?2 WHERE id = ?1");
    update.bind(1, group_id);
    update.bind_text(2, name);
    if (int result = update.run(); result != SQLITE_OK) return translate(result);
    // No changed row means there is no group with this id.
    return sqlite3_changes(db) == 1 ? 0 : ROSTERY_ERR_NOT_FOUND;
  });
}

extern "C" int deletegroup(int group_id) {
  return with_store(Access::kWrite, [&](sqlite3* db) {
    Statement statement(db, "DELETE FROM user_groups WHERE id = ?1");
    statement.bind(1, group_id);
    if (int result = statement.run(); result != SQLITE_OK) return translate(result);
    return sqlite3_changes(db) == 1 ? 0 : ROSTERY_ERR_NOT_FOUND;
  });
}

extern "C" int unlinkalluser(int group_id) {
  return with_store(Access::kWrite, [&](sqlite3* db) {
    // The existence check comes first because the DELETE below succeeds with no rows both for a
    // missing group and for a group with no members.
    Statement exists(db, "SELECT 1 FROM user_groups WHERE id = ?1");
    exists.bind(1, group_id);
    int found = exists.step();
    if (found != SQLITE_ROW) return found == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(found);
    Statement unlink(db, "DELETE FROM group_members WHERE group_id = ?1");
    unlink.bind(1, group_id);
    return translate(unlink.run());
  });
}
