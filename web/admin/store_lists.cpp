// The two-call list protocol of the store, once.
#include "web/admin/store_lists.h"

#include <algorithm>
#include <cstring>

#include "store/rostery.h"

namespace tarnwell::admin {

namespace {

// Calls list(buffer, size, &bytes) with the size protocol; a list that grows between the two
// calls is asked again a few times.
template <typename List>
std::optional<std::vector<int32_t>> ids_of(List list) {
  // The first call with no buffer asks for the size: 0 with bytes 0 is an empty list,
  // ROSTERY_MORE_DATA reports the bytes needed, anything else fails.
  unsigned bytes = 0;
  int result = list(nullptr, 0, &bytes);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (result == 0 && bytes == 0) return std::vector<int32_t>();
    if (result != ROSTERY_MORE_DATA) return std::nullopt;
    // Rounded up to whole ids, e.g. bytes 10 gives 3 ids and a size of 12.
    std::vector<int32_t> ids((bytes + 3) / 4);
    unsigned size = static_cast<unsigned>(ids.size() * 4);
    // If the list grew meanwhile, this returns ROSTERY_MORE_DATA with the new size and the loop
    // asks again, at most four times in all.
    result = list(ids.data(), size, &bytes);
    if (result == 0) {
      // Keeps only the ids the store reports as written, never more than the vector holds.
      ids.resize(std::min<size_t>(ids.size(), bytes / 4));
      return ids;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<int32_t>> store_users(const std::string& group) {
  return ids_of([&](void* buffer, unsigned size, unsigned* bytes) { return getusers(group.c_str(), buffer, size, bytes); });
}

std::optional<std::vector<int32_t>> store_groups() {
  return ids_of([](void* buffer, unsigned size, unsigned* bytes) {
    *bytes = size;
    return getgroups2("", buffer, bytes);
  });
}

std::optional<std::vector<int32_t>> store_datastore_groups(int32_t datastore_id) {
  return ids_of([&](void* buffer, unsigned size, unsigned* bytes) {
    return getnfstargetgroups(datastore_id, buffer, size, bytes);
  });
}

std::optional<std::string> store_user_name(int32_t id) {
  char name[kRosteryTextBytes] = {};
  unsigned length = 0;
  if (getusername(id, name, sizeof name, &length) != 0) return std::nullopt;
  return std::string(name, strnlen(name, sizeof name));
}

std::optional<std::string> store_group_name(int32_t id) {
  char name[kRosteryTextBytes] = {};
  if (getgroupname(id, name, sizeof name) != 0) return std::nullopt;
  return std::string(name, strnlen(name, sizeof name));
}

}  // namespace tarnwell::admin
