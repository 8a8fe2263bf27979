// Checks on the names and passwords callers hand to the store, and copying text out to them.
#include "store/text.h"

#include <cstring>

#include "store/rostery.h"

namespace tarnwell::store {
namespace {

// Length of the UTF-8 sequence at text[0], or 0 when it is malformed (overlong forms,
// surrogates and values above U+10FFFF included).
size_t utf8_sequence(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t value;
  // Lead bytes 0xc0 and 0xc1 could only encode overlong two-byte forms, and 0xf5 and above would
  // exceed U+10FFFF. Stray continuation bytes (0x80 to 0xbf) fall to the else branch and are
  // rejected.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    value = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is malformed.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3f);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is an overlong form; ED A0 80 decodes to 0xD800, a
  // surrogate; both are rejected.
  if (length == 3 && (value < 0x800 || (value >= 0xd800 && value <= 0xdfff))) return 0;
  if (length == 4 && (value < 0x10000 || value > 0x10ffff)) return 0;
  return length;
}

bool bounded_length(const char* text, size_t* length) {
  if (text == nullptr) return false;
  *length = strnlen(text, kMaxTextBytes + 1);
  return *length <= kMaxTextBytes;
}

}  // namespace

bool valid_name(const char* name) {
  size_t length = 0;
  if (!bounded_length(name, &length) || length == 0) return false;
  std::string_view text(name, length);
  if (text == "." || text == "..") return false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Only the first byte of each sequence is tested: every byte of a multi-byte sequence is 0x80
    // or above, so none of these ASCII values can hide inside one.
    if (c < 0x20 || c == 0x7f || c == ',' || c == '/' || c == '\\') return false;
    size_t step = utf8_sequence(text.substr(i));
    if (step == 0) return false;
    i += step;
  }
  return true;
}

bool valid_password(const char* password) {
  size_t length = 0;
  return bounded_length(password, &length);
}

bool terminated(const char16_t* text, size_t units) {
  // Scans no further than units, so text that fills the field without a zero unit is reported as
  // unterminated.
  for (size_t i = 0; i < units; ++i) {
    if (text[i] == 0) return true;
  }
  return false;
}

bool terminated(const char* text, size_t bytes) { return memchr(text, 0, bytes) != nullptr; }

int copy_out(std::string_view text, char* out, size_t size) {
  // The terminator needs one more byte, so "bob" needs size 4 and size 0 always gives
  // ROSTERY_MORE_DATA.
  if (text.size() + 1 > size) return ROSTERY_MORE_DATA;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 0;
}

}  // namespace tarnwell::store
