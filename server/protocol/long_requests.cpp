// Which requests may keep a thread busy for long.
#include "server/protocol/long_requests.h"

namespace tarnwell::server {

namespace {

// The requested length of a Read: a little-endian 32-bit field after the handle and the offset.
constexpr size_t kReadLengthOffset = 16;

}  // namespace

bool may_take_long(const Request& request) {
  switch (request.header.type) {
    case request::kVolumeInfo:     // may walk the whole user folder for its usage
    case request::kListDirectory:  // a folder of thousands of entries
    case request::kCopyToInbox:    // copies whole folders
      return true;
    case request::kRead:
      return request.payload.size() >= kReadLengthOffset + 4 &&
             wire::load_u32(request.payload.data() + kReadLengthOffset) > kLongTransferBytes;
    case request::kWrite:
      return request.header.payload_length > kLongTransferBytes;
    default:
      return false;
  }
}

}  // namespace tarnwell::server
