// Bounds-checked reading of a request payload: every field and string is taken only from bytes
// that arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "server/protocol/frame.h"

namespace tarnwell::files {

class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> payload) : payload_(payload) {}

  size_t size() const { return payload_.size(); }
  // Whether `length` bytes at `offset` lie inside the payload.
  bool has(size_t offset, size_t length) const {
    return offset <= payload_.size() && length <= payload_.size() - offset;
  }
  // The readers below expect has() to have been checked.
  uint8_t u8(size_t offset) const { return payload_[offset]; }
  uint32_t u32(size_t offset) const { return server::wire::load_u32(payload_.data() + offset); }
  uint64_t u64(size_t offset) const { return server::wire::load_u64(payload_.data() + offset); }
  const uint8_t* bytes(size_t offset) const { return payload_.data() + offset; }

  // The UTF-16LE string at `offset` up to its NUL unit; false when no NUL ends it inside the
  // payload.
  bool string_at(size_t offset, std::u16string* out) const {
    out->clear();
    for (size_t at = offset; has(at, 2); at += 2) {
      const char16_t unit = static_cast<char16_t>(payload_[at] | payload_[at + 1] << 8);
      if (unit == u'\0') return true;
      out->push_back(unit);
    }
    return false;
  }

 private:
  std::span<const uint8_t> payload_;
};

}  // namespace tarnwell::files
