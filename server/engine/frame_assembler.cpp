// Frame assembly from partial receives.
#include "server/engine/frame_assembler.h"

#include <algorithm>

namespace tarnwell::server {

size_t FrameAssembler::next_receive_size() const {
  // A new frame asks for a whole header at once, since no frame is shorter.
  if (received_ == 0) return kFrameHeaderSize;
  if (!length_known_) return kLengthFieldEnd - received_;
  // Once the length is known, for example 100 payload bytes after 20 received, this asks for 132 -
  // 20 = 112, which spans the header's rest and the payload.
  return wanted() - received_;
}

FrameAssembler::Target FrameAssembler::next_receive_target() {
  const size_t size = next_receive_size();
  Target target;
  if (received_ < kFrameHeaderSize) {
    const size_t in_header = std::min(size, kFrameHeaderSize - received_);
    target.first = std::span<uint8_t>(header_).subspan(received_, in_header);
    // Only with the length known can the size run past the header, so the payload buffer exists
    // here.
    if (size > in_header) target.second = payload_.span().first(size - in_header);
  } else {
    target.first = payload_.span().subspan(received_ - kFrameHeaderSize, size);
  }
  return target;
}

FrameAssembler::Progress FrameAssembler::on_received(size_t n) {
  received_ += n;
  if (!length_known_ && received_ >= kLengthFieldEnd) {
    payload_length_ = peek_payload_length(header_.data());
    // Returns before the length is marked known, so no payload buffer is taken for an oversized
    // frame.
    if (payload_length_ > kMaxRequestPayload) return Progress::kOversize;
    length_known_ = true;
    // Every byte is overwritten by the receives, so the buffer is not zero-filled.
    payload_ = PayloadBuffer::take(payload_length_, false);
  }
  if (length_known_ && received_ == wanted()) return Progress::kComplete;
  return Progress::kNeedMore;
}

FrameAssembler::Frame FrameAssembler::take_frame() {
  Frame frame{decode_header(header_), std::move(payload_)};
  // Resets every field so that the next receive starts a new frame with a header-sized ask.
  received_ = 0;
  length_known_ = false;
  payload_length_ = 0;
  payload_ = PayloadBuffer();
  return frame;
}

}  // namespace tarnwell::server
