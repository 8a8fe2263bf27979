// The control interface between tarnweb and tarnwelld: its identity, procedure numbers, record
// sizes and the results a client stub gives when the server cannot be reached.
#pragma once

#include <cstdint>

#include "control/pdu.h"

namespace tarnwell::control {

// cca2ff23-2980-4a41-bf19-da5204dd1f78 version 2.0.
inline constexpr SyntaxId kControlInterface{
    {0xcca2ff23, 0x2980, 0x4a41, {0xbf, 0x19, 0xda, 0x52, 0x04, 0xdd, 0x1f, 0x78}}, 2, 0};

// Procedure numbers on the wire.
enum class ControlOp : uint16_t {
  kAddDatastore = 0,
  kNextDatastore = 1,
  kGetDatastore = 2,
  kSetDatastore = 3,
  kEnableDatastore = 4,
  kDeleteDatastore = 5,
  kLinkDatastoreGroup = 6,
  kNextClient = 7,
  kGetClient = 8,
  kRemoveClient = 9,
  kSetClient = 10,
  kIsClientMounted = 11,
  kAddFilter = 12,
  kNextFilter = 13,
  kGetFilter = 14,
  kDeleteFilter = 15,
  kSetFilter = 16,
};
inline constexpr uint16_t kControlOpCount = 17;

// The records that cross the interface, copied whole.
inline constexpr uint32_t kDatastoreRecordSize = 1052;
inline constexpr uint32_t kAddressRecordSize = 688;

// Results of a stub whose call did not complete. Both are positive, so no procedure result (0,
// -1, or a store error) is mistaken for them, and both are non-zero, so every caller that treats
// non-zero as failure shows its failure message. The values are the Win32 RPC codes for the
// same conditions.
// The server is not running, the socket is missing or refused us, the bind was refused, the
// connection broke, or the call took longer than the call time-out.
inline constexpr int32_t kCtlServerUnavailable = 1722;
// The server answered with a fault (a malformed call, an unknown procedure) or with a reply
// that does not parse.
inline constexpr int32_t kCtlCallFailed = 1726;

}  // namespace tarnwell::control
