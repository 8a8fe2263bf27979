// Typed calls for folders, the volume and the inboxes.
#include "client/dir_calls.h"

#include "client/exchange.h"

namespace tarnwell::client {
namespace {

using server::wire::load_u32;
using server::wire::load_u64;

// Each listing entry is 560 bytes: u32 attributes at 0, four u64 values from 8 to 39, then a
// 520-byte name field from 40 holding 260 UTF-16 units.
constexpr size_t kEntrySize = 560;
// Fixed folder field of the ListDirectory request: 260 units including the terminator, so a folder
// can be at most 259 units.
constexpr size_t kListFolderBytes = 520;
// Fixed source field of the inbox requests: at most 255 units plus the terminator.
constexpr size_t kInboxSourceBytes = 512;

// Writes little-endian, least significant byte first: 0x01020304 appends 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// UTF-16LE with its NUL unit; in a fixed field of `field` bytes when given (false when the
// text does not fit it).
bool put_text(std::vector<uint8_t>& out, std::u16string_view text, size_t field = 0) {
  // The 6-unit folder u"\\docs\\" needs 14 bytes and is padded with zeros to 520. A 260-unit
  // folder needs 522 bytes and is refused before anything is appended.
  if (field != 0 && (text.size() + 1) * 2 > field) return false;
  const size_t start = out.size();
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  if (field != 0) out.resize(start + field, 0);
  return true;
}

// Builds the payload as the source in its 512-byte field, then the recipient's name with no fixed
// size.
Result<bool> inbox(Client& c, int32_t type, uint64_t datastore, std::u16string_view source,
                   std::u16string_view recipient) {
  std::vector<uint8_t> payload;
  // The designated initializer leaves status 0 and value false; the error text alone makes ok()
  // false.
  if (!put_text(payload, source, kInboxSourceBytes)) return {.error = "source path too long"};
  put_text(payload, recipient);
  return simple(c, type, datastore, payload);
}

}  // namespace

Result<std::vector<DirEntry>> list_directory(Client& c, uint64_t datastore, std::u16string_view folder,
                                             std::u16string_view pattern, uint32_t max) {
  Result<std::vector<DirEntry>> result;
  std::vector<uint8_t> payload;
  put_u32(payload, max);
  // Payload order is u32 max, then the 520-byte folder field, then the pattern.
  if (!put_text(payload, folder, kListFolderBytes)) return {.error = "folder path too long"};
  put_text(payload, pattern);
  auto reply = exchange(c, 17, datastore, payload, &result);
  if (!reply || result.status != 0) return result;
  // The reply must hold whole entries and no more than were asked for: 1120 bytes is two entries,
  // while 1000 bytes is rejected.
  if (reply->payload.size() % kEntrySize != 0 || reply->payload.size() / kEntrySize > max) {
    result.error = "malformed ListDirectory reply";
    return result;
  }
  for (size_t at = 0; at < reply->payload.size(); at += kEntrySize) {
    const uint8_t* p = reply->payload.data() + at;
    DirEntry entry;
    entry.attributes = load_u32(p);
    entry.creation_time = load_u64(p + 8);
    entry.last_access_time = load_u64(p + 16);
    entry.last_write_time = load_u64(p + 24);
    entry.size = load_u64(p + 32);
    // A name ends at its first zero unit or at the end of the field, so a name with no terminator
    // yields 260 units.
    for (size_t i = 40; i + 1 < kEntrySize; i += 2) {
      const auto unit = static_cast<char16_t>(p[i] | p[i + 1] << 8);
      if (unit == 0) break;
      entry.name.push_back(unit);
    }
    result.value.push_back(std::move(entry));
  }
  return result;
}

Result<bool> create_directory(Client& c, uint64_t datastore, std::u16string_view path) {
  std::vector<uint8_t> payload;
  put_text(payload, path);
  return simple(c, 23, datastore, payload);
}

Result<bool> remove_directory(Client& c, uint64_t datastore, std::u16string_view path) {
  std::vector<uint8_t> payload;
  put_text(payload, path);
  return simple(c, 24, datastore, payload);
}

// Payload order is u64 exempt, then the u32 check flag, then the path.
Result<bool> delete_file(Client& c, uint64_t datastore, std::u16string_view path, uint64_t exempt, bool check_only) {
  std::vector<uint8_t> payload;
  put_u64(payload, exempt);
  put_u32(payload, check_only ? 1 : 0);
  put_text(payload, path);
  return simple(c, 25, datastore, payload);
}

Result<VolumeFigures> volume_info(Client& c, uint64_t datastore) {
  Result<VolumeFigures> result;
  auto reply = exchange(c, 5, datastore, {}, &result);
  if (!reply || result.status != 0) return result;
  // Bytes 0 to 7, 40 to 43 and 52 to 55 of the 56 are not read.
  if (reply->payload.size() != 56) {
    result.error = "malformed VolumeInfo reply";
    return result;
  }
  const uint8_t* p = reply->payload.data();
  result.value.total_units = load_u64(p + 8);
  result.value.free_units = load_u64(p + 16);
  result.value.available_units = load_u64(p + 24);
  result.value.sectors_per_unit = load_u32(p + 32);
  result.value.bytes_per_sector = load_u32(p + 36);
  result.value.read_only = load_u32(p + 44) != 0;
  result.value.quota_mode = load_u32(p + 48) != 0;
  return result;
}

Result<bool> copy_to_inbox(Client& c, uint64_t datastore, std::u16string_view source, std::u16string_view recipient) {
  return inbox(c, 50, datastore, source, recipient);
}

Result<bool> link_to_inbox(Client& c, uint64_t datastore, std::u16string_view source, std::u16string_view recipient) {
  return inbox(c, 51, datastore, source, recipient);
}

}  // namespace tarnwell::client
