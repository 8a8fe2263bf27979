// One frame in memory: a request as it arrived (header and a view of its payload) or a reply
// (header and an owned payload).
#pragma once

#include <cstdint>
#include <span>

#include "server/protocol/frame.h"
#include "server/protocol/payload_buffer.h"

namespace tarnwell::server {

// A complete request frame. The payload span covers exactly header.payload_length bytes that
// arrived; it has a null data pointer when the length is 0. It stays valid while the handler runs.
struct Request {
  FrameHeader header;
  std::span<const uint8_t> payload;
};

// A reply frame: the header fields and a payload the reply owns (pooled storage). The payload
// length in the header is set from the payload when the reply is sent.
class Message {
 public:
  // A reply with no payload.
  static Message reply(int32_t type, int32_t status) {
    Message m;
    m.header.type = type;
    m.header.status = status;
    return m;
  }
  // A reply with a zero-filled payload of length bytes for the handler to fill. The handler must
  // keep length within kMaxReplyPayload.
  static Message reply(int32_t type, int32_t status, size_t length) {
    Message m = reply(type, status);
    m.payload = PayloadBuffer::take(length, true);
    return m;
  }
  // As above, without zero-filling: only for handlers that write every byte (e.g. a read, which
  // then shrinks the payload to what it read).
  static Message reply_for_overwrite(int32_t type, int32_t status, size_t length) {
    Message m = reply(type, status);
    m.payload = PayloadBuffer::take(length, false);
    return m;
  }

  FrameHeader header;
  PayloadBuffer payload;
};

}  // namespace tarnwell::server
