// Checks on the names and passwords callers hand to the store, and copying text out to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwell::store {

// Longest user or group name or password in bytes; the callers' buffers are 256 bytes.
inline constexpr size_t kMaxTextBytes = 255;

// A user or group name: 1 to 255 bytes of well-formed UTF-8, no control characters, no ','
// (lists of names are comma-joined), no '/' or '\' and not "." or ".." (a dedicated datastore
// makes a folder of a user's name).
[[nodiscard]] bool valid_name(const char* name);

// A password: at most 255 bytes, no NUL inside by construction; may be empty.
[[nodiscard]] bool valid_password(const char* password);

// Whether a zero unit/byte ends the text within the field.
[[nodiscard]] bool terminated(const char16_t* text, size_t units);
[[nodiscard]] bool terminated(const char* text, size_t bytes);

// Copies text and its terminator into out (size bytes); ROSTERY_MORE_DATA when it does not fit,
// leaving out untouched.
[[nodiscard]] int copy_out(std::string_view text, char* out, size_t size);

}  // namespace tarnwell::store
