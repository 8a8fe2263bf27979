// A datastore: a named folder that clients mount, with its own IP filter rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "server/registry/object_lists.h"
#include "store/rostery.h"

namespace tarnwell::registry {

// The file service's per-datastore state: the table of open file and directory handles of all
// connections and the list of incoming-area link entries. The file service implements it and
// installs one in each datastore (FileServer::set_file_service_factory); the registry only asks
// it to let go of a connection's handles when that connection's client row is removed.
class FileServiceState {
 public:
  virtual ~FileServiceState() = default;
  // Closes every handle owned by the connection with this identity. Called with the datastore's
  // file-service lock held and no registry list lock.
  virtual void close_client_handles(uint64_t owner) = 0;
};

// Built by FileServer::AddDatastore. Requests hold it by shared_ptr: a datastore removed from the
// registry stays valid until the last holder lets it go (listed() turns false at removal), and
// then releases its filter rules and its file-service state with it.
class Datastore {
 public:
  Datastore(const DatastoreRecord& record, std::weak_ptr<HostLookups> lookups);
  ~Datastore();
  Datastore(const Datastore&) = delete;
  Datastore& operator=(const Datastore&) = delete;

  // The DatastoreHandle of the protocol and the control interface.
  uint64_t identity() const { return identity_; }
  // False once removed from the FileServer.
  bool listed() const { return listed_.load(std::memory_order_acquire); }

  // The record and its fields (copies, under the record lock).
  DatastoreRecord record() const;
  int32_t store_id() const;

  [[nodiscard]] int GetRecord(DatastoreRecord* out) const;  // 0; -1 for a null out
  // Copies the record in (the datastore keeps its store id) and stores it; the store's result.
  [[nodiscard]] int SetRecord(const DatastoreRecord& in);
  // Sets the enabled flag to 0 or 1 and stores the record; the store's result.
  [[nodiscard]] int SetEnabled(bool enabled);
  // Links a group's access level to this datastore in the store; the store's result.
  [[nodiscard]] int LinkChapGroup(const char* group, int reserved, int level);

  // This datastore's IP filter rules (store owner: id + 30000). Identities not in its Filters
  // list give -1 or none.
  [[nodiscard]] int AddFilter(const AddressRecord& record, bool persist, uint64_t* identity = nullptr);
  // Removes the rule from memory, then deletes it from the store: DeleteFilter's result, or -1.
  [[nodiscard]] int RemoveFilter(uint64_t filter);
  std::shared_ptr<AddressEntry> FirstFilter() const;
  std::shared_ptr<AddressEntry> NextFilter(uint64_t after) const;
  std::shared_ptr<AddressEntry> find_filter(uint64_t filter) const;
  [[nodiscard]] int GetFilterRecord(uint64_t filter, AddressRecord* out) const;
  [[nodiscard]] int SetFilterRecord(uint64_t filter, const AddressRecord& in);
  // Loads this datastore's rules from the store; the last store result.
  int LoadFilters();

  // ---- File service (open-file table and link list) ----
  // The re-entrant lock over the file-service state. Lock order: taken after the engine's
  // connections lock and the registry's list lock, never the other way round.
  std::recursive_mutex& file_service_mutex() { return file_service_mutex_; }
  // The installed state, or null when none was installed.
  FileServiceState* file_service() { return file_service_.get(); }
  void set_file_service(std::unique_ptr<FileServiceState> state);
  // Closes the handles of one connection (a removed client row); nothing without a state.
  void close_client_handles(uint64_t owner);

 private:
  friend class FileServer;
  void mark_removed() { listed_.store(false, std::memory_order_release); }
  int filter_owner() const { return store_id() + ROSTERY_DATASTORE_FILTER_OWNER; }

  const uint64_t identity_;
  std::atomic<bool> listed_{true};

  // Only the Filters list is used: this datastore's own rules.
  class FilterLists : public ObjectLists {
   public:
    using ObjectLists::ObjectLists;
    using ObjectLists::add_filter;
    using ObjectLists::get_filter_record;
    using ObjectLists::load_filters;
    using ObjectLists::set_filter_record;
    using ObjectLists::unlink_entry;
  };
  FilterLists lists_;

  mutable std::mutex record_mutex_;  // a leaf lock; guards record_, also across its store calls
  DatastoreRecord record_;

  std::recursive_mutex file_service_mutex_;         // guards file_service_'s contents
  std::unique_ptr<FileServiceState> file_service_;  // set once, before the datastore is listed
};

}  // namespace tarnwell::registry
