// UTF-16/UTF-8 conversion and simple case folding.
#include "platform/text.h"

#include <cstdint>

namespace tarnwell::platform {
namespace {

// Lies above U+10FFFF, so no successful decode can return it.
constexpr char32_t kMalformed = 0xFFFFFFFF;

// Decodes one code point at text[*pos] and advances *pos; a malformed sequence yields
// kMalformed and advances by one byte.
char32_t decode_utf8(std::string_view text, size_t* pos) {
  // Reading bytes as uint8_t keeps values of 0x80 and above positive whatever the signedness of
  // char.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  size_t i = *pos;
  // Precondition: *pos < text.size(); every caller loops only while that holds.
  uint8_t lead = byte(i);
  *pos = i + 1;
  if (lead < 0x80) return lead;
  int extra;
  char32_t c;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (10xxxxxx) and the leads 0xF8..0xFF come here.
    return kMalformed;
  }
  // i + extra is the index of the last continuation byte, which must lie inside the text. For
  // example, lead 0xE2 at index 4 of a 6-byte text needs index 6 and is refused.
  if (i + extra >= text.size()) return kMalformed;  // truncated
  for (int k = 1; k <= extra; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return kMalformed;
    c = (c << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. F4 90 80 80 decodes to
  // 0x110000, above the limit.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kMalformed;
  *pos = i + 1 + extra;
  return c;
}

// Expects a valid code point, as decode_utf8 or a surrogate pair produces. The branch is chosen by
// how many bits the value needs.
void append_utf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool utf16_to_utf8(std::u16string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    append_utf8(c, out);
  }
  return true;
}

bool utf8_to_utf16(std::string_view in, std::u16string* out) {
  out->clear();
  // One UTF-8 byte never yields more than one UTF-16 unit: a 4-byte sequence gives 2 units. So a
  // reserve by byte count is never outgrown.
  out->reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    char32_t c = decode_utf8(in, &pos);
    if (c == kMalformed) return false;
    if (c >= 0x10000) {
      // For U+1F600, 0xF600 remains. The high unit is 0xD800 + 0x3D = 0xD83D, and the low unit is
      // 0xDC00 + 0x200 = 0xDE00.
      c -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
  }
  return true;
}

bool utf8_to_utf32(std::string_view in, std::u32string* out) {
  out->clear();
  out->reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    char32_t c = decode_utf8(in, &pos);
    if (c == kMalformed) return false;
    out->push_back(c);
  }
  return true;
}

bool is_valid_utf8(std::string_view in) {
  size_t pos = 0;
  while (pos < in.size()) {
    if (decode_utf8(in, &pos) == kMalformed) return false;
  }
  return true;
}

size_t utf16_length(std::string_view utf8) {
  size_t units = 0;
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = decode_utf8(utf8, &pos);
    // A malformed byte advances pos by one and counts as one unit.
    units += (c != kMalformed && c >= 0x10000) ? 2 : 1;
  }
  return units;
}

char32_t fold_case(char32_t c) {
  // ASCII capitals, like the Latin-1 ones below, lie 32 below their small letters.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, which has no small form.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;     // Latin-1 capitals
  // c | 1 turns an even capital into the odd small letter after it and leaves the small letter as
  // it is: 0x100 gives 0x101. 0x130 maps to itself.
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;   // pairs, capital even
  // Here the capital is odd and the small letter even: 0x139 gives 0x13A, and 0x13A stays.
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;   // pairs, capital odd
  if (c >= 0x14A && c <= 0x177) return c | 1;                 // pairs, capital even
  if (c == 0x178) return 0xFF;                                // Y with diaeresis
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;   // pairs, capital odd
  // 0x3A2 is skipped, so it maps to itself.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek capitals
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic capitals
  // The small letters of 0x400..0x40F lie 80 higher, at 0x450..0x45F.
  if (c >= 0x400 && c <= 0x40F) return c + 80;                // Cyrillic Ѐ..Џ
  return c;
}

bool iequals(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // fold_case leaves 0xD800..0xDFFF unchanged, so surrogate units must match exactly, unit by
    // unit.
    if (fold_case(a[i]) != fold_case(b[i])) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t i0 = i;
    size_t j0 = j;
    char32_t ca = decode_utf8(a, &i);
    char32_t cb = decode_utf8(b, &j);
    // Each malformed sequence advances by one byte, so it matches only the same raw byte in the
    // other string.
    if (ca == kMalformed || cb == kMalformed) {
      if (ca != cb || a[i0] != b[j0]) return false;
    } else if (fold_case(ca) != fold_case(cb)) {
      return false;
    }
  }
  // Both strings must be used up, so "ab" against "abc" is unequal.
  return i == a.size() && j == b.size();
}

bool istarts_with(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

size_t ifind(std::u16string_view text, std::u16string_view needle) {
  // An empty needle matches at 0.
  if (needle.size() > text.size()) return std::u16string_view::npos;
  // A plain scan: the cost is about the text's length times the needle's length.
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (iequals(text.substr(i, needle.size()), needle)) return i;
  }
  return std::u16string_view::npos;
}

}  // namespace tarnwell::platform
