// Typed calls of the client library for folders, the volume and the inboxes: ListDirectory,
// CreateDirectory, RemoveDirectory, DeleteFile, VolumeInfo, CopyToInbox and LinkToInbox.
//
//   auto entries = client::list_directory(c, datastore, u"\\docs\\");
//   auto space = client::volume_info(c, datastore);
//   (void)client::copy_to_inbox(c, datastore, u"\\report.pdf", u"bob");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"

namespace tarnwell::client {

// The most entries one listing carries (560 bytes each in one reply frame).
inline constexpr uint32_t kMaxListEntries = server::kMaxReplyPayload / 560;

struct DirEntry {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;  // FILETIME
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t size = 0;  // the logical size of an encrypted file
  std::u16string name;
  bool is_directory() const { return (attributes & 0x10) != 0; }
  bool is_read_only() const { return (attributes & 0x1) != 0; }
};

struct VolumeFigures {
  uint64_t total_units = 0;
  uint64_t free_units = 0;
  uint64_t available_units = 0;
  uint32_t sectors_per_unit = 0;
  uint32_t bytes_per_sector = 0;
  bool read_only = false;
  bool quota_mode = false;  // the figures are the user's quota and what is left of it
  uint64_t unit_bytes() const { return uint64_t{sectors_per_unit} * bytes_per_sector; }
};

// Type 17: up to max entries of folder (a client path ending with a backslash) matching
// pattern; "\LinkIncome\S\" lists the files user S linked to this user.
Result<std::vector<DirEntry>> list_directory(Client& c, uint64_t datastore, std::u16string_view folder,
                                             std::u16string_view pattern = u"*",
                                             uint32_t max = kMaxListEntries);
// Types 23 and 24.
Result<bool> create_directory(Client& c, uint64_t datastore, std::u16string_view path);
Result<bool> remove_directory(Client& c, uint64_t datastore, std::u16string_view path);
// Type 25: exempt is the caller's own FileHandle on the file (0 for none); check_only only
// asks whether the file could be deleted.
Result<bool> delete_file(Client& c, uint64_t datastore, std::u16string_view path, uint64_t exempt = 0,
                         bool check_only = false);
// Type 5.
Result<VolumeFigures> volume_info(Client& c, uint64_t datastore);
// Types 50 and 51 (dedicated datastores): a copy into the recipient's income folder, or a link
// into his LinkIncome folder.
Result<bool> copy_to_inbox(Client& c, uint64_t datastore, std::u16string_view source, std::u16string_view recipient);
Result<bool> link_to_inbox(Client& c, uint64_t datastore, std::u16string_view source, std::u16string_view recipient);

}  // namespace tarnwell::client
