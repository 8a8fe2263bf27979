// Datastore definitions: 1052-byte records kept whole, unique by name.
#include <sqlite3.h>

#include <cstring>
#include <span>

#include "store/connection.h"
#include "store/list_protocol.h"
#include "store/load_record.h"
#include "store/lookup.h"
#include "store/rostery.h"
#include "store/sqlite.h"
#include "store/text.h"

using namespace tarnwell::store;

namespace {

std::span<const uint8_t> bytes_of(const DatastoreRecord& record) {
  return {reinterpret_cast<const uint8_t*>(&record), sizeof record};
}

// The name as the unique key: its UTF-16 units up to the terminator, compared exactly, as mount
// compares them.
std::span<const uint8_t> name_key(const DatastoreRecord& record) {
  size_t units = 0;
  while (record.name[units] != 0) ++units;
  return {reinterpret_cast<const uint8_t*>(record.name), units * sizeof(char16_t)};
}

// The server reads name and path as zero-terminated text, so a record without the terminators
// (or with an empty name or path) is refused rather than stored.
bool valid_record(const DatastoreRecord& record) {
  return terminated(record.name, kRosteryNameUnits) && record.name[0] != 0 &&
         terminated(record.path, kRosteryNameUnits) && record.path[0] != 0;
}

}  // namespace

extern "C" int GetNFSTargets(void* buffer, unsigned size, unsigned* bytes) {
  return answer_list(buffer, size, bytes, [&](std::vector<int32_t>* ids) {
    return with_store(Access::kRead, [&](sqlite3* db) {
      Statement all(db, "SELECT id FROM datastores ORDER BY id");
      return translate(collect_ids(all, ids));
    });
  });
}

extern "C" int LoadNFSTarget(DatastoreRecord* record) {
  return load_record("SELECT record FROM datastores WHERE id = ?1", record);
}

extern "C" int addeditnfstarget(DatastoreRecord* record) {
  if (record == nullptr || !valid_record(*record)) return ROSTERY_ERR_INVALID;
  DatastoreRecord stored = *record;
  int result = with_store(Access::kWrite, [&](sqlite3* db) {
    if (stored.id == -1) {
      Statement insert(db, "INSERT INTO datastores(name, record) VALUES(?1, ?2)");
      insert.bind_blob(1, name_key(stored));
      insert.bind_blob(2, bytes_of(stored));
      if (int inserted = insert.run(); inserted != SQLITE_OK) return translate(inserted);
      if (int id = new_id(db, kMaxDatastoreId, &stored.id); id != 0) return id;
      // The stored record carries its own id, so that a load gives back what the caller holds.
      Statement update(db, "UPDATE datastores SET record = ?2 WHERE id = ?1");
      update.bind(1, stored.id);
      update.bind_blob(2, bytes_of(stored));
      return translate(update.run());
    }
    Statement update(db, "UPDATE datastores SET name = ?2, record = ?3 WHERE id = ?1");
    update.bind(1, stored.id);
    update.bind_blob(2, name_key(stored));
    update.bind_blob(3, bytes_of(stored));
    if (int updated = update.run(); updated != SQLITE_OK) return translate(updated);
    return sqlite3_changes(db) == 1 ? 0 : ROSTERY_ERR_NOT_FOUND;
  });
  // The id is written back only once it is committed.
  if (result == 0) record->id = stored.id;
  return result;
}

extern "C" int dbdeletenfstarget(int datastore_id) {
  return with_store(Access::kWrite, [&](sqlite3* db) {
    Statement remove(db, "DELETE FROM datastores WHERE id = ?1");  // group links cascade
    remove.bind(1, datastore_id);
    if (int result = remove.run(); result != SQLITE_OK) return translate(result);
    if (sqlite3_changes(db) != 1) return ROSTERY_ERR_NOT_FOUND;
    // Its filter rules go with it: they name it only through the owner number.
    Statement rules(db, "DELETE FROM filters WHERE owner = ?1");
    rules.bind(1, int64_t{datastore_id} + ROSTERY_DATASTORE_FILTER_OWNER);
    return translate(rules.run());
  });
}
