// NDR 2.0 little-endian marshalling with bounds-checked reads.
#include "control/ndr.h"

#include <cstring>

namespace tarnwell::control {

bool NdrReader::align(size_t boundary) {
  // Rounds position up to the next multiple of boundary, measured from the start of the span. For
  // example, position 5 with boundary 4 gives 8. The padding bytes are skipped without being
  // inspected.
  size_t padded = (position_ + boundary - 1) / boundary * boundary;
  if (padded > data_.size()) return false;
  position_ = padded;
  return true;
}

bool NdrReader::skip(size_t count) {
  if (count > remaining()) return false;
  position_ += count;
  return true;
}

bool NdrReader::read_bytes(size_t count, std::span<const uint8_t>* bytes) {
  if (count > remaining()) return false;
  *bytes = data_.subspan(position_, count);
  position_ += count;
  return true;
}

bool NdrReader::read_u8(uint8_t* value) {
  if (remaining() < 1) return false;
  *value = data_[position_++];
  return true;
}

bool NdrReader::read_u16(uint16_t* value) {
  size_t start = position_;
  // align() may already have moved the position, so it is restored. A failed read then leaves the
  // reader where it was.
  if (!align(2) || remaining() < 2) {
    position_ = start;
    return false;
  }
  *value = static_cast<uint16_t>(data_[position_] | (data_[position_ + 1] << 8));
  position_ += 2;
  return true;
}

bool NdrReader::read_u32(uint32_t* value) {
  size_t start = position_;
  if (!align(4) || remaining() < 4) {
    position_ = start;
    return false;
  }
  uint32_t v = 0;
  // Bytes are assembled from the highest address down. The bytes 01 02 03 04 become 0x04030201.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[position_ + i];
  *value = v;
  position_ += 4;
  return true;
}

bool NdrReader::read_i32(int32_t* value) {
  uint32_t v = 0;
  if (!read_u32(&v)) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool NdrReader::read_i64(int64_t* value) {
  size_t start = position_;
  if (!align(8) || remaining() < 8) {
    position_ = start;
    return false;
  }
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[position_ + i];
  *value = static_cast<int64_t>(v);
  position_ += 8;
  return true;
}

bool NdrReader::read_conformant_bytes(std::span<const uint8_t>* bytes) {
  size_t start = position_;
  uint32_t count = 0;
  // If the count reads but the bytes fall short, the count is un-read as well, so the caller sees
  // no movement.
  if (!read_u32(&count) || !read_bytes(count, bytes)) {
    position_ = start;
    return false;
  }
  return true;
}

bool NdrReader::read_string(std::string* text) {
  size_t start = position_;
  uint32_t max_count = 0, offset = 0, actual = 0;
  std::span<const uint8_t> chars;
  // The offset must be 0. The actual count includes the terminator, so it is at least 1 and no
  // more than max_count. For "ab", the wire holds 3, 0, 3, then 'a', 'b', 0.
  bool ok = read_u32(&max_count) && read_u32(&offset) && read_u32(&actual) && offset == 0 &&
            actual >= 1 && actual <= max_count && read_bytes(actual, &chars);
  // Exactly one zero, at the end: a string that is cut short or carries a hidden tail is refused.
  if (ok) ok = chars.back() == 0 && std::memchr(chars.data(), 0, chars.size() - 1) == nullptr;
  if (!ok) {
    position_ = start;
    return false;
  }
  // The terminator is dropped, leaving chars.size() - 1 characters.
  text->assign(reinterpret_cast<const char*>(chars.data()), chars.size() - 1);
  return true;
}

void NdrWriter::align(size_t boundary) {
  while (data_.size() % boundary != 0) data_.push_back(0);
}

void NdrWriter::write_u8(uint8_t value) { data_.push_back(value); }

void NdrWriter::write_u16(uint16_t value) {
  align(2);
  data_.push_back(static_cast<uint8_t>(value));
  data_.push_back(static_cast<uint8_t>(value >> 8));
}

void NdrWriter::write_u32(uint32_t value) {
  align(4);
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void NdrWriter::write_i64(int64_t value) {
  align(8);
  auto v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) data_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void NdrWriter::write_bytes(std::span<const uint8_t> bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void NdrWriter::write_conformant_bytes(std::span<const uint8_t> bytes) {
  write_u32(static_cast<uint32_t>(bytes.size()));
  write_bytes(bytes);
}

void NdrWriter::write_string(std::string_view text) {
  // The count includes the terminator, so an empty string is sent as count 1 followed by a single
  // zero.
  auto count = static_cast<uint32_t>(text.size() + 1);
  write_u32(count);
  write_u32(0);
  write_u32(count);
  write_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  write_u8(0);
}

void NdrWriter::patch_u16(size_t offset, uint16_t value) {
  // Writes in place without alignment, so offset + 1 must fall inside what has already been
  // written.
  data_[offset] = static_cast<uint8_t>(value);
  data_[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace tarnwell::control
