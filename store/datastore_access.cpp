// Which groups may use a datastore and at what level, and the level that gives a user.
#include <sqlite3.h>

#include "store/connection.h"
#include "store/list_protocol.h"
#include "store/lookup.h"
#include "store/rostery.h"
#include "store/sqlite.h"

using namespace tarnwell::store;

// A missing datastore fails with *bytes 0, while one with no linked groups succeeds with *bytes 0.
extern "C" int getnfstargetgroups(int datastore_id, void* buffer, unsigned size, unsigned* bytes) {
  return answer_list(buffer, size, bytes, [&](std::vector<int32_t>* ids) {
    return with_store(Access::kRead, [&](sqlite3* db) {
      if (int exists = datastore_exists(db, datastore_id); exists != 0) return exists;
      Statement groups(db, "SELECT group_id FROM datastore_groups WHERE datastore_id = ?1 ORDER BY group_id");
      groups.bind(1, datastore_id);
      return translate(collect_ids(groups, ids));
    });
  });
}

// The third argument is ignored and no existence check is made, so an unknown datastore reads the
// same as an unlinked group: ROSTERY_ERR_NOT_FOUND.
extern "C" int getnfstargetchapaccess(int datastore_id, int group_id, int, int* level) {
  if (level == nullptr) return ROSTERY_ERR_INVALID;
  return with_store(Access::kRead, [&](sqlite3* db) {
    Statement statement(db, "SELECT level FROM datastore_groups WHERE datastore_id = ?1 AND group_id = ?2");
    statement.bind(1, datastore_id);
    statement.bind(2, group_id);
    int result = statement.step();
    if (result != SQLITE_ROW) return result == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(result);
    *level = static_cast<int>(statement.column_int(0));
    return 0;
  });
}

// The level is checked before the store is touched; the group is given by name and turned into its
// id by find_group.
extern "C" int linknfstargetchap(int datastore_id, const char* group, int, int level) {
  if (group == nullptr || !valid_level(level)) return ROSTERY_ERR_INVALID;
  // Any non-zero return below rolls the write transaction back, so a failed lookup leaves nothing
  // written.
  return with_store(Access::kWrite, [&](sqlite3* db) {
    if (int exists = datastore_exists(db, datastore_id); exists != 0) return exists;
    int64_t group_id = 0;
    if (int found = find_group(db, group, &group_id); found != 0) return found;
    // Linking a group that is already linked replaces its level instead of failing on the unique
    // pair.
    Statement link(db,
                   "INSERT INTO datastore_groups(datastore_id, group_id, level) VALUES(?1, ?2, ?3) "
                   "ON CONFLICT(datastore_id, group_id) DO UPDATE SET level = excluded.level");
    link.bind(1, datastore_id);
    link.bind(2, group_id);
    link.bind(3, level);
    return translate(link.run());
  });
}

// An existing datastore with no links still succeeds; only a missing one is an error.
extern "C" int unlinkallnfstargetchap(int datastore_id) {
  return with_store(Access::kWrite, [&](sqlite3* db) {
    if (int exists = datastore_exists(db, datastore_id); exists != 0) return exists;
    Statement unlink(db, "DELETE FROM datastore_groups WHERE datastore_id = ?1");
    unlink.bind(1, datastore_id);
    return translate(unlink.run());
  });
}

// A missing datastore or user is an error here, and *level is written only when a linked group
// gives a level.
extern "C" int getnfstargetuseraccess(int datastore_id, const char* user, int* level) {
  if (user == nullptr || level == nullptr) return ROSTERY_ERR_INVALID;
  return with_store(Access::kRead, [&](sqlite3* db) {
    if (int exists = datastore_exists(db, datastore_id); exists != 0) return exists;
    int64_t user_id = 0;
    if (int found = find_user(db, user, &user_id); found != 0) return found;
    // The most restrictive of the user's groups wins.
    Statement statement(db,
                        "SELECT MAX(l.level) FROM group_members m JOIN datastore_groups l "
                        "ON l.group_id = m.group_id WHERE m.user_id = ?1 AND l.datastore_id = ?2");
    statement.bind(1, user_id);
    statement.bind(2, datastore_id);
    // An aggregate always yields one row, even with no matches, and its value is then NULL; a user
    // in groups linked at levels 1 and 2 gets 2.
    int result = statement.step();
    if (result != SQLITE_ROW) return translate(result);
    if (!statement.column_is_null(0)) *level = static_cast<int>(statement.column_int(0));
    return 0;  // no linked group: the level stays as the caller had it
  });
}
