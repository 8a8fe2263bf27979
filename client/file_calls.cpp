// Typed calls for open files and the encrypted-file marking.
#include "client/file_calls.h"

#include "client/exchange.h"

#include <cstring>

namespace tarnwell::client {
namespace {

using server::wire::load_u32;
using server::wire::load_u64;

// Appends request fields in call order, with integers little-endian; bytes holds the finished
// payload.
class Builder {
 public:
  Builder& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Builder& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Builder& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Builder& zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  // Appends UTF-16LE and a zero unit. Unlike put_text in dir_calls, it has no fixed field and no
  // length check.
  Builder& text(std::u16string_view s) {
    for (char16_t c : s) u8(static_cast<uint8_t>(c)).u8(static_cast<uint8_t>(c >> 8));
    return u8(0).u8(0);
  }
  Builder& data(std::span<const uint8_t> d) {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return *this;
  }
  std::vector<uint8_t> bytes;
};

// Both encryption queries use type 33 and this parsing. The reply needs at least 20 bytes, a u32
// flag at 0 and a 16-byte tag at 4 to 19; longer replies are accepted and the extra bytes ignored.
Result<EncryptionState> query_encryption(Client& c, uint64_t datastore, const std::vector<uint8_t>& payload) {
  Result<EncryptionState> result;
  auto reply = exchange(c, 33, datastore, payload, &result);
  if (!reply || result.status != 0) return result;
  if (reply->payload.size() < 20) {
    result.error = "short QueryEncryption reply";
    return result;
  }
  result.value.encrypted = load_u32(reply->payload.data()) != 0;
  std::memcpy(result.value.tag.data(), reply->payload.data() + 4, 16);
  return result;
}

}  // namespace

// Payload order is access, a zero u32, disposition, flags, then the path. The reply must be
// exactly the 8-byte FileHandle.
Result<uint64_t> open_file(Client& c, uint64_t datastore, std::u16string_view path, uint32_t disposition,
                           uint32_t flags, uint32_t access) {
  Result<uint64_t> result;
  auto reply = exchange(c, 16, datastore, Builder().u32(access).u32(0).u32(disposition).u32(flags).text(path).bytes,
                        &result);
  if (!reply || result.status != 0) return result;
  if (reply->payload.size() != 8) {
    result.error = "malformed Open reply";
    return result;
  }
  result.value = load_u64(reply->payload.data());
  return result;
}

Result<bool> close_file(Client& c, uint64_t datastore, uint64_t file) {
  return simple(c, 22, datastore, Builder().u64(file).bytes);
}

// A reply shorter than length is returned as it is, so the caller compares value.size() with
// length; only a longer reply is an error.
Result<std::vector<uint8_t>> read_file(Client& c, uint64_t datastore, uint64_t file, uint64_t offset,
                                       uint32_t length) {
  Result<std::vector<uint8_t>> result;
  auto reply = exchange(c, 20, datastore, Builder().u64(file).u64(offset).u32(length).bytes, &result);
  if (!reply || result.status != 0) return result;
  if (reply->payload.size() > length) {
    result.error = "Read reply longer than asked for";
    return result;
  }
  result.value = std::move(reply->payload);
  return result;
}

// The value comes from the count field of the reply header, not the payload, and is set only when
// status is 0.
Result<uint32_t> write_file(Client& c, uint64_t datastore, uint64_t file, uint64_t offset,
                            std::span<const uint8_t> data) {
  Result<uint32_t> result;
  const auto size = static_cast<uint32_t>(data.size());
  // Payload order is the file handle, the offset written twice, the size written twice, then the
  // data bytes.
  auto reply = exchange(c, 21, datastore, Builder().u64(file).u64(offset).u64(offset).u32(size).u32(size).data(data).bytes,
                        &result);
  if (reply && result.status == 0) result.value = reply->header.count;
  return result;
}

Result<FileStat> query_info(Client& c, uint64_t datastore, uint64_t file) {
  Result<FileStat> result;
  auto reply = exchange(c, 18, datastore, Builder().u64(file).bytes, &result);
  if (!reply || result.status != 0) return result;
  // The reply must be exactly 40 bytes. The first 4 are not read; attributes sit at 4, followed by
  // four u64 values from 8.
  if (reply->payload.size() != 40) {
    result.error = "malformed QueryInfo reply";
    return result;
  }
  const uint8_t* p = reply->payload.data();
  result.value.attributes = load_u32(p + 4);
  result.value.creation_time = load_u64(p + 8);
  result.value.last_access_time = load_u64(p + 16);
  result.value.last_write_time = load_u64(p + 24);
  result.value.size = load_u64(p + 32);
  return result;
}

// set_attributes and set_size send the same type 19 layout: handle, a u32 that is 1 here and 4
// there, a u32 attributes value, 24 zero bytes, then a u64 that carries the size.
Result<bool> set_attributes(Client& c, uint64_t datastore, uint64_t file, uint32_t attributes) {
  return simple(c, 19, datastore, Builder().u64(file).u32(1).u32(attributes).zeros(24).u64(0).bytes);
}

Result<bool> set_size(Client& c, uint64_t datastore, uint64_t file, uint64_t size) {
  return simple(c, 19, datastore, Builder().u64(file).u32(4).u32(0).zeros(24).u64(size).bytes);
}

// Payload order is the file handle, a zero u64, the replace flag, then the new path.
Result<bool> rename_file(Client& c, uint64_t datastore, uint64_t file, std::u16string_view new_path, bool replace) {
  return simple(c, 26, datastore, Builder().u64(file).u64(0).u32(replace ? 1 : 0).text(new_path).bytes);
}

// The second byte is 0 for a file and 1 for a folder. With the 16-byte tag and 6 zeros it makes a
// 24-byte prefix, followed by the handle here or by the folder path in set_folder_encryption.
Result<bool> set_file_encryption(Client& c, uint64_t datastore, uint64_t file, bool enable,
                                 const std::array<uint8_t, 16>& tag) {
  return simple(c, 32, datastore, Builder().u8(enable ? 1 : 0).u8(0).data(tag).zeros(6).u64(file).bytes);
}

Result<bool> set_folder_encryption(Client& c, uint64_t datastore, std::u16string_view folder, bool enable,
                                   const std::array<uint8_t, 16>& tag) {
  return simple(c, 32, datastore, Builder().u8(enable ? 1 : 0).u8(1).data(tag).zeros(6).text(folder).bytes);
}

// The query prefix is selector 0 for a file plus 7 zeros, 8 bytes, followed by the u64 handle. The
// folder form uses selector 1 and the path instead.
Result<EncryptionState> query_file_encryption(Client& c, uint64_t datastore, uint64_t file) {
  return query_encryption(c, datastore, Builder().u8(0).zeros(7).u64(file).bytes);
}

Result<EncryptionState> query_folder_encryption(Client& c, uint64_t datastore, std::u16string_view folder) {
  return query_encryption(c, datastore, Builder().u8(1).zeros(7).text(folder).bytes);
}

}  // namespace tarnwell::client
