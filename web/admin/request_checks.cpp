// Form body collection and the same-site check of state-changing requests.
#include "web/admin/request_checks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace tarnwell::admin {

// A null header gives kNoLength. Trailing blanks and CR are trimmed, then the rest must be all
// digits and at most kMaxFormBody. "512\r" is accepted as 512, while "", "-1", "12abc" and an
// overflowing number all give kTooLarge.
FormBody::Start FormBody::start(const char* content_length) {
  if (!content_length) return Start::kNoLength;
  std::string_view text(content_length);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > kMaxFormBody) {
    return Start::kTooLarge;
  }
  expected_ = value;
  body_.reserve(value);
  return Start::kOk;
}

size_t FormBody::add(const char* data, size_t length) {
  // Accepts at most the bytes still expected and drops the rest, returning how many were used.
  // With 10 expected and 8 held, a 5-byte chunk contributes 2.
  size_t take = std::min<uint64_t>(length, expected_ - body_.size());
  body_.append(data, take);
  return take;
}

std::optional<std::string> url_authority(std::string_view url) {
  // Only http and https URLs qualify, with the scheme matched case-insensitively. Anything without
  // "://", such as an Origin of "null", gives nullopt.
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string lower_scheme(url.substr(0, scheme));
  std::transform(lower_scheme.begin(), lower_scheme.end(), lower_scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower_scheme != "http" && lower_scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // The authority ends at the first "/", "?" or "#". A userinfo "@" is refused.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string out(authority);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool same_site(const char* origin, const char* referer, const char* host) {
  // A missing or empty Host header fails the check outright.
  if (!host || !*host) return false;
  std::string want(host);
  while (!want.empty() && (want.back() == ' ' || want.back() == '\r')) want.pop_back();
  std::transform(want.begin(), want.end(), want.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A browser that sends an Origin names the page that made the request there; only without
  // one does the Referer speak for it.
  const char* source = origin && *origin ? origin : referer;
  if (!source || !*source) return false;
  auto authority = url_authority(source);
  // The match must be exact, port included, so a Host of "admin.local" does not match an origin of
  // "admin.local:8080".
  return authority && *authority == want;
}

}  // namespace tarnwell::admin
