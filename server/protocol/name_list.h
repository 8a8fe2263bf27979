// The list encoding of reply payloads (datastore names, user names): UTF-16LE names joined by a
// comma, the last one followed by a zero unit; an empty list is an empty payload.
// Header-only: the client library decodes what the server encodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwell::server {

// Bytes the encoding of names takes: the sum of (units + 1) * 2.
inline size_t name_list_size(const std::vector<std::u16string>& names) {
  size_t bytes = 0;
  for (const auto& name : names) bytes += (name.size() + 1) * 2;
  return bytes;
}

// Writes the encoding into out, which must hold name_list_size(names) bytes.
inline void encode_name_list(const std::vector<std::u16string>& names, std::span<uint8_t> out) {
  size_t at = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    for (char16_t unit : names[i]) {
      out[at++] = static_cast<uint8_t>(unit);
      out[at++] = static_cast<uint8_t>(unit >> 8);
    }
    const char16_t end = i + 1 == names.size() ? u'\0' : u',';
    out[at++] = static_cast<uint8_t>(end);
    out[at++] = 0;
  }
}

// Splits a list payload into its names. Text after the first zero unit is ignored; a trailing odd
// byte is ignored; a payload without a zero unit still yields its names.
inline std::vector<std::u16string> decode_name_list(std::span<const uint8_t> payload) {
  std::vector<std::u16string> names;
  if (payload.size() < 2) return names;
  std::u16string current;
  for (size_t at = 0; at + 1 < payload.size(); at += 2) {
    const char16_t unit = static_cast<char16_t>(payload[at] | payload[at + 1] << 8);
    if (unit == u'\0') {
      names.push_back(std::move(current));
      return names;
    }
    if (unit == u',') {
      names.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(unit);
    }
  }
  names.push_back(std::move(current));
  return names;
}

}  // namespace tarnwell::server
