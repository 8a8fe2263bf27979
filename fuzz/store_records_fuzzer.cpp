// Fuzz target: the store's handling of records that arrive as foreign bytes (through the control
// interface or the web administration): a datastore record, a filter rule or the server
// configuration is stored and loaded back, with no terminator promised in any text field.
// Input: a selector byte, a filter owner (4 bytes), then the record's bytes (zero-padded).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "store/rostery.h"

namespace {

using tarnwell::fuzz::expect;

template <typename Record>
Record record_from(tarnwell::fuzz::InputReader& in) {
  Record record{};
  const auto bytes = in.bytes(sizeof record);
  std::memcpy(&record, bytes.data(), bytes.size());
  return record;
}

// The store's lists are read whole, as the administration pages do.
void read_list(int (*list)(void*, unsigned, unsigned*)) {
  unsigned bytes = 0;
  (void)list(nullptr, 0, &bytes);
  std::vector<uint8_t> buffer(bytes);
  (void)list(buffer.data(), bytes, &bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tarnwell::fuzz::fuzz_home();
  tarnwell::fuzz::InputReader in(data, size);
  const uint8_t selector = in.u8() % 3;
  const int owner = static_cast<int>(in.u32() % 40000);

  if (selector == 0) {
    DatastoreRecord record = record_from<DatastoreRecord>(in);
    record.id = -1;
    const DatastoreRecord sent = record;
    if (addeditnfstarget(&record) == 0) {
      expect(record.id > 0, "stored datastore without an id");
      DatastoreRecord loaded{};
      loaded.id = record.id;
      expect(LoadNFSTarget(&loaded) == 0, "LoadNFSTarget of a stored datastore");
      DatastoreRecord expected = sent;
      expected.id = record.id;
      expect(std::memcmp(&loaded, &expected, sizeof loaded) == 0, "datastore record not given back byte for byte");
      read_list(GetNFSTargets);
      expect(dbdeletenfstarget(record.id) == 0, "dbdeletenfstarget");
    }
  } else if (selector == 1) {
    AddressRecord record = record_from<AddressRecord>(in);
    record.id = -1;
    if (addeditfilter(owner, &record) == 0) {
      AddressRecord loaded{};
      loaded.id = record.id;
      expect(LoadFilter(&loaded) == 0, "LoadFilter of a stored rule");
      expect(loaded.address == record.address && loaded.level == record.level, "rule fields not given back");
      unsigned bytes = 0;
      (void)GetFilters(owner, nullptr, 0, &bytes);
      std::vector<uint8_t> buffer(bytes);
      (void)GetFilters(owner, buffer.data(), bytes, &bytes);
      expect(DeleteFilter(record.id) == 0, "DeleteFilter");
    }
  } else {
    const ServerConfig config = record_from<ServerConfig>(in);
    if (SaveServerConfig(&config) == 0) {
      ServerConfig loaded{};
      expect(LoadServerConfig(&loaded) == 0, "LoadServerConfig after a save");
      expect(loaded.address == config.address && loaded.port == config.port &&
                 loaded.control_address == config.control_address && loaded.control_port == config.control_port,
             "configuration fields not given back");
      expect(std::memchr(loaded.admin_name, 0, sizeof loaded.admin_name) != nullptr &&
                 std::memchr(loaded.admin_password, 0, sizeof loaded.admin_password) != nullptr,
             "loaded configuration text without a terminator");
    }
  }
  return 0;
}
