// The registry's lists and the filter-rule operations shared by the server and its datastores.
#include "server/registry/object_lists.h"

#include <algorithm>
#include <cstring>

#include "server/registry/address_entry.h"
#include "server/registry/datastore.h"
#include "server/registry/host_lookup.h"

namespace tarnwell::registry {
namespace {

// Linear search comparing each element's identity(); the first match wins, and end() means not
// listed. Every caller holds the lists' lock while it uses the iterator.
template <typename T>
auto position(const std::vector<std::shared_ptr<T>>& list, uint64_t identity) {
  return std::find_if(list.begin(), list.end(),
                      [identity](const std::shared_ptr<T>& element) { return element->identity() == identity; });
}

template <typename T>
std::shared_ptr<T> find_in(const std::vector<std::shared_ptr<T>>& list, uint64_t identity) {
  auto it = position(list, identity);
  return it == list.end() ? nullptr : *it;
}

// When after is not listed, or names the last element, this gives nullptr. So a first/next walk
// whose current element was removed between two calls ends there rather than starting over.
template <typename T>
std::shared_ptr<T> next_in(const std::vector<std::shared_ptr<T>>& list, uint64_t after) {
  auto it = position(list, after);
  if (it == list.end() || ++it == list.end()) return nullptr;
  return *it;
}

// The shared_ptr is moved out before erase, so the caller receives the list's reference and the
// element is destroyed only when the caller lets it go.
template <typename T>
std::shared_ptr<T> unlink_from(std::vector<std::shared_ptr<T>>& list, uint64_t identity) {
  auto it = position(list, identity);
  if (it == list.end()) return nullptr;
  std::shared_ptr<T> element = std::move(*it);
  list.erase(it);
  return element;
}

}  // namespace

ObjectLists::ObjectLists(std::weak_ptr<HostLookups> lookups) : lookups_(std::move(lookups)) {}

ObjectLists::~ObjectLists() = default;

// Only the Clients and Filters kinds have an entry list; kDatastores and any other value give
// nullptr, which callers turn into "nothing found" or a no-op.
const ObjectLists::EntryList* ObjectLists::entry_list(ListKind kind) const {
  switch (kind) {
    case ListKind::kClients: return &clients_;
    case ListKind::kFilters: return &filters_;
    default: return nullptr;
  }
}

// The non-const overload forwards to the const one; the lists it points at are members of this
// non-const object.
ObjectLists::EntryList* ObjectLists::entry_list(ListKind kind) {
  return const_cast<EntryList*>(static_cast<const ObjectLists*>(this)->entry_list(kind));
}

std::shared_ptr<Datastore> ObjectLists::first_datastore() const {
  std::lock_guard lock(mutex_);
  return datastores_.empty() ? nullptr : datastores_.front();
}

std::shared_ptr<Datastore> ObjectLists::next_datastore(uint64_t after) const {
  std::lock_guard lock(mutex_);
  return next_in(datastores_, after);
}

std::shared_ptr<Datastore> ObjectLists::find_datastore(uint64_t identity) const {
  std::lock_guard lock(mutex_);
  return find_in(datastores_, identity);
}

std::shared_ptr<AddressEntry> ObjectLists::first_entry(ListKind kind) const {
  std::lock_guard lock(mutex_);
  const EntryList* list = entry_list(kind);
  return list == nullptr || list->empty() ? nullptr : list->front();
}

std::shared_ptr<AddressEntry> ObjectLists::next_entry(ListKind kind, uint64_t after) const {
  std::lock_guard lock(mutex_);
  const EntryList* list = entry_list(kind);
  return list == nullptr ? nullptr : next_in(*list, after);
}

std::shared_ptr<AddressEntry> ObjectLists::find_entry(ListKind kind, uint64_t identity) const {
  std::lock_guard lock(mutex_);
  const EntryList* list = entry_list(kind);
  return list == nullptr ? nullptr : find_in(*list, identity);
}

// Takes no lock itself: both find calls lock mutex_, and std::mutex is not recursive, so locking
// here first would deadlock.
bool ObjectLists::contains(ListKind kind, uint64_t identity) const {
  if (kind == ListKind::kDatastores) return find_datastore(identity) != nullptr;
  return find_entry(kind, identity) != nullptr;
}

void ObjectLists::append_datastore(std::shared_ptr<Datastore> datastore) {
  std::lock_guard lock(mutex_);
  datastores_.push_back(std::move(datastore));
}

std::shared_ptr<Datastore> ObjectLists::unlink_datastore(uint64_t identity) {
  std::lock_guard lock(mutex_);
  return unlink_from(datastores_, identity);
}

// An entry appended under a kind without a list is dropped.
void ObjectLists::append_entry(ListKind kind, std::shared_ptr<AddressEntry> entry) {
  std::lock_guard lock(mutex_);
  if (EntryList* list = entry_list(kind)) list->push_back(std::move(entry));
}

std::shared_ptr<AddressEntry> ObjectLists::unlink_entry(ListKind kind, uint64_t identity) {
  std::lock_guard lock(mutex_);
  EntryList* list = entry_list(kind);
  return list == nullptr ? nullptr : unlink_from(*list, identity);
}

// Once the pool is gone the weak pointer no longer locks, no lookup is queued, and the entry keeps
// the name state it has.
void ObjectLists::start_lookup(const std::shared_ptr<AddressEntry>& entry) const {
  if (auto lookups = lookups_.lock()) lookups->start(entry);
}

int ObjectLists::add_filter(const AddressRecord& in, bool persist, int owner, bool server_wide,
                            uint64_t* identity) {
  // The caller's record is copied so that clearing client_mark and the name fields does not change
  // it.
  AddressRecord record = in;
  record.client_mark = 0;
  // Every state other than present becomes kNameNone, and that is what queues the lookup below.
  if (record.name_state != kNamePresent) {
    record.name_state = kNameNone;
    if (server_wide) std::memset(record.host_name, 0, sizeof record.host_name);
  }
  if (persist) {
    // The rule held in memory carries the id the store gives it.
    record.id = -1;
    // A store failure returns before anything is listed, so the rule then exists neither in the
    // store nor in memory.
    if (int result = addeditfilter(owner, &record); result != 0) return result;
  }
  // A filter rule has no client link.
  auto entry = std::make_shared<AddressEntry>(record, 0, std::weak_ptr<ClientLink>());
  append_entry(ListKind::kFilters, entry);
  if (record.name_state == kNameNone) start_lookup(entry);
  // identity is optional; callers that pass nullptr only learn success or failure.
  if (identity != nullptr) *identity = entry->identity();
  return 0;
}

int ObjectLists::load_filters(int owner, bool server_wide) {
  unsigned bytes = 0;
  int result = GetFilters(owner, nullptr, 0, &bytes);
  if (bytes == 0 || (result != 0 && result != ROSTERY_MORE_DATA)) return result;
  // The id buffer is rounded up to whole ids. If the second call reports more bytes than the
  // buffer holds, only the buffer is read: 12 bytes give 3 ids, a reply of 16 still reads 3.
  std::vector<int32_t> ids((bytes + sizeof(int32_t) - 1) / sizeof(int32_t));
  unsigned size = bytes;
  result = GetFilters(owner, ids.data(), size, &bytes);
  if (result != 0) return result;
  size_t count = std::min<size_t>(bytes, size) / sizeof(int32_t);
  for (size_t i = 0; i < count; ++i) {
    AddressRecord record{};
    record.id = ids[i];
    // result holds only the latest LoadFilter result. If rule 2 of 3 fails and rule 3 loads, the
    // function returns 0.
    result = LoadFilter(&record);
    // A rule that cannot be read is skipped; the others still load.
    if (result == 0) (void)add_filter(record, false, owner, server_wide, nullptr);
  }
  return result;
}

// A null out or an unlisted identity gives -1. Otherwise the copy is taken inside the call_store
// callback, which receives the entry's record.
int ObjectLists::get_filter_record(uint64_t identity, AddressRecord* out) const {
  if (out == nullptr) return -1;
  auto entry = find_entry(ListKind::kFilters, identity);
  if (!entry) return -1;
  return entry->call_store([out](AddressRecord& record) {
    *out = record;
    return 0;
  }, false);
}

int ObjectLists::set_filter_record(uint64_t identity, const AddressRecord& in, int owner) {
  auto entry = find_entry(ListKind::kFilters, identity);
  if (!entry) return -1;
  // The rule keeps its own store id: a record that named another id would overwrite that rule.
  return entry->call_store([&](AddressRecord& record) {
    // Example: in.id 7 on a rule stored as 3 writes id 3. The in-memory record takes the new
    // values before addeditfilter runs, and it keeps them when the store write fails.
    int32_t id = record.id;
    record = in;
    record.id = id;
    return addeditfilter(owner, &record);
  }, false);
}

}  // namespace tarnwell::registry
