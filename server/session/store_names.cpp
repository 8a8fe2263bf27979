// Names as the store and the records hold them.
#include "server/session/store_names.h"

#include <cstring>

#include "platform/text.h"

namespace tarnwell::server {

// Counts units up to the first zero. A field with no zero gives all kRosteryNameUnits units.
std::u16string field_text(const RosteryChar16 (&field)[kRosteryNameUnits]) {
  size_t length = 0;
  while (length < kRosteryNameUnits && field[length] != 0) ++length;
  return std::u16string(field, length);
}

std::vector<int32_t> all_user_ids() {
  unsigned bytes = 0;
  // The first call must report ROSTERY_MORE_DATA with a size; anything else gives the empty list.
  // After four rounds that each keep growing, the result is empty as well.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (getusers("", nullptr, 0, &bytes) != ROSTERY_MORE_DATA || bytes == 0) return {};
    std::vector<int32_t> ids(bytes / sizeof(int32_t));
    unsigned filled = 0;
    const int result =
        getusers("", ids.data(), static_cast<unsigned>(ids.size() * sizeof(int32_t)), &filled);
    if (result == 0) {
      ids.resize(filled / sizeof(int32_t));
      return ids;
    }
    if (result != ROSTERY_MORE_DATA) return {};
    // A user was added between the two calls: ask again.
  }
  return {};
}

// Each listed user costs one getusername call. The first name equal to user ignoring case gives
// the store's spelling.
std::string store_spelling(const std::string& user) {
  for (int32_t id : all_user_ids()) {
    char name[kRosteryTextBytes] = {};
    unsigned length = 0;
    if (getusername(id, name, sizeof name, &length) == 0 && platform::iequals(name, user)) {
      return name;
    }
  }
  return user;
}

}  // namespace tarnwell::server
