// One row of the client table, or one IP filter rule (server-wide or of a datastore).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "store/rostery.h"

namespace tarnwell::registry {

class Datastore;

// What the registry may tell a connection about its client row. Implemented by the engine's
// per-connection state and held by the row only weakly, so a row never keeps a connection alive
// and a connection that has gone is simply not told.
class ClientLink {
 public:
  // The row was removed from the client table (the control interface or the connection's close).
  // Called without any registry lock held; it must not call back into the registry's list
  // operations synchronously with a lock of its own that the registry's callers hold.
  virtual void row_removed() noexcept = 0;

 protected:
  ~ClientLink() = default;
};

// Name states of the record.
inline constexpr uint8_t kNameNone = 0;     // no host name yet: a lookup is queued
inline constexpr uint8_t kNamePresent = 1;  // host_name holds the name
inline constexpr uint8_t kNameFailed = 2;   // the address has no reverse name

// An AddressEntry is created and listed by the FileServer or a Datastore and named outside by its
// identity. Holders keep it by shared_ptr: an entry removed from its list stays valid memory for
// them, but refuses every change from then on (removed() is true), so a connection whose row was
// removed through the control interface can go on calling add_traffic() harmlessly.
class AddressEntry {
 public:
  // owner: the connection's identity for a client row (whose open files it owns), 0 for a rule.
  AddressEntry(const AddressRecord& record, uint64_t owner, std::weak_ptr<ClientLink> link);
  AddressEntry(const AddressEntry&) = delete;
  AddressEntry& operator=(const AddressEntry&) = delete;

  uint64_t identity() const { return identity_; }
  uint64_t owner() const { return owner_; }
  bool removed() const;

  // A copy of the 688-byte record.
  AddressRecord record() const;
  int32_t store_id() const;
  uint32_t address() const;
  uint8_t name_state() const;

  // For the connection of a client row. Both are ignored once the row is removed.
  void add_traffic(uint64_t bytes);
  void set_user_name(std::u16string_view name);  // cut to 255 units

  // The datastores mounted through this client row, held weakly: a removed datastore is
  // forgotten when its last holder lets it go.
  bool is_mounted(const Datastore& datastore) const;
  // False when the row has been removed (nothing is noted then).
  bool note_mount(const std::shared_ptr<Datastore>& datastore);

 private:
  friend class ObjectLists;
  friend class FileServer;
  friend class Datastore;
  friend class HostLookups;

  // Replaces the record unless removed; false when removed.
  bool replace_record(const AddressRecord& record);

  // Runs store_call(record) under the entry's lock unless removed (then -1); with
  // retire_on_success, a zero result marks the entry removed before the lock is let go.
  template <typename StoreCall>
  int call_store(StoreCall store_call, bool retire_on_success);

  // Marks the entry removed and hands out what must be released outside the registry's locks.
  struct Retired {
    std::vector<std::weak_ptr<Datastore>> mounted;
    std::weak_ptr<ClientLink> link;
  };
  Retired retire();

  // The lookup's outcome (name null on failure). Dropped when the entry was removed, its address
  // changed, or its name state is no longer 0 meanwhile.
  void set_lookup_result(uint32_t address, const char* name);

  const uint64_t identity_;
  const uint64_t owner_;

  mutable std::mutex mutex_;  // a leaf lock; guards the members below
  AddressRecord record_;
  std::vector<std::weak_ptr<Datastore>> mounted_;
  std::weak_ptr<ClientLink> link_;
  bool removed_ = false;
};

template <typename StoreCall>
int AddressEntry::call_store(StoreCall store_call, bool retire_on_success) {
  std::lock_guard lock(mutex_);
  if (removed_) return -1;
  int result = store_call(record_);
  if (result == 0 && retire_on_success) removed_ = true;
  return result;
}

}  // namespace tarnwell::registry
