// A registry over a real store in a temporary home, and records to feed it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server/registry/file_server.h"
#include "store/rostery.h"
#include "tests/support/support.h"

namespace tarnwell::test {

inline DatastoreRecord datastore_record(const std::u16string& name, const std::u16string& path, int32_t id = -1) {
  DatastoreRecord record{};
  std::copy(name.begin(), name.end(), record.name);
  std::copy(path.begin(), path.end(), record.path);
  record.id = id;
  record.check_flags = 3;
  return record;
}

inline AddressRecord address_record(const char* ipv4, uint8_t level = 0, uint8_t name_state = 0,
                                    const char* host = "") {
  AddressRecord record{};
  record.id = -1;
  inet_pton(AF_INET, ipv4, &record.address);
  record.level = level;
  record.name_state = name_state;
  std::snprintf(record.host_name, sizeof record.host_name, "%s", host);
  record.opaque1[0] = 0xA5;  // kept as given
  return record;
}

// The store ids of an owner's rules.
inline std::vector<int32_t> stored_filter_ids(int owner) {
  unsigned bytes = 0;
  int result = GetFilters(owner, nullptr, 0, &bytes);
  if (result == 0 || bytes == 0) return {};
  std::vector<int32_t> ids(bytes / 4);
  EXPECT_EQ(GetFilters(owner, ids.data(), bytes, &bytes), 0);
  ids.resize(bytes / 4);
  return ids;
}

// While it lives, every store call fails: the store file's name points at a folder.
class BrokenStore {
 public:
  explicit BrokenStore(const TempHome& home) {
    if (const char* old = std::getenv("ROSTERY_DB")) old_ = old;
    setenv("ROSTERY_DB", home.path().c_str(), 1);
  }
  ~BrokenStore() {
    if (old_) setenv("ROSTERY_DB", old_->c_str(), 1);
    else unsetenv("ROSTERY_DB");
  }

 private:
  std::optional<std::string> old_;
};

class RegistryTest : public ::testing::Test {
 protected:
  // Lookups of 127.0.0.1 come from /etc/hosts and of documentation addresses fail at once here,
  // but a slow resolver must not fail the tests: the wait is generous and only bounds a hang.
  static bool wait_for_name(const registry::AddressEntry& entry) {
    return wait_until([&] { return entry.name_state() != registry::kNameNone; }, std::chrono::seconds(60));
  }

  TempHome home_;
  registry::FileServer server_;  // destroyed first: joins its lookups while the home still exists
};

}  // namespace tarnwell::test
