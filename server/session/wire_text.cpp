// UTF-16LE text inside request payloads.
#include "server/session/wire_text.h"

namespace tarnwell::server {

std::optional<std::u16string> read_wire_string(std::span<const uint8_t> bytes, size_t max_units) {
  std::u16string text;
  // Example with max_units 3 and units a b c d and no zero: after a, b and c the field is full, so
  // d returns "abc". A trailing odd byte is never read.
  for (size_t at = 0; at + 1 < bytes.size(); at += 2) {
    const auto unit = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
    if (unit == u'\0') return text;
    if (text.size() == max_units) return text;
    text.push_back(unit);
  }
  if (text.size() == max_units) return text;
  return std::nullopt;
}

bool is_safe_user_name(std::u16string_view name) {
  if (name == u"." || name == u"..") return false;
  for (char16_t unit : name) {
    if (unit < 0x20 || unit == 0x7f || unit == u'\\' || unit == u'/' || unit == u':') return false;
  }
  return true;
}

}  // namespace tarnwell::server
