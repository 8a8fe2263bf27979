// UTF-8 and UTF-16 for the datastore records, whose name and path are UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::admin {

// nullopt when text is not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// The zero-terminated text in units[0..max); unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const char16_t* units, size_t max);

}  // namespace tarnwell::admin
