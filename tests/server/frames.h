// Building request frames and reading reply frames in tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "server/protocol/frame.h"
#include "tests/support/support.h"

namespace tarnwell::test {

// A request frame; declared_length overrides the length field (for oversize frames).
inline std::string make_frame(int32_t type, uint64_t handle = 0, const std::string& payload = {},
                              std::optional<uint32_t> declared_length = std::nullopt) {
  server::FrameHeader header;
  header.type = type;
  header.payload_length = declared_length.value_or(static_cast<uint32_t>(payload.size()));
  header.datastore_handle = handle;
  std::array<uint8_t, server::kFrameHeaderSize> bytes;
  server::encode_header(header, bytes);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + payload;
}

struct ReplyFrame {
  server::FrameHeader header;
  std::string payload;
};

// Reads one reply frame; nullopt on time-out or close.
inline std::optional<ReplyFrame> read_reply(TcpClient& client) {
  std::array<uint8_t, server::kFrameHeaderSize> bytes;
  if (!client.recv_exact(bytes.data(), bytes.size())) return std::nullopt;
  ReplyFrame reply{server::decode_header(bytes), {}};
  if (reply.header.payload_length > server::kMaxReplyPayload) return std::nullopt;
  reply.payload.resize(reply.header.payload_length);
  if (!reply.payload.empty() && !client.recv_exact(reply.payload.data(), reply.payload.size())) {
    return std::nullopt;
  }
  return reply;
}

}  // namespace tarnwell::test
