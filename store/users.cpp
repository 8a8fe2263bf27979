// Users: names, passwords, quotas and group memberships.
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "store/connection.h"
#include "store/list_protocol.h"
#include "store/lookup.h"
#include "store/rostery.h"
#include "store/sqlite.h"
#include "store/text.h"

using namespace tarnwell::store;

// An empty group name lists every user by id; any other name lists the ids of that group's
// members, ordered by user id. The ids gathered here are handed to answer_list.
extern "C" int getusers(const char* group, void* buffer, unsigned size, unsigned* bytes) {
  if (group == nullptr) {
    // A null group is refused before the store is opened, still setting *bytes to 0 as a failed
    // list call does.
    if (bytes != nullptr) *bytes = 0;
    return ROSTERY_ERR_INVALID;
  }
  return answer_list(buffer, size, bytes, [&](std::vector<int32_t>* ids) {
    return with_store(Access::kRead, [&](sqlite3* db) {
      if (*group == '\0') {
        Statement all(db, "SELECT id FROM users ORDER BY id");
        return translate(collect_ids(all, ids));
      }
      int64_t group_id = 0;
      // An unknown group gives ROSTERY_ERR_NOT_FOUND, not an empty list.
      if (int found = find_group(db, group, &group_id); found != 0) return found;
      Statement members(db, "SELECT user_id FROM group_members WHERE group_id = ?1 ORDER BY user_id");
      members.bind(1, group_id);
      return translate(collect_ids(members, ids));
    });
  });
}

extern "C" int getusername(int user_id, char* name, unsigned size, unsigned* length) {
  if (name == nullptr) return ROSTERY_ERR_INVALID;
  return with_store(Access::kRead, [&](sqlite3* db) {
    Statement statement(db, "SELECT name FROM users WHERE id = ?1");
    statement.bind(1, user_id);
    int result = statement.step();
    if (result != SQLITE_ROW) return result == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(result);
    std::string_view text = statement.column_text(0);
    // *length is set before the copy, so on ROSTERY_MORE_DATA the caller still learns the size
    // needed: "alice" with size 5 sets *length 5 and fails, and size 6 succeeds.
    if (length != nullptr) *length = static_cast<unsigned>(text.size());
    return copy_out(text, name, size);
  });
}

// Joins the user's group names with ',' (valid_name refuses commas), ordered case-insensitively by
// name, then by id.
extern "C" int getusergroupnames(const char* user, char* text, unsigned size) {
  if (user == nullptr || text == nullptr) return ROSTERY_ERR_INVALID;
  return with_store(Access::kRead, [&](sqlite3* db) {
    int64_t user_id = 0;
    if (int found = find_user(db, user, &user_id); found != 0) return found;
    Statement statement(db,
                        "SELECT g.name FROM group_members m JOIN user_groups g ON g.id = m.group_id "
                        "WHERE m.user_id = ?1 ORDER BY g.name COLLATE NOCASE, g.id");
    statement.bind(1, user_id);
    std::string names;
    int result;
    while ((result = statement.step()) == SQLITE_ROW) {
      if (!names.empty()) names += ',';
      names += statement.column_text(0);
    }
    if (result != SQLITE_DONE) return translate(result);
    // A user in no group gets an empty string, which needs only the 1-byte terminator. A buffer
    // too small gets ROSTERY_MORE_DATA with no size reported.
    return copy_out(names, text, size);
  });
}

// The password buffer is taken to be kRosteryTextBytes (256) long. The name match follows the
// column's NOCASE collation.
extern "C" int checkuseraccess(const char* user, char* password) {
  if (password == nullptr) return ROSTERY_ERR_INVALID;
  // Whatever happens, the caller never reads a stale or half-written secret.
  std::memset(password, 0, kRosteryTextBytes);
  if (user == nullptr) return ROSTERY_ERR_INVALID;
  int result = with_store(Access::kRead, [&](sqlite3* db) {
    Statement statement(db, "SELECT password FROM users WHERE name = ?1");
    statement.bind_text(1, user);
    int step = statement.step();
    // An unknown user returns the positive ROSTERY_UNKNOWN_USER, with the buffer already zeroed.
    if (step == SQLITE_DONE) return ROSTERY_UNKNOWN_USER;
    if (step != SQLITE_ROW) return translate(step);
    return copy_out(statement.column_text(0), password, kRosteryTextBytes);
  });
  // Clearing again on any non-zero result means the buffer holds a password only when 0 is
  // returned.
  if (result != 0) std::memset(password, 0, kRosteryTextBytes);
  return result;
}

extern "C" int getuserquote2(const char* user, long long* quota) {
  if (user == nullptr || quota == nullptr) return ROSTERY_ERR_INVALID;
  return with_store(Access::kRead, [&](sqlite3* db) {
    Statement statement(db, "SELECT quota FROM users WHERE name = ?1");
    statement.bind_text(1, user);
    int result = statement.step();
    // No row means no user of that name. A failed prepare or a busy file is translated instead.
    if (result != SQLITE_ROW) return result == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(result);
    *quota = statement.column_int(0);
    return 0;
  });
}

extern "C" int getuserquote(int user_id, long long* quota) {
  if (quota == nullptr) return ROSTERY_ERR_INVALID;
  return with_store(Access::kRead, [&](sqlite3* db) {
    Statement statement(db, "SELECT quota FROM users WHERE id = ?1");
    statement.bind(1, user_id);
    int result = statement.step();
    if (result != SQLITE_ROW) return result == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(result);
    *quota = statement.column_int(0);
    return 0;
  });
}

// A missing user is found through the change count, since an UPDATE that matches no row still
// succeeds. SQLite counts a matched row even when the quota is unchanged, so setting the same
// value again returns 0.
extern "C" int setuserquote(int user_id, long long quota) {
  return with_store(Access::kWrite, [&](sqlite3* db) {
    Statement statement(db, "UPDATE users SET quota = ?2 WHERE id = ?1");
    statement.bind(1, user_id);
    statement.bind(2, quota);
    if (int result = statement.run(); result != SQLITE_OK) return translate(result);
    return sqlite3_changes(db) == 1 ? 0 : ROSTERY_ERR_NOT_FOUND;
  });
}

// The three trailing parameters are ignored. Both texts are checked before the store is opened. A
// name already taken in any letter case fails the UNIQUE constraint and becomes
// ROSTERY_ERR_EXISTS.
extern "C" int addedituser(int user_id, const char* name, const char* password, int, const char*, int) {
  if (!valid_name(name) || !valid_password(password)) return ROSTERY_ERR_INVALID;
  return with_store(Access::kWrite, [&](sqlite3* db) {
    if (user_id == -1) {
      Statement insert(db, "INSERT INTO users(name, password) VALUES(?1, ?2)");
      insert.bind_text(1, name);
      insert.bind_text(2, password);
      if (int result = insert.run(); result != SQLITE_OK) return translate(result);
      int32_t id = 0;
      // The new id is only checked against the 32-bit range: past kMaxId the call returns
      // ROSTERY_ERR_STORE, and the id is never given back to the caller.
      return new_id(db, kMaxId, &id);
    }
    Statement update(db, "UPDATE users SET name = ?2, password = ?3 WHERE id = ?1");
    update.bind(1, user_id);
    update.bind_text(2, name);
    update.bind_text(3, password);
    // Renaming to a name held by another user fails as ROSTERY_ERR_EXISTS; changing only the case
    // of the user's own name does not conflict with its own row.
    if (int result = update.run(); result != SQLITE_OK) return translate(result);
    // No row changed means no user with that id, reported as ROSTERY_ERR_NOT_FOUND.
    return sqlite3_changes(db) == 1 ? 0 : ROSTERY_ERR_NOT_FOUND;
  });
}

extern "C" int deleteuser(int user_id) {
  return with_store(Access::kWrite, [&](sqlite3* db) {
    // With foreign_keys on (set in prepare_file), the ON DELETE CASCADE on group_members removes
    // the user's memberships in the same statement.
    Statement statement(db, "DELETE FROM users WHERE id = ?1");
    statement.bind(1, user_id);
    if (int result = statement.run(); result != SQLITE_OK) return translate(result);
    return sqlite3_changes(db) == 1 ? 0 : ROSTERY_ERR_NOT_FOUND;
  });
}

extern "C" int linkusergroup(const char* user, const char* group) {
  if (user == nullptr || group == nullptr) return ROSTERY_ERR_INVALID;
  return with_store(Access::kWrite, [&](sqlite3* db) {
    int64_t user_id = 0;
    int64_t group_id = 0;
    // Both names must exist; the user is looked up first, so when both are unknown the user's
    // ROSTERY_ERR_NOT_FOUND is the one returned.
    if (int found = find_user(db, user, &user_id); found != 0) return found;
    if (int found = find_group(db, group, &group_id); found != 0) return found;
    // Linking a member twice is no error: the web pages relink every listed member.
    Statement insert(db, "INSERT OR IGNORE INTO group_members(group_id, user_id) VALUES(?1, ?2)");
    insert.bind(1, group_id);
    insert.bind(2, user_id);
    // translate maps SQLITE_OK to 0, and also covers an ignored duplicate, which run reports as
    // success.
    return translate(insert.run());
  });
}
