// The control procedures over the registry: thin routines that check the record size, find the
// named element by membership and call the registry operation.
#include "server/control/registry_control_service.h"

#include <cstring>

#include "control/control_interface.h"

namespace tarnwell::server {
namespace {

using registry::ListKind;

// Records cross the wire by memcpy, so their sizes must equal the control interface's record sizes
// exactly.
static_assert(sizeof(DatastoreRecord) == control::kDatastoreRecordSize);
static_assert(sizeof(AddressRecord) == control::kAddressRecordSize);

// Handles on the wire are signed; identities are below 2^53, so the cast never changes a value,
// and a negative handle simply names nothing.
uint64_t identity(int64_t handle) { return static_cast<uint64_t>(handle); }

// A null element gives 0, the handle with which the enumerations here end.
template <typename Element>
int64_t handle_of(const std::shared_ptr<Element>& element) {
  return element ? static_cast<int64_t>(element->identity()) : 0;
}

// Copying the bytes means the caller's buffer need not be aligned for Record.
template <typename Record>
Record read_record(const uint8_t* bytes) {
  Record record;
  std::memcpy(&record, bytes, sizeof(Record));
  return record;
}

}  // namespace

int32_t RegistryControlService::CtlAddDatastore(int64_t* new_handle, const uint8_t* record,
                                                uint32_t count) {
  *new_handle = 0;
  if (count != sizeof(DatastoreRecord)) return kBadRecordSize;
  auto in = read_record<DatastoreRecord>(record);
  // The id in the caller's record is replaced with -1 before the registry sees it.
  in.id = -1;
  int store_result = 0;
  auto datastore = server_.AddDatastore(in, false, &store_result);
  // If AddDatastore fails without setting a store result, kNoDatastore reports the failure instead
  // of a success code.
  if (!datastore) return store_result != 0 ? store_result : kNoDatastore;
  *new_handle = handle_of(datastore);
  return 0;
}

int32_t RegistryControlService::CtlNextDatastore(int64_t handle, int64_t* next_handle) {
  // Handle 0 starts the enumeration at the first datastore.
  if (handle == 0) {
    *next_handle = handle_of(server_.FirstDatastore());
    return 0;
  }
  // Unlike the enumerations of clients and filters, an unknown datastore handle is an error here.
  if (!server_.find_datastore(identity(handle))) return -1;
  *next_handle = handle_of(server_.NextDatastore(identity(handle)));
  return 0;
}

int32_t RegistryControlService::CtlGetDatastore(int64_t handle, uint8_t* record,
                                                uint32_t count) {
  if (count != sizeof(DatastoreRecord)) return kBadRecordSize;
  auto datastore = server_.find_datastore(identity(handle));
  if (!datastore) return -1;
  // The record is copied through a local so that the caller's buffer need not be aligned.
  DatastoreRecord out = datastore->record();
  std::memcpy(record, &out, sizeof(out));
  return 0;
}

int32_t RegistryControlService::CtlSetDatastore(int64_t handle, const uint8_t* record,
                                                uint32_t count) {
  if (count != sizeof(DatastoreRecord)) return kBadRecordSize;
  auto datastore = server_.find_datastore(identity(handle));
  if (!datastore) return -1;
  // SetRecord's result is passed through as the procedure's result.
  return datastore->SetRecord(read_record<DatastoreRecord>(record));
}

int32_t RegistryControlService::CtlEnableDatastore(int64_t handle, int32_t flag) {
  auto datastore = server_.find_datastore(identity(handle));
  if (!datastore) return -1;
  // Any non-zero flag enables.
  return datastore->SetEnabled(flag != 0);
}

int32_t RegistryControlService::CtlDeleteDatastore(int64_t handle) {
  // There is no lookup here; RemoveDatastore decides the result for an unknown handle.
  return server_.RemoveDatastore(identity(handle));
}

int32_t RegistryControlService::CtlLinkDatastoreGroup(int64_t handle, int32_t first_value,
                                                      int32_t level, const char* group_name) {
  auto datastore = server_.find_datastore(identity(handle));
  if (!datastore) return -1;
  return datastore->LinkChapGroup(group_name, first_value, level);
}

// There is no lookup either. An unknown handle goes straight to NextEntry, and a null result
// becomes 0, which ends the walk.
int32_t RegistryControlService::CtlNextClient(int64_t handle, int64_t* next_handle) {
  *next_handle = handle == 0 ? handle_of(server_.FirstEntry(ListKind::kClients))
                             : handle_of(server_.NextEntry(ListKind::kClients, identity(handle)));
  return 0;
}

int32_t RegistryControlService::CtlGetClient(int64_t handle, uint8_t* record, uint32_t count) {
  if (count != sizeof(AddressRecord)) return kBadRecordSize;
  AddressRecord out{};
  int result = server_.GetClientRecord(identity(handle), &out);
  // The record is written only on success; otherwise the caller's buffer is left as it was.
  if (result == 0) std::memcpy(record, &out, sizeof(out));
  return result;
}

int32_t RegistryControlService::CtlRemoveClient(int64_t handle) {
  return server_.RemoveClient(identity(handle));
}

int32_t RegistryControlService::CtlSetClient(int64_t handle, const uint8_t* record,
                                             uint32_t count) {
  if (count != sizeof(AddressRecord)) return kBadRecordSize;
  return server_.SetClientRecord(identity(handle), read_record<AddressRecord>(record));
}

int32_t RegistryControlService::CtlIsClientMounted(int64_t client_handle,
                                                   int64_t datastore_handle, int32_t* answer) {
  int mounted = server_.IsMountedBy(identity(client_handle), identity(datastore_handle));
  // A negative answer from IsMountedBy means a handle names nothing; *answer is then left
  // unwritten.
  if (mounted < 0) return -1;
  *answer = mounted;
  return 0;
}

int32_t RegistryControlService::CtlAddFilter(int64_t datastore_handle, const uint8_t* record,
                                             uint32_t count) {
  if (count != sizeof(AddressRecord)) return kBadRecordSize;
  auto in = read_record<AddressRecord>(record);
  // Datastore handle 0 addresses the server-wide rule list instead of a datastore's own rules.
  if (datastore_handle == 0) return server_.AddFilter(in, true);
  auto datastore = server_.find_datastore(identity(datastore_handle));
  if (!datastore) return -1;
  return datastore->AddFilter(in, true);
}

int32_t RegistryControlService::CtlNextFilter(int64_t datastore_handle, int64_t filter_handle,
                                              int64_t* next_handle) {
  if (datastore_handle == 0) {
    *next_handle = filter_handle == 0
                       ? handle_of(server_.FirstEntry(ListKind::kFilters))
                       : handle_of(server_.NextEntry(ListKind::kFilters, identity(filter_handle)));
    return 0;
  }
  // The rules of a datastore that is gone are an empty list, not an error.
  auto datastore = server_.find_datastore(identity(datastore_handle));
  if (!datastore) return 0;
  *next_handle = filter_handle == 0 ? handle_of(datastore->FirstFilter())
                                    : handle_of(datastore->NextFilter(identity(filter_handle)));
  return 0;
}

int32_t RegistryControlService::CtlGetFilter(int64_t datastore_handle, int64_t filter_handle,
                                             uint8_t* record, uint32_t count) {
  if (count != sizeof(AddressRecord)) return kBadRecordSize;
  AddressRecord out{};
  // -1 remains when the datastore handle names nothing.
  int result = -1;
  if (datastore_handle == 0) {
    result = server_.GetFilterRecord(identity(filter_handle), &out);
  } else if (auto datastore = server_.find_datastore(identity(datastore_handle))) {
    result = datastore->GetFilterRecord(identity(filter_handle), &out);
  }
  if (result == 0) std::memcpy(record, &out, sizeof(out));
  return result;
}

int32_t RegistryControlService::CtlDeleteFilter(int64_t datastore_handle,
                                                int64_t filter_handle) {
  // As in CtlAddFilter, handle 0 selects the server-wide list.
  if (datastore_handle == 0) return server_.RemoveFilter(identity(filter_handle));
  auto datastore = server_.find_datastore(identity(datastore_handle));
  if (!datastore) return -1;
  return datastore->RemoveFilter(identity(filter_handle));
}

int32_t RegistryControlService::CtlSetFilter(int64_t datastore_handle, int64_t filter_handle,
                                             const uint8_t* record, uint32_t count) {
  if (count != sizeof(AddressRecord)) return kBadRecordSize;
  auto in = read_record<AddressRecord>(record);
  // Handle 0 again selects the server-wide list. The record is read before any lookup, so a bad
  // handle costs only that copy.
  if (datastore_handle == 0) return server_.SetFilterRecord(identity(filter_handle), in);
  auto datastore = server_.find_datastore(identity(datastore_handle));
  if (!datastore) return -1;
  return datastore->SetFilterRecord(identity(filter_handle), in);
}

}  // namespace tarnwell::server
