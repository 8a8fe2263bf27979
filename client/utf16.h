// UTF-8 and UTF-16 conversions for the client: the wire carries UTF-16LE, the terminal UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::client {

// Invalid input becomes U+FFFD; nothing is dropped silently.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace tarnwell::client
