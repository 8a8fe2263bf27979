// Assembles one request frame from a byte stream: says how many bytes the next receive may ask
// for (never past the end of the current frame, so the next frame's bytes stay in the socket) and
// where they go, and reports a complete or an oversized frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "server/protocol/frame.h"
#include "server/protocol/payload_buffer.h"

namespace tarnwell::server {

class FrameAssembler {
 public:
  enum class Progress {
    kNeedMore,  // post another receive
    kComplete,  // take_frame() has a whole frame
    kOversize,  // the declared payload length is above the limit: close without a reply
  };

  // Where the next receive writes: up to two pieces (the rest of the header, then the payload),
  // together next_receive_size() bytes. The second piece is empty until the length is known.
  struct Target {
    std::span<uint8_t> first;
    std::span<uint8_t> second;
  };

  // Bytes the next receive asks for: 32 for a new frame (a frame is at least that long), only the
  // bytes up to the length field while it is incomplete, then the rest of the frame.
  size_t next_receive_size() const;
  Target next_receive_target();

  // Accounts for n bytes that a receive put into the target.
  Progress on_received(size_t n);

  // Whether nothing of a frame has arrived yet.
  bool idle() const { return received_ == 0; }

  // The complete frame; the assembler starts over for the next one.
  struct Frame {
    FrameHeader header;
    PayloadBuffer payload;
  };
  Frame take_frame();

 private:
  size_t wanted() const { return kFrameHeaderSize + payload_length_; }

  std::array<uint8_t, kFrameHeaderSize> header_{};
  size_t received_ = 0;
  bool length_known_ = false;
  uint32_t payload_length_ = 0;
  PayloadBuffer payload_;  // taken from the pool once the length is known
};

}  // namespace tarnwell::server
