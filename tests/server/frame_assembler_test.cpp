// Frame assembly from receives that deliver a frame in pieces.
#include "server/engine/frame_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/server/frames.h"

namespace tarnwell::server {
namespace {

// memcpy that accepts the null data pointer of an empty target.
void copy(std::span<uint8_t> to, const char* from, size_t n) {
  if (n > 0) std::memcpy(to.data(), from, n);
}

struct SplitCase {
  const char* name;
  uint32_t payload_length;
  std::vector<size_t> delivered;  // bytes each receive delivers (capped by what was asked)
  std::vector<size_t> asked;      // what each receive asked for
  FrameAssembler::Progress last;
};

// Feeds the frame to the assembler as the receives of the case deliver it.
void feed(FrameAssembler& assembler, const std::string& frame, const SplitCase& c) {
  size_t at = 0;
  for (size_t i = 0; i < c.delivered.size(); ++i) {
    SCOPED_TRACE("receive " + std::to_string(i));
    ASSERT_LT(i, c.asked.size());
    EXPECT_EQ(assembler.next_receive_size(), c.asked[i]);
    const FrameAssembler::Target target = assembler.next_receive_target();
    ASSERT_EQ(target.first.size() + target.second.size(), c.asked[i]);
    size_t n = std::min(c.delivered[i], c.asked[i]);
    size_t first = std::min(n, target.first.size());
    copy(target.first, frame.data() + at, first);
    copy(target.second, frame.data() + at + first, n - first);
    at += n;
    const FrameAssembler::Progress progress = assembler.on_received(n);
    if (i + 1 == c.delivered.size()) {
      EXPECT_EQ(progress, c.last);
    } else {
      ASSERT_EQ(progress, FrameAssembler::Progress::kNeedMore);
    }
  }
}

TEST(FrameAssemblerTest, AssemblesFramesDeliveredInPieces) {
  const SplitCase cases[] = {
      {"empty frame at once", 0, {32}, {32}, FrameAssembler::Progress::kComplete},
      {"header in 3, 5, rest", 0, {3, 5, 24}, {32, 5, 24}, FrameAssembler::Progress::kComplete},
      {"header byte by byte to the length", 4, {1, 1, 1, 1, 1, 1, 1, 1, 28},
       {32, 7, 6, 5, 4, 3, 2, 1, 28}, FrameAssembler::Progress::kComplete},
      {"payload after the header", 100, {32, 100}, {32, 100}, FrameAssembler::Progress::kComplete},
      {"header and payload in one receive", 100, {10, 122}, {32, 122},
       FrameAssembler::Progress::kComplete},
      {"payload in pieces", 100, {3, 5, 30, 50, 44}, {32, 5, 124, 94, 44},
       FrameAssembler::Progress::kComplete},
      {"largest payload", kMaxRequestPayload, {32, kMaxRequestPayload}, {32, kMaxRequestPayload},
       FrameAssembler::Progress::kComplete},
      {"one byte too long", kMaxRequestPayload + 1, {32}, {32}, FrameAssembler::Progress::kOversize},
      {"oversize seen at byte 8", 0xFFFFFFFF, {3, 5}, {32, 5}, FrameAssembler::Progress::kOversize},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload(c.payload_length <= kMaxRequestPayload ? c.payload_length : 0, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 1);
    const std::string frame = test::make_frame(21, 0x1122334455667788, payload, c.payload_length);
    FrameAssembler assembler;
    feed(assembler, frame, c);
    if (c.last != FrameAssembler::Progress::kComplete) continue;
    FrameAssembler::Frame assembled = assembler.take_frame();
    EXPECT_EQ(assembled.header.type, 21);
    EXPECT_EQ(assembled.header.datastore_handle, 0x1122334455667788u);
    EXPECT_EQ(assembled.header.payload_length, c.payload_length);
    ASSERT_EQ(assembled.payload.size(), payload.size());
    if (!payload.empty()) {
      EXPECT_EQ(0, std::memcmp(assembled.payload.data(), payload.data(), payload.size()));
    }
    if (payload.empty()) {
      EXPECT_EQ(assembled.payload.span().data(), nullptr);
    }
    // The next frame starts from scratch.
    EXPECT_TRUE(assembler.idle());
    EXPECT_EQ(assembler.next_receive_size(), kFrameHeaderSize);
  }
}

TEST(FrameAssemblerTest, NeverAsksBeyondTheCurrentFrame) {
  // Two frames back to back: what the first frame's receives ask for ends exactly at its end, so
  // the second frame's bytes are never taken into the first.
  const std::string first = test::make_frame(3, 0, "abc");
  FrameAssembler assembler;
  size_t asked = 0;
  for (FrameAssembler::Progress p = FrameAssembler::Progress::kNeedMore;
       p == FrameAssembler::Progress::kNeedMore;) {
    const size_t n = assembler.next_receive_size();
    ASSERT_LE(asked + n, first.size());
    const auto target = assembler.next_receive_target();
    copy(target.first, first.data() + asked, target.first.size());
    copy(target.second, first.data() + asked + target.first.size(), target.second.size());
    asked += n;
    p = assembler.on_received(n);
  }
  EXPECT_EQ(asked, first.size());
}

}  // namespace
}  // namespace tarnwell::server
