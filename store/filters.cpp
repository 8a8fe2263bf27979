// IP filter rules: 688-byte records kept whole under an owner (0 server-wide, datastore id + 30000).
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

// The level reported whenever the lookup fails or no rule matches.
constexpr int kNoAccess = 3;

std::span<const uint8_t> bytes_of(const AddressRecord& record) {
  return {reinterpret_cast<const uint8_t*>(&record), sizeof record};
}

// Owner 0 is the server's own list; a datastore's owner is its id plus
// ROSTERY_DATASTORE_FILTER_OWNER, so negative owners and the offset itself are refused.
bool valid_owner(int owner) { return owner == 0 || owner > ROSTERY_DATASTORE_FILTER_OWNER; }

// Both text fields must end inside their arrays, the host name counted in bytes and the user name
// in UTF-16 units.
bool valid_record(const AddressRecord& record) {
  return valid_level(record.level) && terminated(record.host_name, kRosteryHostNameBytes) &&
         terminated(record.user_name, kRosteryNameUnits);
}

// A datastore's rules may only be kept while the datastore exists.
int owner_exists(sqlite3* db, int owner) {
  if (owner == 0) return 0;
  // Widened before subtracting, the inverse of how GetNFSFilterAccess builds the owner from a
  // datastore id.
  return datastore_exists(db, int64_t{owner} - ROSTERY_DATASTORE_FILTER_OWNER);
}

}  // namespace

extern "C" int GetFilters(int owner, void* buffer, unsigned size, unsigned* bytes) {
  // Rejected before any store access, yet *bytes is still zeroed, as answer_list does on failure.
  if (!valid_owner(owner)) {
    if (bytes != nullptr) *bytes = 0;
    return ROSTERY_ERR_INVALID;
  }
  return answer_list(buffer, size, bytes, [&](std::vector<int32_t>* ids) {
    return with_store(Access::kRead, [&](sqlite3* db) {
      Statement rules(db, "SELECT id FROM filters WHERE owner = ?1 ORDER BY id");
      rules.bind(1, owner);
      return translate(collect_ids(rules, ids));
    });
  });
}

extern "C" int LoadFilter(AddressRecord* record) {
  return load_record("SELECT record FROM filters WHERE id = ?1", record);
}

extern "C" int addeditfilter(int owner, AddressRecord* record) {
  if (record == nullptr || !valid_owner(owner) || !valid_record(*record)) return ROSTERY_ERR_INVALID;
  // The work is done on a copy, so the caller's record changes only after the commit.
  AddressRecord stored = *record;
  int result = with_store(Access::kWrite, [&](sqlite3* db) {
    // Checked inside the write transaction, so the check and the write see the same datastores.
    if (int exists = owner_exists(db, owner); exists != 0) return exists;
    if (stored.id == -1) {
      Statement insert(db, "INSERT INTO filters(owner, address, level, record) VALUES(?1, ?2, ?3, ?4)");
      insert.bind(1, owner);
      // Address and level are copied into their own columns so the access lookup can match and
      // rank rules without reading the blob.
      insert.bind(2, stored.address);
      insert.bind(3, stored.level);
      insert.bind_blob(4, bytes_of(stored));
      if (int inserted = insert.run(); inserted != SQLITE_OK) return translate(inserted);
      // new_id fills stored.id, with kMaxId as its bound; a non-zero result rolls the insert back.
      if (int id = new_id(db, kMaxId, &stored.id); id != 0) return id;
      // The blob is rewritten so that it holds the new id and a later load returns it.
      Statement update(db, "UPDATE filters SET record = ?2 WHERE id = ?1");
      update.bind(1, stored.id);
      update.bind_blob(2, bytes_of(stored));
      return translate(update.run());
    }
    // An edit keeps the rule with its owner; naming another owner finds no such rule, so one
    // datastore's page can never rewrite another's rule.
    Statement update(db, "UPDATE filters SET address = ?3, level = ?4, record = ?5 WHERE id = ?1 AND owner = ?2");
    update.bind(1, stored.id);
    update.bind(2, owner);
    update.bind(3, stored.address);
    update.bind(4, stored.level);
    update.bind_blob(5, bytes_of(stored));
    if (int updated = update.run(); updated != SQLITE_OK) return translate(updated);
    // No changed row means the id is absent or belongs to another owner; both report
    // ROSTERY_ERR_NOT_FOUND.
    return sqlite3_changes(db) == 1 ? 0 : ROSTERY_ERR_NOT_FOUND;
  });
  if (result == 0) record->id = stored.id;
  return result;
}

// Deletes by id alone, whatever the rule's owner.
extern "C" int DeleteFilter(int filter_id) {
  return with_store(Access::kWrite, [&](sqlite3* db) {
    Statement remove(db, "DELETE FROM filters WHERE id = ?1");
    remove.bind(1, filter_id);
    if (int result = remove.run(); result != SQLITE_OK) return translate(result);
    return sqlite3_changes(db) == 1 ? 0 : ROSTERY_ERR_NOT_FOUND;
  });
}

extern "C" int GetNFSFilterAccess(int datastore_id, unsigned ipv4_network_order, int* level) {
  if (level == nullptr) return ROSTERY_ERR_INVALID;
  // Stays kNoAccess unless a rule for this exact address is found.
  int found = kNoAccess;
  int result = with_store(Access::kRead, [&](sqlite3* db) {
    if (int exists = datastore_exists(db, datastore_id); exists != 0) return exists;
    Statement statement(db, "SELECT MAX(level) FROM filters WHERE owner = ?1 AND address = ?2");
    // Widened so a large datastore id plus the offset cannot overflow int.
    statement.bind(1, int64_t{datastore_id} + ROSTERY_DATASTORE_FILTER_OWNER);
    statement.bind(2, ipv4_network_order);
    int step = statement.step();
    if (step != SQLITE_ROW) return translate(step);
    if (!statement.column_is_null(0)) found = static_cast<int>(statement.column_int(0));
    return 0;
  });
  // No matching rule, no such datastore or an unreadable store: no access (fail closed).
  *level = result == 0 ? found : kNoAccess;
  // The error still goes back, so a caller can tell a store failure from a plain denial.
  return result;
}
