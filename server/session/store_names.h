// Names as the store and the records hold them: record text fields and the user list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/rostery.h"

namespace tarnwell::server {

// A record's zero-terminated UTF-16 field (a name or a path).
std::u16string field_text(const RosteryChar16 (&field)[kRosteryNameUnits]);

// Every user id of the store; empty when there are none or the store fails.
std::vector<int32_t> all_user_ids();

// The store's spelling of a user name (names are looked up ignoring case); the name itself when
// the store does not know it.
std::string store_spelling(const std::string& user);

}  // namespace tarnwell::server
