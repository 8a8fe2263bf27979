// The frame of the file protocol: the 32-byte little-endian header, the limits of a frame, the
// request and reply types and the status values. Header-only: the client library shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tarnwell::server {

// Every frame starts with this header; the payload follows directly.
inline constexpr size_t kFrameHeaderSize = 32;

// The largest payload a request may declare. Larger lengths close the connection unanswered:
// the client is either broken or hostile, and a reply would not resynchronise the stream.
inline constexpr uint32_t kMaxRequestPayload = 0x200000;

// A reply travels in the same frame buffer as its request (2 MiB + 1 KiB); a reply payload beyond
// that is never sent, so handlers must cap what they produce to this.
inline constexpr uint32_t kMaxReplyPayload = 0x200400 - kFrameHeaderSize;

// The bytes needed before the payload length (bytes 4-7) can be read.
inline constexpr size_t kLengthFieldEnd = 8;

struct FrameHeader {
  int32_t type = 0;
  uint32_t payload_length = 0;
  uint64_t datastore_handle = 0;
  int32_t status = 0;
  uint32_t count = 0;
  uint8_t reserved[8] = {};
};

namespace wire {

inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t load_u64(const uint8_t* p) { return load_u32(p) | uint64_t{load_u32(p + 4)} << 32; }
inline void store_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void store_u64(uint8_t* p, uint64_t v) {
  store_u32(p, static_cast<uint32_t>(v));
  store_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace wire

// The payload length of a frame whose first 8 bytes have arrived.
inline uint32_t peek_payload_length(const uint8_t* first8) { return wire::load_u32(first8 + 4); }

inline FrameHeader decode_header(std::span<const uint8_t, kFrameHeaderSize> bytes) {
  const uint8_t* p = bytes.data();
  FrameHeader h;
  h.type = static_cast<int32_t>(wire::load_u32(p));
  h.payload_length = wire::load_u32(p + 4);
  h.datastore_handle = wire::load_u64(p + 8);
  h.status = static_cast<int32_t>(wire::load_u32(p + 16));
  h.count = wire::load_u32(p + 20);
  std::memcpy(h.reserved, p + 24, sizeof h.reserved);
  return h;
}

inline void encode_header(const FrameHeader& h, std::span<uint8_t, kFrameHeaderSize> bytes) {
  uint8_t* p = bytes.data();
  wire::store_u32(p, static_cast<uint32_t>(h.type));
  wire::store_u32(p + 4, h.payload_length);
  wire::store_u64(p + 8, h.datastore_handle);
  wire::store_u32(p + 16, static_cast<uint32_t>(h.status));
  wire::store_u32(p + 20, h.count);
  std::memcpy(p + 24, h.reserved, sizeof h.reserved);
}

// Request types of the catalogue.
namespace request {
inline constexpr int32_t kLogin = 1;
inline constexpr int32_t kListDatastores = 3;
inline constexpr int32_t kMount = 4;
inline constexpr int32_t kVolumeInfo = 5;
inline constexpr int32_t kOpen = 16;
inline constexpr int32_t kListDirectory = 17;
inline constexpr int32_t kQueryInfo = 18;
inline constexpr int32_t kSetInfo = 19;
inline constexpr int32_t kRead = 20;
inline constexpr int32_t kWrite = 21;
inline constexpr int32_t kClose = 22;
inline constexpr int32_t kCreateDirectory = 23;
inline constexpr int32_t kRemoveDirectory = 24;
inline constexpr int32_t kDeleteFile = 25;
inline constexpr int32_t kRename = 26;
inline constexpr int32_t kSetEncryption = 32;
inline constexpr int32_t kQueryEncryption = 33;
inline constexpr int32_t kListUsers = 49;
inline constexpr int32_t kCopyToInbox = 50;
inline constexpr int32_t kLinkIncome = 51;
}  // namespace request

// Reply type of a request type: type + 128, except the two encryption requests, whose reply
// types were fixed as 161 and 162 and clients depend on them.
constexpr int32_t reply_type_for(int32_t request_type) {
  if (request_type == request::kSetEncryption) return 161;
  if (request_type == request::kQueryEncryption) return 162;
  return request_type + 128;
}

// Status values of a reply header. Positive values are Win32 error codes.
namespace status {
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kLoginMismatch = -8;
inline constexpr int32_t kNoSuchDatastore = -100;
inline constexpr int32_t kNeedsDedicated = -101;
inline constexpr int32_t kInvalidFunction = 1;    // ERROR_INVALID_FUNCTION
inline constexpr int32_t kFileNotFound = 2;       // ERROR_FILE_NOT_FOUND
inline constexpr int32_t kPathNotFound = 3;       // ERROR_PATH_NOT_FOUND
inline constexpr int32_t kAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr int32_t kInvalidHandle = 6;      // ERROR_INVALID_HANDLE
inline constexpr int32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
}  // namespace status

}  // namespace tarnwell::server
