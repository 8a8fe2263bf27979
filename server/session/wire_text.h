// UTF-16LE text inside request payloads, and user names as they are allowed to name folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwell::server {

// The zero-terminated UTF-16LE string at the start of bytes, at most max_units long (longer text
// is cut there, as a fixed-size field would). nullopt when no terminator arrives within the
// bytes and the field is not yet full: the request is malformed.
std::optional<std::u16string> read_wire_string(std::span<const uint8_t> bytes, size_t max_units);

// A user name that is safe as a folder name below a datastore: not ".", "..", and without
// separators or control characters. The empty name (anonymous) is safe.
bool is_safe_user_name(std::u16string_view name);

}  // namespace tarnwell::server
