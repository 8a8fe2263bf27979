// Conversions between page texts and record values.
#include "web/admin/values.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "platform/text.h"

namespace tarnwell::admin {

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  // The longest dotted address has 15 characters; copying into a zeroed 16-byte buffer gives
  // inet_pton the terminator a string_view may lack.
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buffer[16] = {};
  std::memcpy(buffer, text.data(), text.size());
  in_addr address{};
  if (inet_pton(AF_INET, buffer, &address) != 1) return std::nullopt;
  return address.s_addr;
}

std::string format_ipv4(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buffer, sizeof buffer);
  return buffer;
}

namespace {

template <typename T>
std::optional<T> parse_whole(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars does not accept a leading '+', so one is stripped first.
  if (text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used and fit T: "12ab" and out-of-range values both give nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  // Only digits pass, so signs are refused; parsing as uint32_t lets "70000" fit the type and fail
  // the range check below.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto value = parse_whole<uint32_t>(text);
  if (!value || *value == 0 || *value > 65535) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

std::optional<int64_t> parse_int64(std::string_view text) { return parse_whole<int64_t>(text); }
std::optional<int32_t> parse_int32(std::string_view text) { return parse_whole<int32_t>(text); }

std::optional<int64_t> parse_handle(std::string_view text) {
  // "'42'" becomes "42"; a lone quote has size 1, stays as it is and fails.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  return parse_int64(text);
}

std::string record_text(const RosteryChar16* field, size_t units) {
  size_t n = 0;
  while (n < units && field[n] != 0) ++n;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = field[i];
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && field[i + 1] >= 0xdc00 && field[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (field[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    // UTF-8 in one to four bytes by range; e.g. U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
    // 0xA9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool set_record_text(RosteryChar16* field, size_t units, std::string_view utf8) {
  // A NUL inside the text would end it early when the field is read back.
  if (utf8.find('\0') != std::string_view::npos) return false;
  std::u16string wide;
  // One unit must stay free for the terminator; both checks come before the field is touched, so a
  // failure leaves it unchanged.
  if (!platform::utf8_to_utf16(utf8, &wide) || wide.size() >= units) return false;
  // Zeroing the whole field gives the terminator and zero padding after the text.
  std::memset(field, 0, units * sizeof(RosteryChar16));
  std::memcpy(field, wide.data(), wide.size() * sizeof(RosteryChar16));
  return true;
}

std::string host_name(const AddressRecord& record) {
  return std::string(record.host_name, strnlen(record.host_name, sizeof record.host_name));
}

bool set_host_name(AddressRecord& record, std::string_view name) {
  // At most size - 1 bytes, so the zeroed field always keeps a terminator.
  if (name.size() >= sizeof record.host_name || name.find('\0') != std::string_view::npos) return false;
  std::memset(record.host_name, 0, sizeof record.host_name);
  std::memcpy(record.host_name, name.data(), name.size());
  return true;
}

FilterEntry parse_filter_entry(std::string_view entry, uint8_t level, AddressRecord* record) {
  size_t open = entry.find('(');
  size_t close = open == std::string_view::npos ? open : entry.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return FilterEntry::kSkipped;
  // The record is zeroed only once both parentheses are found; kSkipped leaves it untouched.
  std::memset(record, 0, sizeof *record);
  auto address = parse_ipv4(entry.substr(open + 1, close - open - 1));
  if (!address) return FilterEntry::kInvalid;
  record->address = *address;
  record->level = level;
  std::string_view name = entry.substr(0, open);
  if (!name.empty()) {
    if (!set_host_name(*record, name)) return FilterEntry::kInvalid;
    record->name_state = 1;
  }
  return FilterEntry::kRule;
}

std::string filter_entry_text(const AddressRecord& record) {
  return host_name(record) + "(" + format_ipv4(record.address) + ")";
}

}  // namespace tarnwell::admin
