// A datastore's record, its store calls and its own IP filter rules.
#include "server/registry/datastore.h"

#include "platform/identity.h"
#include "server/registry/address_entry.h"

namespace tarnwell::registry {

Datastore::Datastore(const DatastoreRecord& record, std::weak_ptr<HostLookups> lookups)
    : identity_(platform::new_identity()), lists_(std::move(lookups)), record_(record) {}

Datastore::~Datastore() = default;

DatastoreRecord Datastore::record() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

int32_t Datastore::store_id() const {
  std::lock_guard lock(record_mutex_);
  return record_.id;
}

int Datastore::GetRecord(DatastoreRecord* out) const {
  if (out == nullptr) return -1;
  *out = record();
  return 0;
}

int Datastore::SetRecord(const DatastoreRecord& in) {
  std::lock_guard lock(record_mutex_);
  // The datastore keeps its own store id: a record that named another id would overwrite that
  // datastore's definition in the store (or create a new one for -1).
  int32_t id = record_.id;
  record_ = in;
  record_.id = id;
  return addeditnfstarget(&record_);
}

int Datastore::SetEnabled(bool enabled) {
  std::lock_guard lock(record_mutex_);
  record_.enabled = enabled ? 1 : 0;
  return addeditnfstarget(&record_);
}

int Datastore::LinkChapGroup(const char* group, int reserved, int level) {
  return linknfstargetchap(store_id(), group, reserved, level);
}

int Datastore::AddFilter(const AddressRecord& record, bool persist, uint64_t* identity) {
  return lists_.add_filter(record, persist, filter_owner(), false, identity);
}

int Datastore::RemoveFilter(uint64_t filter) {
  auto entry = lists_.unlink_entry(ListKind::kFilters, filter);
  if (!entry) return -1;
  // Out of memory first, then out of the store: a failing store call is reported, and the
  // rule comes back with the next start.
  int32_t id = entry->store_id();
  (void)entry->retire();
  return DeleteFilter(id);
}

std::shared_ptr<AddressEntry> Datastore::FirstFilter() const { return lists_.first_entry(ListKind::kFilters); }

std::shared_ptr<AddressEntry> Datastore::NextFilter(uint64_t after) const {
  return lists_.next_entry(ListKind::kFilters, after);
}

std::shared_ptr<AddressEntry> Datastore::find_filter(uint64_t filter) const {
  return lists_.find_entry(ListKind::kFilters, filter);
}

int Datastore::GetFilterRecord(uint64_t filter, AddressRecord* out) const {
  return lists_.get_filter_record(filter, out);
}

int Datastore::SetFilterRecord(uint64_t filter, const AddressRecord& in) {
  return lists_.set_filter_record(filter, in, filter_owner());
}

int Datastore::LoadFilters() { return lists_.load_filters(filter_owner(), false); }

void Datastore::set_file_service(std::unique_ptr<FileServiceState> state) {
  std::lock_guard lock(file_service_mutex_);
  file_service_ = std::move(state);
}

void Datastore::close_client_handles(uint64_t owner) {
  std::lock_guard lock(file_service_mutex_);
  if (file_service_) file_service_->close_client_handles(owner);
}

}  // namespace tarnwell::registry
