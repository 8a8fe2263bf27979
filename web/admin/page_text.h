// Text helpers of the administration pages: escaping for HTML, script strings and URLs, form
// decoding, template filling and the shared message page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell::admin {

// The largest template a page reads, as the pages were designed for.
inline constexpr size_t kTemplateLimit = 64 * 1024;

// Escapes & < > " ' so that a value is plain text inside an element or a quoted attribute.
std::string html_escape(std::string_view text);

// Escapes a value for a single- or double-quoted JavaScript (or JSON) string that may itself sit
// inside an HTML attribute: quotes, backslash, < > &, and control characters become \u00XX.
std::string script_escape(std::string_view text);

// Percent-encodes everything but unreserved characters (RFC 3986), for a query value or a path
// segment.
std::string url_encode(std::string_view text);

// Decodes one application/x-www-form-urlencoded value: "+" is a blank, %XX a byte. A "%" not
// followed by two hexadecimal digits stays as it is.
std::string form_decode(std::string_view text);

// The name=value pairs of URL-encoded form data or a query string, decoded, in order.
class FormData {
 public:
  FormData() = default;
  explicit FormData(std::string_view encoded);

  // The first value of name (compared without case), or nullopt when absent.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
  // The first value, or "" when absent.
  [[nodiscard]] std::string text(std::string_view name) const { return get(name).value_or(""); }
  // Every value of name, in order; empty values are left out.
  [[nodiscard]] std::vector<std::string> all(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Replaces every occurrence of marker in text by value, left to right. The search goes on after
// the inserted value, so a value that holds the marker is not expanded again.
void fill_template(std::string& text, std::string_view marker, std::string_view value);

// Reads a template of the web root (at most kTemplateLimit bytes); nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> read_template(std::string_view name);

// The whole response of the message page: the two header lines, then "message.html" with its
// markers filled (section title, return page, message). Without the template, the headers only.
std::string message_page(std::string_view title, std::string_view return_page, std::string_view message);

// "HTTP/1.1 200 OK" with Content-Type text/html, as the edit forms and the browser start.
inline constexpr std::string_view kHtmlHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";

}  // namespace tarnwell::admin
