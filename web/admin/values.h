// Checked conversions between the texts of the pages and the values of records: addresses,
// ports, numbers, record texts (UTF-16) and filter entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/rostery.h"

namespace tarnwell::admin {

// A dotted IPv4 address (four decimal octets, nothing else) in network byte order.
[[nodiscard]] std::optional<uint32_t> parse_ipv4(std::string_view text);
// The dotted form of an address in network byte order.
std::string format_ipv4(uint32_t address);

// A TCP port, 1 to 65535, as plain decimal digits.
[[nodiscard]] std::optional<uint16_t> parse_port(std::string_view text);

// A signed decimal number that fills the whole text and fits its type.
[[nodiscard]] std::optional<int64_t> parse_int64(std::string_view text);
[[nodiscard]] std::optional<int32_t> parse_int32(std::string_view text);

// A handle argument: a signed 64-bit decimal, also when wrapped in single quotes (the client
// list writes it so).
[[nodiscard]] std::optional<int64_t> parse_handle(std::string_view text);

// The zero-terminated UTF-16 text of a record field of `units` units, as UTF-8; unpaired
// surrogates become U+FFFD.
std::string record_text(const RosteryChar16* field, size_t units);

// Stores UTF-8 text into a record field of `units` units with its terminator. False (field
// unchanged) when the text is not valid UTF-8 or does not fit.
[[nodiscard]] bool set_record_text(RosteryChar16* field, size_t units, std::string_view utf8);

// The host name of an address record (zero-terminated within its field).
std::string host_name(const AddressRecord& record);
// Stores a host name; false when it does not fit the 128-byte field or holds a NUL.
[[nodiscard]] bool set_host_name(AddressRecord& record, std::string_view name);

// One entry of a datastore's filter list, "name(192.0.2.1)" or "(192.0.2.1)".
enum class FilterEntry {
  kRule,     // record filled
  kSkipped,  // no parentheses: not an entry at all
  kInvalid,  // parentheses around something that is not an address, or a name that does not fit
};
// Builds the rule record of an entry: zeroed, id 0, the address, the level, and the name (name
// state 1) when text stands before "(".
[[nodiscard]] FilterEntry parse_filter_entry(std::string_view entry, uint8_t level, AddressRecord* record);

// The entry text of a rule as the lists show it: host name, then the address in parentheses.
std::string filter_entry_text(const AddressRecord& record);

}  // namespace tarnwell::admin
