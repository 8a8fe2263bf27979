// Helpers for the store's tests.
#include "tests/store/store_fixture.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <sstream>

namespace tarnwell::test {

std::vector<int32_t> list_all(const ListCall& call) {
  // 12345 is a sentinel, so a call that leaves the count untouched fails the next check.
  unsigned bytes = 12345;
  int result = call(nullptr, 0, &bytes);
  // A 0 answer to the size query means an empty list, which must report 0 bytes.
  if (result == 0) {
    EXPECT_EQ(bytes, 0u);
    return {};
  }
  EXPECT_EQ(result, ROSTERY_MORE_DATA);
  // Any other result, such as ROSTERY_ERR_NOT_FOUND, has already failed the test and gives an
  // empty vector.
  if (result != ROSTERY_MORE_DATA) return {};
  // Every entry is one int32_t id, so the size must be a multiple of 4.
  EXPECT_EQ(bytes % 4, 0u);
  std::vector<int32_t> ids(bytes / 4);
  // The buffer is exactly the reported size and there is no retry, so a list that grows between
  // the two calls fails here.
  EXPECT_EQ(call(ids.data(), bytes, &bytes), 0);
  // Resized by the count written back, which may be less than the buffer.
  ids.resize(bytes / 4);
  return ids;
}

ListCall users_of(const std::string& group) {
  // group is captured by value, so the ListCall outlives the caller's string.
  return [group](void* buffer, unsigned size, unsigned* bytes) { return getusers(group.c_str(), buffer, size, bytes); };
}

ListCall all_groups() {
  return [](void* buffer, unsigned size, unsigned* bytes) {
    *bytes = size;
    return getgroups2("", buffer, bytes);
  };
}

ListCall filters_of(int owner) {
  return [owner](void* buffer, unsigned size, unsigned* bytes) { return GetFilters(owner, buffer, size, bytes); };
}

int32_t user_id(const std::string& name) {
  for (int32_t id : list_all(users_of(""))) {
    char text[256] = {};
    unsigned length = 0;
    // The names are compared with strcasecmp, so "Carol" finds "carol"; the search goes through
    // every user and gives 0 when none matches.
    if (getusername(id, text, sizeof text, &length) == 0 && strcasecmp(text, name.c_str()) == 0) return id;
  }
  return 0;
}

int32_t group_id(const std::string& name) {
  for (int32_t id : list_all(all_groups())) {
    char text[256] = {};
    if (getgroupname(id, text, sizeof text) == 0 && strcasecmp(text, name.c_str()) == 0) return id;
  }
  return 0;
}

int32_t add_user(const std::string& name, const std::string& password) {
  EXPECT_EQ(addedituser(-1, name.c_str(), password.c_str(), 0, "", 0), 0) << name;
  // The id comes from a lookup by name after the add, so a refused add gives 0 or the id of a user
  // of the same name.
  return user_id(name);
}

int32_t add_group(const std::string& name) {
  EXPECT_EQ(addeditgroup(-1, name.c_str(), 0), 0) << name;
  return group_id(name);
}

int32_t add_datastore(const std::string& name, int check_flags) {
  DatastoreRecord record{};
  record.id = -1;
  // Each char is widened on its own, so only ASCII names keep their characters.
  for (size_t i = 0; i < name.size(); ++i) record.name[i] = static_cast<char16_t>(name[i]);
  record.path[0] = u'/';
  record.check_flags = check_flags;
  // record.id is -1 for an add, and the store writes the new id into it.
  EXPECT_EQ(addeditnfstarget(&record), 0) << name;
  return record.id;
}

int32_t add_filter(int owner, const char* address, int level) {
  AddressRecord record{};
  record.id = -1;
  record.address = ipv4(address);
  record.level = static_cast<uint8_t>(level);
  EXPECT_EQ(addeditfilter(owner, &record), 0) << address;
  return record.id;
}

DatastoreRecord patterned_datastore(uint8_t seed, const std::u16string& name) {
  DatastoreRecord record;
  auto* bytes = reinterpret_cast<uint8_t*>(&record);
  // Byte i becomes (i × 7 + seed + 1) mod 256; with seed 1, bytes 0 and 1 are 2 and 9.
  for (size_t i = 0; i < sizeof record; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed + 1);
  std::memset(record.name, 0, sizeof record.name);
  std::copy(name.begin(), name.end(), record.name);
  // The last name unit is left non-zero after the terminator, so a store that drops bytes past the
  // terminator fails the compare.
  record.name[255] = 0x4141;          // bytes past the terminator are kept too
  record.path[200] = 0;               // a path of 200 patterned units
  record.id = -1;
  return record;
}

AddressRecord patterned_filter(uint8_t seed, uint8_t level) {
  AddressRecord record;
  auto* bytes = reinterpret_cast<uint8_t*>(&record);
  // Byte i becomes (i × 13 + seed + 1) mod 256, and then the texts, level and id are fixed.
  for (size_t i = 0; i < sizeof record; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed + 1);
  record.host_name[100] = 0;
  record.user_name[250] = 0;
  record.level = level;
  record.id = -1;
  return record;
}

uint32_t ipv4(const char* text) {
  in_addr address{};
  // inet_pton returns 1 only for a valid dotted IPv4 address; s_addr is in network byte order.
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return address.s_addr;
}

std::string snapshot() {
  std::ostringstream out;
  // Appends every byte as two lowercase hex digits and ends the line, so records compare byte for
  // byte as text.
  auto hex = [&](const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    static const char* digits = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) out << digits[bytes[i] >> 4] << digits[bytes[i] & 15];
    out << "\n";
  };
  for (int32_t id : list_all(users_of(""))) {
    char name[256] = {}, password[256] = {}, groups[1024] = {};
    unsigned length = 0;
    long long quota = 0;
    EXPECT_EQ(getusername(id, name, sizeof name, &length), 0);
    // checkuseraccess supplies the stored password for the user's name.
    EXPECT_EQ(checkuseraccess(name, password), 0);
    EXPECT_EQ(getuserquote(id, &quota), 0);
    EXPECT_EQ(getusergroupnames(name, groups, sizeof groups), 0);
    out << "user " << id << " " << name << " " << password << " " << quota << " [" << groups << "]\n";
  }
  for (int32_t id : list_all(all_groups())) {
    char name[256] = {};
    EXPECT_EQ(getgroupname(id, name, sizeof name), 0);
    out << "group " << id << " " << name << "\n";
  }
  // Owner 0 holds the server-wide rules; each datastore's owner is added in the loop below, so its
  // rules are listed after the datastores.
  std::vector<int> owners = {0};
  for (int32_t id : list_all(GetNFSTargets)) {
    DatastoreRecord record{};
    record.id = id;
    EXPECT_EQ(LoadNFSTarget(&record), 0);
    out << "datastore " << id << " ";
    hex(&record, sizeof record);
    for (int32_t group : list_all([id](void* b, unsigned s, unsigned* n) { return getnfstargetgroups(id, b, s, n); })) {
      int level = -1;
      EXPECT_EQ(getnfstargetchapaccess(id, group, 0, &level), 0);
      out << "  link " << group << " " << level << "\n";
    }
    owners.push_back(id + ROSTERY_DATASTORE_FILTER_OWNER);
  }
  for (int owner : owners) {
    for (int32_t id : list_all(filters_of(owner))) {
      AddressRecord record{};
      record.id = id;
      EXPECT_EQ(LoadFilter(&record), 0);
      out << "filter " << owner << " ";
      hex(&record, sizeof record);
    }
  }
  ServerConfig config;
  // config is not initialised, so the load must fill every byte for two snapshots to match.
  EXPECT_EQ(LoadServerConfig(&config), 0);
  out << "config ";
  hex(&config, sizeof config);
  return out.str();
}

}  // namespace tarnwell::test
