// UTF-8 and UTF-16 for the datastore records.
#include "store/admin/utf16.h"

#include <cstdint>

namespace tarnwell::admin {
namespace {

// Callers pass only values up to 0x10FFFF that are not lone surrogates, so the four branches cover
// every case; for example 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string* out, uint32_t value) {
  if (value < 0x80) {
    out->push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (value >> 6)));
    out->push_back(static_cast<char>(0x80 | (value & 0x3f)));
  } else if (value < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (value >> 12)));
    out->push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (value & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (value >> 18)));
    out->push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (value & 0x3f)));
  }
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t value;
    uint32_t minimum;
    // The lead byte fixes the sequence length, its payload bits and the smallest value that length
    // may encode, so an overlong form such as C0 80 (value 0, below 0x80) is refused by the range
    // check after the loop.
    if (lead < 0x80) {
      length = 1, value = lead, minimum = 0;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2, value = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3, value = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      // A stray continuation byte (0x80 to 0xBF) or a lead byte of 0xF8 and up.
      return std::nullopt;
    }
    // A sequence cut off by the end of text is refused rather than read past the view.
    if (i + length > text.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      value = (value << 6) | (next & 0x3f);
    }
    if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
    // Above the BMP the value becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // 0xD83D, then 0xDE00.
    if (value >= 0x10000) {
      value -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (value >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (value & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return out;
}

std::string utf16_to_utf8(const char16_t* units, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && units[i] != 0; ++i) {
    uint32_t unit = units[i];
    // A high surrogate pairs only with a low one that is still inside max, so 0xD83D as the last
    // unit falls to the U+FFFD branch.
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < max && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      append_utf8(&out, 0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      ++i;
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      append_utf8(&out, 0xfffd);
    } else {
      append_utf8(&out, unit);
    }
  }
  return out;
}

}  // namespace tarnwell::admin
