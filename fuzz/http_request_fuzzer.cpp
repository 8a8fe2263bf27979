// Fuzz target: the HTTP request parsing as the engine does it on what a client sent: the header
// block's end, the request line, the header table, dates, and the URI's decoding and clean-up.
// Input: the raw request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "web/engine/request.h"

namespace {

using tarnwell::fuzz::expect;

using namespace tarnwell::http;

// What the engine does to a URI before it maps it to a file: decode, then remove dots.
void clean_uri(std::string_view uri) {
  std::vector<char> text(uri.begin(), uri.end());
  text.push_back('\0');
  size_t n = url_decode_in_place(text.data(), uri.size());
  expect(n <= uri.size(), "decoding made the text longer");
  n = remove_dots(text.data(), n);
  const std::string_view clean(text.data(), n);
  // No component may climb or be hidden: a separator is never followed by a dot or another
  // separator.
  for (size_t i = 0; i + 1 < clean.size(); ++i) {
    if (clean[i] == '/' || clean[i] == '\\') {
      const char next = clean[i + 1];
      expect(next != '.' && next != '/' && next != '\\', "remove_dots left a climbing component");
    }
  }
  char decoded[64];
  const size_t m = url_decode(uri.data(), uri.size(), decoded, sizeof decoded);
  expect(m < sizeof decoded && decoded[m] == '\0', "url_decode overran its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const long block = header_block_length(text, size);
  expect(block <= static_cast<long>(size), "header block longer than the data");
  // A request without a whole header block still gets its pieces parsed: the engine's limits cut
  // blocks anywhere.
  const size_t length = block > 0 ? static_cast<size_t>(block) : size;
  std::vector<char> copy(text, text + length);
  copy.push_back('\0');

  const char* end_of_line = static_cast<const char*>(std::memchr(copy.data(), '\n', length));
  size_t line_length = end_of_line ? static_cast<size_t>(end_of_line - copy.data()) : length;
  std::string_view line(copy.data(), line_length);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_of("\r\n") == std::string_view::npos) {
    RequestLine request;
    if (parse_request_line(line, request) == LineStatus::kOk) {
      expect(request.method >= kGet && request.method <= kHead, "method out of range");
      expect(request.uri.data() >= line.data() && request.uri.data() + request.uri.size() <= line.data() + line.size(),
             "URI outside the line");
      clean_uri(request.uri);
    }
  }

  const size_t rest = end_of_line ? length - line_length - 1 : 0;
  Headers headers;
  parse_headers(copy.data() + (length - rest), rest, headers);
  for (const HeaderValue* value : {&headers.content_length, &headers.content_type, &headers.user_agent,
                                   &headers.if_modified_since, &headers.authorization, &headers.referer,
                                   &headers.cookie, &headers.location, &headers.status, &headers.range,
                                   &headers.connection, &headers.transfer_encoding, &headers.origin,
                                   &headers.host}) {
    if (!value->present()) continue;
    expect(value->data >= copy.data() && value->data + value->size < copy.data() + copy.size(),
           "header value outside the block");
    expect(value->data[value->size] == '\0', "header value not terminated");
    (void)parse_http_date(value->view());
    (void)starts_with_nocase(value->view(), "Digest ");
  }
  // The pattern matcher on the block's two halves, as a handler pattern against a URI.
  const std::string_view all(text, size);
  (void)match_pattern(all.substr(0, std::min<size_t>(all.size() / 2, 64)), all.substr(all.size() / 2));
  return 0;
}
