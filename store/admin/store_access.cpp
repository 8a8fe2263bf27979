// tarnwell-admin's use of the store.
#include "store/admin/store_access.h"

#include <iostream>

#include "store/admin/utf16.h"
#include "store/rostery.h"

namespace tarnwell::admin {
namespace {

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A-Z are folded; every other byte, including UTF-8 multibyte text, must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int find_by_name(const std::function<int(void*, unsigned, unsigned*)>& list,
                 const std::function<std::string(int32_t)>& name_of, const std::string& name,
                 int32_t* id) {
  std::vector<int32_t> ids;
  // A listing error is returned as it is. Otherwise the first id whose name matches wins.
  if (int result = list_ids(list, &ids); result != 0) return result;
  for (int32_t candidate : ids) {
    if (equal_ignoring_ascii_case(name_of(candidate), name)) {
      *id = candidate;
      return 0;
    }
  }
  return ROSTERY_ERR_NOT_FOUND;
}

}  // namespace

int list_ids(const std::function<int(void*, unsigned, unsigned*)>& call, std::vector<int32_t>* ids) {
  unsigned bytes = 0;
  // The first call gets only the needed byte count. For example, 12 bytes means room for three ids
  // is allocated in the first round.
  int result = call(nullptr, 0, &bytes);
  // A few rounds, in case another program keeps adding entries between the two calls.
  for (int round = 0; round < 8 && result == ROSTERY_MORE_DATA; ++round) {
    ids->assign(bytes / sizeof(int32_t), 0);
    unsigned size = static_cast<unsigned>(ids->size() * sizeof(int32_t));
    result = call(ids->data(), size, &bytes);
  }
  if (result != 0) {
    // On any failure the vector is emptied, so callers that ignore the result see no ids.
    ids->clear();
    return result;
  }
  // The vector is cut to the bytes the last call reported, which can be fewer than were allocated
  // when entries were removed in between.
  ids->resize(bytes / sizeof(int32_t));
  return 0;
}

int find_user_id(const std::string& name, int32_t* id) {
  return find_by_name([](void* b, unsigned s, unsigned* n) { return getusers("", b, s, n); }, user_name,
                      name, id);
}

int find_group_id(const std::string& name, int32_t* id) {
  auto list = [](void* buffer, unsigned size, unsigned* bytes) {
    *bytes = size;
    return getgroups2("", buffer, bytes);
  };
  return find_by_name(list, group_name, name, id);
}

int find_datastore_id(const std::string& name, int32_t* id) {
  std::vector<int32_t> ids;
  if (int result = list_ids(GetNFSTargets, &ids); result != 0) return result;
  for (int32_t candidate : ids) {
    DatastoreRecord record{};
    record.id = candidate;
    // Records that fail to load are skipped. The comparison is on the UTF-8 form and is
    // case-sensitive, unlike find_by_name.
    if (LoadNFSTarget(&record) == 0 && utf16_to_utf8(record.name, kRosteryNameUnits) == name) {
      *id = candidate;
      return 0;
    }
  }
  return ROSTERY_ERR_NOT_FOUND;
}

std::string user_name(int32_t id) {
  char name[kRosteryTextBytes] = {};
  unsigned length = 0;
  // The buffer is zero-filled, so std::string stops at the first zero; any failure gives "", which
  // callers treat as removed.
  return getusername(id, name, sizeof name, &length) == 0 ? std::string(name) : std::string();
}

std::string group_name(int32_t id) {
  char name[kRosteryTextBytes] = {};
  return getgroupname(id, name, sizeof name) == 0 ? std::string(name) : std::string();
}

std::string describe(int result) {
  switch (result) {
    case 0:
      return "done";
    case ROSTERY_ERR_INVALID:
      return "not a valid name or value (names: 1-255 bytes of UTF-8, no control characters, "
             "',', '/' or '\\', not \".\" or \"..\")";
    case ROSTERY_ERR_NOT_FOUND:
      return "not found";
    case ROSTERY_ERR_EXISTS:
      return "the name is already taken";
    case ROSTERY_ERR_BUSY:
      return "the store is locked by another program; try again";
    case ROSTERY_ERR_STORE:
      return "the store file cannot be opened, read or written";
    case ROSTERY_MORE_DATA:
      return "the store changed while it was read; try again";
    default:
      // Codes without their own text are shown by number.
      return "store error " + std::to_string(result);
  }
}

std::optional<std::string> read_stdin_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  // One trailing '\r' is dropped so that a password piped with CRLF line ends keeps no stray
  // character.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tarnwell::admin
