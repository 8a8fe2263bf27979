// Request parsing: the header block, the request line, the header table, dates and URI clean-up.
#include "web/engine/request.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace tarnwell::http {

// The block ends at an LF followed by LF or by CR LF, and the terminator is counted. Example: "GET
// / HTTP/1.0\r\n\r\n" has its first LF at index 15, followed by CR LF, so the result is 18. Bytes
// are checked only up to the terminator, so the body that follows may hold any byte.
long header_block_length(const char* data, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = p[i];
    if (c == '\n') {
      if (i + 1 < size && p[i + 1] == '\n') return static_cast<long>(i + 2);
      if (i + 2 < size && p[i + 1] == '\r' && p[i + 2] == '\n') return static_cast<long>(i + 3);
      continue;
    }
    // CR is accepted anywhere, not only before an LF.
    if (c < 0x20 && c != '\r') return -1;
    if (c == 0x7f) return -1;
  }
  return 0;
}

namespace {

// Reads decimal digits; false when there are none or the value overflows.
bool read_number(std::string_view& text, unsigned long& value) {
  // The bound is checked before each multiply, so value * 10 + digit never passes ULONG_MAX. On
  // overflow the text is left unconsumed and false is returned.
  size_t i = 0;
  value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    unsigned long digit = static_cast<unsigned long>(text[i] - '0');
    if (value > (~0UL - digit) / 10) return false;
    value = value * 10 + digit;
    ++i;
  }
  text.remove_prefix(i);
  return i > 0;
}

// Only spaces count as blanks here; a tab stops the skip.
size_t skip_blanks(std::string_view text, size_t i) {
  while (i < text.size() && text[i] == ' ') ++i;
  return i;
}

}  // namespace

// Example: "GET / HTTP/1.1" gives method 0, uri "/" and version 1.1, with kOk. A line without a
// space makes the whole line the method. The version is checked before the URI, so "GET HTTP/1.1"
// takes "HTTP/1.1" as the URI and fails with kBadVersion.
LineStatus parse_request_line(std::string_view line, RequestLine& out) {
  // The method is the whole first word: "GETX" is not GET.
  size_t word_end = line.find(' ');
  std::string_view method = line.substr(0, word_end);
  out.method = -1;
  for (int i = 0; i < 5; ++i) {
    if (method == kMethodNames[i]) out.method = i;
  }
  if (out.method < 0) return LineStatus::kBadMethod;

  size_t uri_begin = skip_blanks(line, method.size());
  size_t uri_end = uri_begin;
  while (uri_end < line.size() && line[uri_end] != ' ') ++uri_end;
  out.uri = line.substr(uri_begin, uri_end - uri_begin);

  // Any text left after the minor number fails the version, so "GET / HTTP/1.1 x" gives
  // kBadVersion. "HTTP/2.0" and "HTTP/1.10" parse but give kVersionNotSupported.
  std::string_view version = line.substr(skip_blanks(line, uri_end));
  if (version.substr(0, 5) != "HTTP/") return LineStatus::kBadVersion;
  version.remove_prefix(5);
  if (!read_number(version, out.major)) return LineStatus::kBadVersion;
  if (version.empty() || version[0] != '.') return LineStatus::kBadVersion;
  version.remove_prefix(1);
  if (!read_number(version, out.minor) || !version.empty()) return LineStatus::kBadVersion;
  if (out.major > 1 || (out.major == 1 && out.minor > 1)) return LineStatus::kVersionNotSupported;
  if (out.uri.empty()) return LineStatus::kBadUri;
  return LineStatus::kOk;
}

// The size check comes first, so strncasecmp never reads past the end of text.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

namespace {

struct HeaderName {
  std::string_view name;
  HeaderValue Headers::*field;
};

// Each name includes ": " with exactly one space, so "Content-Length:5" is not recognized. When a
// header repeats, the later line overwrites the earlier value.
constexpr HeaderName kHeaderTable[] = {
    {"Content-Length: ", &Headers::content_length},
    {"Content-Type: ", &Headers::content_type},
    {"User-Agent: ", &Headers::user_agent},
    {"If-Modified-Since: ", &Headers::if_modified_since},
    {"Authorization: ", &Headers::authorization},
    {"Referer: ", &Headers::referer},
    {"Cookie: ", &Headers::cookie},
    {"Location: ", &Headers::location},
    {"Status: ", &Headers::status},
    {"Range: ", &Headers::range},
    {"Connection: ", &Headers::connection},
    {"Transfer-Encoding: ", &Headers::transfer_encoding},
    {"Origin: ", &Headers::origin},
    {"Host: ", &Headers::host},
};

// Spaces may come before and after the digits but nothing else may appear: "12a" and "" give
// nullopt, and " 12 " gives 12.
std::optional<uint64_t> parse_length(std::string_view text) {
  size_t i = skip_blanks(text, 0);
  text.remove_prefix(i);
  unsigned long value = 0;
  if (!read_number(text, value)) return std::nullopt;
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty()) return std::nullopt;
  return value;
}

}  // namespace

void parse_headers(char* lines, size_t size, Headers& out) {
  size_t i = 0;
  while (i < size) {
    size_t end = i;
    while (end < size && lines[end] != '\n') ++end;
    size_t value_end = end;
    // A CR before the LF is dropped from the value, so values never end in CR.
    if (value_end > i && lines[value_end - 1] == '\r') --value_end;
    std::string_view line(lines + i, value_end - i);
    for (const HeaderName& h : kHeaderTable) {
      if (!starts_with_nocase(line, h.name)) continue;
      HeaderValue& v = out.*(h.field);
      v.data = lines + i + h.name.size();
      v.size = line.size() - h.name.size();
      break;
    }
    // Cut the line so every value is a C string; the CR and LF are no longer needed.
    for (size_t k = value_end; k < end + (end < size ? 1 : 0) && k < size; ++k) lines[k] = '\0';
    // Content-Length is read apart from the table so that repeats can be compared. "5" and then
    // "5" is accepted, but "5" and then "6" sets bad_content_length and leaves body_length at 5.
    // The substring skips the 16 characters of "Content-Length: ".
    if (!line.empty() && starts_with_nocase(line, "Content-Length: ")) {
      auto length = parse_length(line.substr(16));
      if (!length || (out.body_length && *out.body_length != *length)) {
        out.bad_content_length = true;
      } else {
        out.body_length = length;
      }
    }
    i = end + 1;
  }
  // These are derived after every line has been read, so they use the last If-Modified-Since and
  // Status lines. Example: "Status: 404 Not Found" gives status_code 404; a code of 1000 or more
  // is ignored.
  if (out.if_modified_since.present()) out.modified_since = parse_http_date(out.if_modified_since.view());
  if (out.status.present()) {
    std::string_view s = out.status.view();
    s.remove_prefix(skip_blanks(s, 0));
    unsigned long code = 0;
    if (read_number(s, code) && code < 1000) out.status_code = static_cast<long>(code);
  }
}

// The text is copied into a NUL-terminated buffer because sscanf needs a C string, and text of 128
// bytes or more is refused. The formats are tried in turn: "Sun, 06 Nov 1994 08:49:37 GMT" fails
// the first two at %d and matches the third. Month names compare without case, a second of 60 is
// allowed, and timegm reads the fields as UTC.
std::optional<time_t> parse_http_date(std::string_view text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[128];
  if (text.size() >= sizeof(buf)) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  bool ok = std::sscanf(buf, "%d/%3s/%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6 ||
            std::sscanf(buf, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6 ||
            std::sscanf(buf, "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6 ||
            std::sscanf(buf, "%d-%3s-%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) == 6;
  if (!ok) return std::nullopt;
  int mon = -1;
  for (int m = 0; m < 12; ++m) {
    if (strcasecmp(month, kMonths[m]) == 0) mon = m;
  }
  if (mon < 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60 || year < 0 || year > 9999) {
    return std::nullopt;
  }
  // Example: year 5 becomes 2005, and year 94 becomes 1994.
  if (year < 70) {
    year += 2000;
  } else if (year <= 1900) {
    year += 1900;
  }
  struct tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each pass writes one byte and the loop stops with one byte left, so the NUL always fits.
// Example: "a%2Fb" gives "a/b" with length 3, while "%zz", or a "%" too close to the end for two
// digits, is copied unchanged. A dst_size of 0 writes nothing.
size_t url_decode(const char* src, size_t src_size, char* dst, size_t dst_size) {
  if (dst_size == 0) return 0;
  size_t j = 0;
  for (size_t i = 0; i < src_size && j + 1 < dst_size; ++i, ++j) {
    int hi = 0, lo = 0;
    if (src[i] == '%' && i + 2 < src_size && (hi = hex_value(src[i + 1])) >= 0 &&
        (lo = hex_value(src[i + 2])) >= 0) {
      dst[j] = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      dst[j] = src[i];
    }
  }
  dst[j] = '\0';
  return j;
}

// The write index never passes the read index, so decoding in place never overwrites bytes that
// are still to be read. No NUL is written; the caller uses the returned length.
size_t url_decode_in_place(char* text, size_t size) {
  size_t j = 0;
  for (size_t i = 0; i < size; ++i, ++j) {
    int hi = 0, lo = 0;
    if (text[i] == '%' && i + 2 < size && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      text[j] = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      text[j] = text[i];
    }
  }
  return j;
}

// Example: "/a/../b" keeps "/a/", skips "../" after the second slash and gives "/a/b". Dots that
// do not follow a slash stay, so "a..b" is unchanged, and a trailing "/." becomes "/".
size_t remove_dots(char* text, size_t size) {
  size_t j = 0;
  for (size_t i = 0; i < size; ++i) {
    char c = text[i];
    text[j++] = c;
    if (c == '/' || c == '\\') {
      while (i + 1 < size && (text[i + 1] == '.' || text[i + 1] == '/' || text[i + 1] == '\\')) ++i;
    }
  }
  return j;
}

// Example: with pattern "/a*c" and text "/abbc", the star first takes nothing, 'c' fails at 'b',
// and each failure retries with the star taking one more character until "bb" lets "c" match. The
// worst case is proportional to the pattern length times the text length.
bool match_pattern(std::string_view pattern, std::string_view text) {
  // Iterative glob with one backtrack point: the last "*" seen.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tarnwell::http
