// Client rows and IP filter rules.
#include "server/registry/address_entry.h"

#include <algorithm>
#include <cstring>

#include "platform/identity.h"

namespace tarnwell::registry {

AddressEntry::AddressEntry(const AddressRecord& record, uint64_t owner, std::weak_ptr<ClientLink> link)
    : identity_(platform::new_identity()), owner_(owner), record_(record), link_(std::move(link)) {}

bool AddressEntry::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

AddressRecord AddressEntry::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

int32_t AddressEntry::store_id() const {
  std::lock_guard lock(mutex_);
  return record_.id;
}

uint32_t AddressEntry::address() const {
  std::lock_guard lock(mutex_);
  return record_.address;
}

uint8_t AddressEntry::name_state() const {
  std::lock_guard lock(mutex_);
  return record_.name_state;
}

void AddressEntry::add_traffic(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (!removed_) record_.traffic += bytes;
}

void AddressEntry::set_user_name(std::u16string_view name) {
  std::lock_guard lock(mutex_);
  if (removed_) return;
  // One unit of user_name is always held back, so after the fill the last unit stays u'\0' and
  // terminates the name. With room for N units, a name of N units or more is cut to N-1 units.
  size_t units = std::min(name.size(), std::size(record_.user_name) - 1);
  // Clearing the whole array first keeps a shorter new name from leaving the tail of a longer
  // earlier name behind it.
  std::fill(std::begin(record_.user_name), std::end(record_.user_name), u'\0');
  std::copy_n(name.data(), units, record_.user_name);
}

bool AddressEntry::is_mounted(const Datastore& datastore) const {
  std::lock_guard lock(mutex_);
  // A datastore that has expired locks to null, so it never matches a live one. Expired pointers
  // are left in place here, because this method is const; note_mount prunes them.
  return std::any_of(mounted_.begin(), mounted_.end(),
                     [&](const std::weak_ptr<Datastore>& held) { return held.lock().get() == &datastore; });
}

bool AddressEntry::note_mount(const std::shared_ptr<Datastore>& datastore) {
  std::lock_guard lock(mutex_);
  if (removed_) return false;
  // Forget datastores that are gone while walking; the list stays as short as what is mounted.
  std::erase_if(mounted_, [](const std::weak_ptr<Datastore>& held) { return held.expired(); });
  // Mounts are compared by shared_ptr identity, so mounting the same datastore again is noted only
  // once. The result is still true.
  bool present = std::any_of(mounted_.begin(), mounted_.end(),
                             [&](const std::weak_ptr<Datastore>& held) { return held.lock() == datastore; });
  if (!present) mounted_.push_back(datastore);
  return true;
}

bool AddressEntry::replace_record(const AddressRecord& record) {
  std::lock_guard lock(mutex_);
  if (removed_) return false;
  record_ = record;
  return true;
}

AddressEntry::Retired AddressEntry::retire() {
  std::lock_guard lock(mutex_);
  removed_ = true;
  // The members are cleared after the moves because a moved-from vector and weak_ptr need not be
  // empty. A second retire() therefore hands out nothing, so handles are closed and the link is
  // told only once.
  Retired retired{std::move(mounted_), std::move(link_)};
  mounted_.clear();
  link_.reset();
  return retired;
}

void AddressEntry::set_lookup_result(uint32_t address, const char* name) {
  std::lock_guard lock(mutex_);
  // The address check drops a name looked up for an address that replace_record has changed since.
  // The state check keeps a name or failure set through SetClientRecord meanwhile.
  if (removed_ || record_.address != address || record_.name_state != kNameNone) return;
  if (name == nullptr) {
    record_.name_state = kNameFailed;
    return;
  }
  std::memset(record_.host_name, 0, sizeof record_.host_name);
  // At most size-1 bytes are copied onto the zeroed array, so host_name always ends in a zero
  // byte, even for a name that fills the buffer.
  std::memcpy(record_.host_name, name, strnlen(name, sizeof record_.host_name - 1));
  record_.name_state = kNamePresent;
}

}  // namespace tarnwell::registry
