// Typed calls of the client library for open files and the encrypted-file marking: Open, Close,
// Read, Write, QueryInfo, SetInfo, Rename, SetEncryption and QueryEncryption.
//
//   auto opened = client::open_file(c, datastore, u"\\dir\\a.txt", client::kOpenExisting);
//   auto bytes = client::read_file(c, datastore, opened.value, 0, 4096);
//   (void)client::close_file(c, datastore, opened.value);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "client/client.h"

namespace tarnwell::client {

// Win32 creation dispositions and the Open request's bits.
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;
inline constexpr uint32_t kDirectoryFlag = 0x10;     // ask for a folder
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;

// The most one Read may ask for: what one reply frame carries.
inline constexpr uint32_t kMaxRead = server::kMaxReplyPayload;
// The most one Write carries: a request frame's payload less the Write's fixed part.
inline constexpr uint32_t kMaxWrite = server::kMaxRequestPayload - 32;

struct FileStat {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;  // FILETIME
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t size = 0;
  bool is_directory() const { return (attributes & 0x10) != 0; }
};

struct EncryptionState {
  bool encrypted = false;
  std::array<uint8_t, 16> tag{};
};

// Type 16: the FileHandle of an opened (or created) file or folder.
Result<uint64_t> open_file(Client& c, uint64_t datastore, std::u16string_view path, uint32_t disposition,
                           uint32_t flags = 0, uint32_t access = kGenericRead | kGenericWrite);
// Type 22.
Result<bool> close_file(Client& c, uint64_t datastore, uint64_t file);
// Type 20: up to length bytes at offset (fewer at the end; status 38 at or past it).
Result<std::vector<uint8_t>> read_file(Client& c, uint64_t datastore, uint64_t file, uint64_t offset,
                                       uint32_t length);
// Type 21: the number of bytes written. The logical end reported is offset + size.
Result<uint32_t> write_file(Client& c, uint64_t datastore, uint64_t file, uint64_t offset,
                            std::span<const uint8_t> data);
// Type 18.
Result<FileStat> query_info(Client& c, uint64_t datastore, uint64_t file);
// Type 19: attributes, or the (logical) size.
Result<bool> set_attributes(Client& c, uint64_t datastore, uint64_t file, uint32_t attributes);
Result<bool> set_size(Client& c, uint64_t datastore, uint64_t file, uint64_t size);
// Type 26: the new path is taken from the datastore root (on a dedicated datastore it starts
// with the user's own folder).
Result<bool> rename_file(Client& c, uint64_t datastore, uint64_t file, std::u16string_view new_path,
                         bool replace);
// Type 32 on an open file or on a folder by path.
Result<bool> set_file_encryption(Client& c, uint64_t datastore, uint64_t file, bool enable,
                                 const std::array<uint8_t, 16>& tag);
Result<bool> set_folder_encryption(Client& c, uint64_t datastore, std::u16string_view folder, bool enable,
                                   const std::array<uint8_t, 16>& tag);
// Type 33.
Result<EncryptionState> query_file_encryption(Client& c, uint64_t datastore, uint64_t file);
Result<EncryptionState> query_folder_encryption(Client& c, uint64_t datastore, std::u16string_view folder);

}  // namespace tarnwell::client
