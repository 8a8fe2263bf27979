// NDR 2.0 (little-endian) marshalling: aligned integers, conformant byte arrays and
// conformant-varying strings, with every read checked against the bytes that arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::control {

// Reads a little-endian NDR stream. Alignment is relative to the start of the span. Every read
// returns false (and moves nothing) when the data would run past the end; callers turn that
// into a fault.
class NdrReader {
 public:
  explicit NdrReader(std::span<const uint8_t> data) : data_(data) {}

  [[nodiscard]] bool align(size_t boundary);
  [[nodiscard]] bool read_u8(uint8_t* value);
  [[nodiscard]] bool read_u16(uint16_t* value);
  [[nodiscard]] bool read_u32(uint32_t* value);
  [[nodiscard]] bool read_i32(int32_t* value);
  [[nodiscard]] bool read_i64(int64_t* value);
  [[nodiscard]] bool read_bytes(size_t count, std::span<const uint8_t>* bytes);
  [[nodiscard]] bool skip(size_t count);

  // A conformant array of bytes: the 4-byte max count, then that many bytes. The caller compares
  // the count with the size parameter that follows the array.
  [[nodiscard]] bool read_conformant_bytes(std::span<const uint8_t>* bytes);

  // A conformant-varying zero-terminated 8-bit string ([string] char*): max count, offset 0,
  // actual count (terminator included, at most the max count), the characters; the last one
  // must be the only zero.
  [[nodiscard]] bool read_string(std::string* text);

  size_t position() const { return position_; }
  size_t remaining() const { return data_.size() - position_; }

  // True when nothing but alignment padding (fewer than 8 bytes) is left.
  bool at_end() const { return remaining() < 8; }

 private:
  std::span<const uint8_t> data_;
  size_t position_ = 0;
};

// Writes a little-endian NDR stream, padding with zeros to each value's alignment.
class NdrWriter {
 public:
  void align(size_t boundary);
  void write_u8(uint8_t value);
  void write_u16(uint16_t value);
  void write_u32(uint32_t value);
  void write_i32(int32_t value) { write_u32(static_cast<uint32_t>(value)); }
  void write_i64(int64_t value);
  void write_bytes(std::span<const uint8_t> bytes);
  void write_conformant_bytes(std::span<const uint8_t> bytes);
  // text must not contain a zero; the terminator is added.
  void write_string(std::string_view text);

  // Overwrites a 16-bit value written earlier (lengths known only at the end).
  void patch_u16(size_t offset, uint16_t value);

  size_t size() const { return data_.size(); }
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t> take() { return std::move(data_); }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace tarnwell::control
