// The FileServer's operations on datastores, client rows and server-wide IP filter rules.
#include "server/registry/file_server.h"

#include <cstring>
#include <new>

#include "server/registry/host_lookup.h"

namespace tarnwell::registry {

FileServer::FileServer() : FileServer(std::make_shared<HostLookups>()) {}

FileServer::FileServer(HostResolver resolver) : FileServer(std::make_shared<HostLookups>(std::move(resolver))) {}

FileServer::FileServer(std::shared_ptr<HostLookups> lookups)
    : ObjectLists(lookups), lookup_pool_(std::move(lookups)) {}

FileServer::~FileServer() {
  // Join the lookups before the lists go; their entries stay alive through the jobs anyway.
  lookup_pool_.reset();
}

void FileServer::set_file_service_factory(FileServiceFactory factory) {
  std::lock_guard lock(factory_mutex_);
  factory_ = std::move(factory);
}

std::shared_ptr<Datastore> FileServer::AddDatastore(const DatastoreRecord& record, bool from_store,
                                                    int* store_result) {
  // A null result with *store_result still 0 means the allocation failed rather than the store
  // refusing.
  if (store_result != nullptr) *store_result = 0;
  std::shared_ptr<Datastore> datastore;
  try {
    datastore = std::make_shared<Datastore>(record, lookups_);
    FileServiceFactory factory;
    {
      std::lock_guard lock(factory_mutex_);
      // The factory is copied under the lock and run outside it, so factory_mutex_ is not held
      // while the factory builds the state.
      factory = factory_;
    }
    // The state is installed before append_datastore, so no request can find the datastore listed
    // without its file service.
    if (factory) datastore->set_file_service(factory(*datastore));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!from_store) {
    // A datastore that the store refused would vanish at the next start and give its rules the
    // owner of id -1, so it is not added.
    std::lock_guard lock(datastore->record_mutex_);
    // With id -1 the store adds a new definition, not an edit, and writes its id into the record.
    // This runs under the record lock, like every store call of a datastore.
    datastore->record_.id = -1;
    if (int result = addeditnfstarget(&datastore->record_); result != 0) {
      if (store_result != nullptr) *store_result = result;
      return nullptr;
    }
  }
  append_datastore(datastore);
  return datastore;
}

int FileServer::RemoveDatastore(uint64_t identity) {
  std::shared_ptr<Datastore> datastore = unlink_datastore(identity);
  if (!datastore) return -1;
  // The store deletion's result is ignored: once unlisted, the datastore stays removed and the
  // call reports 0.
  datastore->mark_removed();
  (void)dbdeletenfstarget(datastore->store_id());
  return 0;
}

std::shared_ptr<AddressEntry> FileServer::AddClient(const AddressRecord& in, uint64_t owner,
                                                    std::weak_ptr<ClientLink> link) {
  AddressRecord record = in;
  record.client_mark = 0;
  // Any state other than kNamePresent is reset. For example, name_state 2 with stale text becomes
  // 0 with an empty host_name and client_mark 1, and a lookup is queued.
  if (record.name_state != kNamePresent) {
    record.client_mark = 1;
    record.name_state = kNameNone;
    std::memset(record.host_name, 0, sizeof record.host_name);
  }
  auto entry = std::make_shared<AddressEntry>(record, owner, std::move(link));
  append_entry(ListKind::kClients, entry);
  if (record.name_state == kNameNone) start_lookup(entry);
  return entry;
}

int FileServer::RemoveClient(uint64_t client) {
  std::shared_ptr<AddressEntry> entry = unlink_entry(ListKind::kClients, client);
  if (!entry) return -1;
  AddressEntry::Retired retired = entry->retire();
  // Outside the list lock: closing files takes each datastore's file-service lock.
  for (const auto& held : retired.mounted) {
    // Only the handles owned by this row's connection are closed, and only in datastores still
    // held somewhere.
    if (auto datastore = held.lock()) datastore->close_client_handles(entry->owner());
  }
  if (auto link = retired.link.lock()) link->row_removed();
  return 0;
}

int FileServer::GetClientRecord(uint64_t client, AddressRecord* out) const {
  if (out == nullptr) return -1;
  auto entry = find_client(client);
  if (!entry) return -1;
  // call_store serves as a locked read here. A removed row gives -1 and leaves *out untouched.
  return entry->call_store([out](AddressRecord& record) {
    *out = record;
    return 0;
  }, false);
}

int FileServer::SetClientRecord(uint64_t client, const AddressRecord& in) {
  auto entry = find_client(client);
  if (!entry) return -1;
  // The record is replaced in memory only; a removed row refuses it.
  return entry->replace_record(in) ? 0 : -1;
}

int FileServer::IsMountedBy(uint64_t client, uint64_t datastore_identity) const {
  auto entry = find_client(client);
  auto datastore = find_datastore(datastore_identity);
  if (!entry || !datastore) return -1;
  return entry->is_mounted(*datastore) ? 1 : 0;
}

int FileServer::NoteMount(uint64_t client, uint64_t datastore_identity) {
  auto entry = find_client(client);
  auto datastore = find_datastore(datastore_identity);
  if (!entry || !datastore) return -1;
  // A row removed between find_client and note_mount notes nothing and gives -1.
  return entry->note_mount(datastore) ? 0 : -1;
}

int FileServer::AddFilter(const AddressRecord& record, bool persist, uint64_t* identity) {
  return add_filter(record, persist, 0, true, identity);
}

int FileServer::RemoveFilter(uint64_t filter) {
  auto entry = find_filter(filter);
  if (!entry) return -1;
  // Store first: a rule the store could not delete stays in force, as it will after a restart.
  int result = entry->call_store([](AddressRecord& record) { return DeleteFilter(record.id); }, true);
  if (result != 0) return result;
  (void)unlink_entry(ListKind::kFilters, filter);
  return 0;
}

}  // namespace tarnwell::registry
