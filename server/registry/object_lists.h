// The three lists of the registry (datastores, client rows, IP filter rules) under one lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "store/rostery.h"

namespace tarnwell::registry {

class AddressEntry;
class Datastore;
class HostLookups;

enum class ListKind : int { kDatastores = 0, kClients = 1, kFilters = 2 };

// Elements are held by shared_ptr: a list owns its elements while they are listed, and whoever
// still works with one after its removal (a request on a datastore, a lookup on a rule, a
// connection on its row) keeps it valid. Every read takes the lock, so first, next and contains
// are safe while other threads remove elements. Identities are checked by membership only: an
// identity that is not listed finds nothing, whatever it once named.
//
// Lock order: the engine's connections lock, then this lock, then an entry's or a datastore's
// record lock (leaves). A datastore's file-service lock is never taken while this lock is held by
// the registry itself; the registry releases this lock before it closes a removed row's files.
class ObjectLists {
 public:
  explicit ObjectLists(std::weak_ptr<HostLookups> lookups);
  ~ObjectLists();
  ObjectLists(const ObjectLists&) = delete;
  ObjectLists& operator=(const ObjectLists&) = delete;

  // Datastores list.
  std::shared_ptr<Datastore> first_datastore() const;
  // The datastore after the one named; none when that one is not listed (or is the last).
  std::shared_ptr<Datastore> next_datastore(uint64_t after) const;
  std::shared_ptr<Datastore> find_datastore(uint64_t identity) const;

  // Clients and Filters lists (kind kDatastores finds nothing here).
  std::shared_ptr<AddressEntry> first_entry(ListKind kind) const;
  std::shared_ptr<AddressEntry> next_entry(ListKind kind, uint64_t after) const;
  std::shared_ptr<AddressEntry> find_entry(ListKind kind, uint64_t identity) const;

  // Membership in any of the three lists.
  bool contains(ListKind kind, uint64_t identity) const;

 protected:
  void append_datastore(std::shared_ptr<Datastore> datastore);
  // Unlinks and gives back the datastore (none when not listed); the caller lets it go outside
  // the lock.
  std::shared_ptr<Datastore> unlink_datastore(uint64_t identity);

  void append_entry(ListKind kind, std::shared_ptr<AddressEntry> entry);
  std::shared_ptr<AddressEntry> unlink_entry(ListKind kind, uint64_t identity);

  // Filter rules kept in this object's Filters list under a store owner (0 server-wide,
  // datastore id + 30000). server_wide: the host name of a rule without a present name is
  // cleared (a datastore's rule keeps its text until its lookup succeeds).
  [[nodiscard]] int add_filter(const AddressRecord& in, bool persist, int owner, bool server_wide,
                               uint64_t* identity);
  // Adds every rule of the owner from the store without writing them back; the result of the
  // last rule read, or of the listing when it fails.
  int load_filters(int owner, bool server_wide);
  [[nodiscard]] int get_filter_record(uint64_t identity, AddressRecord* out) const;
  // Copies the record in (the rule keeps its store id) and stores it under the owner.
  [[nodiscard]] int set_filter_record(uint64_t identity, const AddressRecord& in, int owner);

  // Queues a host-name lookup when the pool still exists.
  void start_lookup(const std::shared_ptr<AddressEntry>& entry) const;

  std::weak_ptr<HostLookups> lookups_;

 private:
  using EntryList = std::vector<std::shared_ptr<AddressEntry>>;
  const EntryList* entry_list(ListKind kind) const;
  EntryList* entry_list(ListKind kind);

  mutable std::mutex mutex_;  // guards the three lists
  std::vector<std::shared_ptr<Datastore>> datastores_;
  EntryList clients_;
  EntryList filters_;
};

}  // namespace tarnwell::registry
