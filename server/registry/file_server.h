// The registry of the file server: datastores, the client table and the server-wide IP filter
// rules, each element named outside by a 64-bit identity checked by list membership.
//
// Usage (engine, protocol, control interface):
//   FileServer server;                                  // one per process
//   server.set_file_service_factory(...);               // before datastores are added
//   load_configuration(server, config);                 // load_configuration.h
//   auto row = server.AddClient(record, connection_id, weak_link);   // at accept
//   row->add_traffic(n); row->set_user_name(u"alice");               // on the connection's row
//   auto datastore = server.find_datastore(handle);     // every request: null -> status -100
//   server.NoteMount(row->identity(), handle); server.IsMountedBy(...);
//   server.RemoveClient(row->identity());                // at close
//
// Results: 0 success, -1 for an identity that is not listed (stale or forged; nothing changes),
// otherwise the store's result. Every element is held by shared_ptr, so whoever still holds one
// after its removal keeps valid memory; a removed client row or rule refuses further changes.
//
// Locks, in the order in which they may nest:
//   1. the engine's connections lock (the engine's own);
//   2. the registry's list lock (one per ObjectLists: the FileServer's, a datastore's own);
//   3. a datastore's file-service lock (Datastore::file_service_mutex());
//   leaves: an entry's or a datastore's record lock, the lookup pool's lock.
// The registry itself never holds a list lock while it calls the store, closes files or waits for
// a host-name lookup; store calls run under the element's record lock only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "server/registry/address_entry.h"
#include "server/registry/datastore.h"
#include "server/registry/host_lookup.h"
#include "server/registry/object_lists.h"
#include "store/rostery.h"

namespace tarnwell::registry {

class FileServer : public ObjectLists {
 public:
  FileServer();
  // With another host-name resolver than the system's (tests).
  explicit FileServer(HostResolver resolver);
  // Joins the host-name lookup threads. Destroy the FileServer after the engine and the control
  // interface have stopped.
  ~FileServer();

  // Builds the file-service state of each datastore added from now on.
  using FileServiceFactory = std::function<std::unique_ptr<FileServiceState>(Datastore&)>;
  void set_file_service_factory(FileServiceFactory factory);

  // ---- Datastores ----
  // A new datastore with a copy of the record. from_store: loaded at start-up, not written back.
  // Otherwise (control interface) the record is stored with id -1 and carries the new id; when
  // the store refuses it, nothing is added, the result is null and *store_result says why.
  std::shared_ptr<Datastore> AddDatastore(const DatastoreRecord& record, bool from_store,
                                          int* store_result = nullptr);
  // Unlisted at once (later handle checks fail); deleted from the store; released when its last
  // holder lets it go. 0, or -1 when not listed.
  [[nodiscard]] int RemoveDatastore(uint64_t datastore);
  std::shared_ptr<Datastore> FirstDatastore() const { return first_datastore(); }
  std::shared_ptr<Datastore> NextDatastore(uint64_t after) const { return next_datastore(after); }
  // find_datastore(identity): inherited; null when not listed.

  // ---- Enumeration of client rows and server-wide rules (kClients, kFilters) ----
  // Next of an element that is no longer listed is none: the enumeration ends.
  std::shared_ptr<AddressEntry> FirstEntry(ListKind kind) const { return first_entry(kind); }
  std::shared_ptr<AddressEntry> NextEntry(ListKind kind, uint64_t after) const { return next_entry(kind, after); }
  bool ContainsEntry(ListKind kind, uint64_t identity) const { return contains(kind, identity); }

  // ---- Client table ----
  // A row for a connection: owner is the connection's identity (it owns the connection's open
  // files), link is told when the row is removed. The engine keeps the row's shared_ptr.
  std::shared_ptr<AddressEntry> AddClient(const AddressRecord& record, uint64_t owner,
                                          std::weak_ptr<ClientLink> link = {});
  // Unlists the row; then, outside the list lock, closes the connection's handles in every
  // datastore it mounted and tells its link. 0, or -1 when not listed.
  [[nodiscard]] int RemoveClient(uint64_t client);
  std::shared_ptr<AddressEntry> find_client(uint64_t client) const { return find_entry(ListKind::kClients, client); }
  [[nodiscard]] int GetClientRecord(uint64_t client, AddressRecord* out) const;
  // Copies the 688 bytes in; nothing is stored.
  [[nodiscard]] int SetClientRecord(uint64_t client, const AddressRecord& in);
  // 1 when the row has mounted the datastore, 0 when not, -1 when either is not listed.
  [[nodiscard]] int IsMountedBy(uint64_t client, uint64_t datastore) const;
  // Notes the datastore in the row's mounted list (once). 0, or -1 when either is not listed.
  [[nodiscard]] int NoteMount(uint64_t client, uint64_t datastore);

  // ---- Server-wide IP filter rules (store owner 0) ----
  // persist: stored first with id -1, and the rule held carries the new id; a store error is
  // returned and nothing is added. identity (optional) receives the new rule's identity.
  [[nodiscard]] int AddFilter(const AddressRecord& record, bool persist, uint64_t* identity = nullptr);
  // Deletes the rule from the store, then unlists it; on a store error the rule stays and the
  // error is returned. -1 when not listed.
  [[nodiscard]] int RemoveFilter(uint64_t filter);
  std::shared_ptr<AddressEntry> find_filter(uint64_t filter) const { return find_entry(ListKind::kFilters, filter); }
  [[nodiscard]] int GetFilterRecord(uint64_t filter, AddressRecord* out) const {
    return get_filter_record(filter, out);
  }
  // Copies the record in (the rule keeps its store id) and stores it: the store's result, or -1.
  [[nodiscard]] int SetFilterRecord(uint64_t filter, const AddressRecord& in) {
    return set_filter_record(filter, in, 0);
  }
  // Loads the server-wide rules from the store; the last store result.
  int LoadFilters() { return load_filters(0, true); }

 private:
  explicit FileServer(std::shared_ptr<HostLookups> lookups);

  std::shared_ptr<HostLookups> lookup_pool_;  // joined first at destruction

  mutable std::mutex factory_mutex_;  // guards factory_
  FileServiceFactory factory_;
};

}  // namespace tarnwell::registry
