// Escaping, form decoding, template filling and the message page.
#include "web/admin/page_text.h"

#include <strings.h>

#include <fstream>

#include "platform/home.h"

namespace tarnwell::admin {

std::string html_escape(std::string_view text) {
  std::string out;
  // Only a starting size: the output grows past it when an escape expands, for example "<" becomes
  // the four characters "&lt;".
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string script_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool plain = u >= 0x80 || (u >= 0x20 && u != 0x7f && c != '"' && c != '\'' && c != '\\' && c != '<' &&
                               c != '>' && c != '&');
    if (plain) {
      out += c;
    } else {
      out += "\\u00";
      // High nibble, then low nibble, in lower case; 0x7f gives "7f".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Every other byte becomes %XX in upper-case hex. A space gives "%20", and UTF-8 "é" (bytes
    // 0xC3 0xA9) gives "%C3%A9".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

FormData::FormData(std::string_view encoded) {
  while (!encoded.empty()) {
    // The input is split on "&" before decoding, so an encoded "%26" inside a value does not split
    // it. Empty items such as the middle of "a=1&&b=2" are skipped.
    size_t amp = encoded.find('&');
    std::string_view item = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      pairs_.emplace_back(form_decode(item), std::string());
    } else {
      // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". An item with no "=" gets
      // an empty value.
      pairs_.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
    }
  }
}

std::optional<std::string> FormData::get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    // Lengths are compared first, so strncasecmp covers the whole key and "Name" does not match
    // "NameX". With duplicate keys the first one wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

std::vector<std::string> FormData::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : pairs_) {
    // Unlike get, which returns an empty value as "", this skips empty values entirely.
    if (!value.empty() && key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      values.push_back(value);
    }
  }
  return values;
}

void fill_template(std::string& text, std::string_view marker, std::string_view value) {
  // An empty marker would be found at the same position again and again, so it is rejected up
  // front.
  if (marker.empty()) return;
  size_t at = 0;
  while ((at = text.find(marker, at)) != std::string::npos) {
    text.replace(at, marker.size(), value);
    at += value.size();
  }
}

std::optional<std::string> read_template(std::string_view name) {
  std::ifstream in(platform::web_root() / std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  // A buffer of kTemplateLimit bytes is filled and then cut to gcount(), so a longer file is
  // silently truncated at the limit.
  std::string text(kTemplateLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short file sets only eofbit and failbit, so only a real read error (badbit) rejects it.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string message_page(std::string_view title, std::string_view return_page, std::string_view message) {
  std::string page(kHtmlHeader);
  std::optional<std::string> body = read_template("message.html");
  if (!body) return page;
  // All three values are HTML-escaped before they go into the template.
  fill_template(*body, "<!-- /%FILE_PATH%/ -->", html_escape(return_page));
  fill_template(*body, "<!-- /%MESSAGE_TITLE%/ -->", html_escape(message));
  fill_template(*body, "<!-- /%FILE_NAME%/ -->", html_escape(title));
  page += *body;
  return page;
}

}  // namespace tarnwell::admin
