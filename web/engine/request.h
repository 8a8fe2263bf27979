// Request parsing: the header block, the request line, the header table, dates and URI clean-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace tarnwell::http {

enum Method : int { kGet = 0, kPost = 1, kPut = 2, kDelete = 3, kHead = 4 };
inline constexpr const char* kMethodNames[] = {"GET", "POST", "PUT", "DELETE", "HEAD"};

// Length of the header block at data, its "\n\n" or "\n\r\n" terminator included; 0 while it
// is incomplete; -1 when a control character other than CR and LF (TAB included) comes first.
[[nodiscard]] long header_block_length(const char* data, size_t size);

enum class LineStatus { kOk, kBadMethod, kBadVersion, kVersionNotSupported, kBadUri };

struct RequestLine {
  int method = -1;
  std::string_view uri;  // as sent, not yet decoded
  unsigned long major = 0;
  unsigned long minor = 0;
};

// Parses a request line (no CR or LF in it).
[[nodiscard]] LineStatus parse_request_line(std::string_view line, RequestLine& out);

// A header value: NUL-terminated inside the parsed block, or absent.
struct HeaderValue {
  const char* data = nullptr;
  size_t size = 0;
  bool present() const { return data != nullptr; }
  std::string_view view() const { return data ? std::string_view(data, size) : std::string_view(); }
};

struct Headers {
  HeaderValue content_length;
  HeaderValue content_type;
  HeaderValue user_agent;
  HeaderValue if_modified_since;
  HeaderValue authorization;
  HeaderValue referer;
  HeaderValue cookie;
  HeaderValue location;
  HeaderValue status;
  HeaderValue range;
  HeaderValue connection;
  HeaderValue transfer_encoding;
  HeaderValue origin;
  HeaderValue host;

  std::optional<uint64_t> body_length;  // from Content-Length
  bool bad_content_length = false;      // not a number, or two that differ
  std::optional<time_t> modified_since;
  std::optional<long> status_code;
};

// Parses the header lines that follow the request line. `lines` is modified: every line end
// (CR or LF) becomes NUL, so each value is a C string that lives as long as the block.
void parse_headers(char* lines, size_t size, Headers& out);

// "06/Nov/1994 08:49:37", "06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT" or
// "06-Nov-1994 08:49:37", read as GMT; a year below 70 is 2000 + year, one up to 1900 is
// 1900 + year.
[[nodiscard]] std::optional<time_t> parse_http_date(std::string_view text);

// Decodes %XX in place (everything else, "+" included, stays); returns the new length.
size_t url_decode_in_place(char* text, size_t size);

// Decodes %XX from src into dst (at most dst_size - 1 bytes, NUL-terminated); returns the
// decoded length.
size_t url_decode(const char* src, size_t src_size, char* dst, size_t dst_size);

// After every slash or backslash drops the dots, slashes and backslashes that follow it, so no
// component can climb: "/../a" -> "/a", "//a" -> "/a", "/.x" -> "/x". Returns the new length.
size_t remove_dots(char* text, size_t size);

// Glob match where "*" matches any run of characters, the empty one included.
[[nodiscard]] bool match_pattern(std::string_view pattern, std::string_view text);

// True when text starts with prefix, compared without case.
[[nodiscard]] bool starts_with_nocase(std::string_view text, std::string_view prefix);

}  // namespace tarnwell::http
