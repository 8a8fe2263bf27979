// Text helpers: UTF-16 (the wire and the records) to UTF-8 (Linux names, the "system code page")
// and back, and the case-insensitive comparisons that names and paths need in memory.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::platform {

// Converts UTF-16 to UTF-8. Returns false (and leaves *out unspecified) on an unpaired
// surrogate; the caller decides what invalid input means for it.
[[nodiscard]] bool utf16_to_utf8(std::u16string_view in, std::string* out);

// Converts UTF-8 to UTF-16. Returns false on malformed input: bad lead or continuation bytes,
// overlong forms, surrogate code points, values above U+10FFFF, a truncated sequence.
[[nodiscard]] bool utf8_to_utf16(std::string_view in, std::u16string* out);

// Decodes UTF-8 into code points; false on malformed input.
[[nodiscard]] bool utf8_to_utf32(std::string_view in, std::u32string* out);

// True when `in` is well-formed UTF-8 by the rules above.
bool is_valid_utf8(std::string_view in);

// The number of UTF-16 units that `in` takes once converted (malformed bytes count one unit
// each, so a length check never undercounts).
size_t utf16_length(std::string_view utf8);

// Simple case folding of one code point: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals map to their small letters; everything else maps to itself.
char32_t fold_case(char32_t c);

// Case-insensitive equality under fold_case. The UTF-8 form compares code points; malformed
// bytes compare as themselves.
bool iequals(std::u16string_view a, std::u16string_view b);
bool iequals(std::string_view a, std::string_view b);

// Case-insensitive prefix test and search (the StrStrIW of the paths and link names).
bool istarts_with(std::u16string_view text, std::u16string_view prefix);
// Index of the first case-insensitive occurrence of `needle` in `text`, or npos.
size_t ifind(std::u16string_view text, std::u16string_view needle);

}  // namespace tarnwell::platform
