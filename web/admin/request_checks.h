// Checks a request passes before a page acts on it: its body is complete, and a request that
// changes something comes from a page of this host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::admin {

// The largest form body the pages accept. The biggest form (a datastore with every group and
// filter rule selected) stays far below it.
inline constexpr uint64_t kMaxFormBody = 1024 * 1024;

// Collects a form body that may arrive over several calls, so that the form is read once,
// whole.
class FormBody {
 public:
  enum class Start {
    kOk,
    kNoLength,  // no Content-Length: 411
    kTooLarge,  // not a number, or beyond kMaxFormBody: 413
  };
  // Takes the Content-Length text (the header value, or null when absent).
  [[nodiscard]] Start start(const char* content_length);

  // Adds the bytes of one call; returns how many it took (never more than the body still
  // expected, so a pipelined next request is left alone).
  size_t add(const char* data, size_t length);

  [[nodiscard]] bool complete() const { return body_.size() == expected_; }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  uint64_t expected_ = 0;
  std::string body_;
};

// The host[:port] part of an absolute URL ("http://host:port/path"), lower-cased; nullopt when
// the text is not an absolute http(s) URL.
[[nodiscard]] std::optional<std::string> url_authority(std::string_view url);

// True when a state-changing request may go on: its Origin (or, without one, its Referer) names
// the host of the Host header. Absent headers, "null", or another host refuse.
[[nodiscard]] bool same_site(const char* origin, const char* referer, const char* host);

}  // namespace tarnwell::admin
