// The file-service state of one datastore: its table of open files (named on the wire by
// FileHandles), its list of link entries, and its root in the file layer.
//
// Usage (handlers):
//   FileTable* table = FileTable::of(datastore);          // installed on first use
//   std::shared_ptr<Root> root; table->root(&root);       // the datastore's folder
//   uint64_t handle = table->AddHandle(file, owner, access, client_word, path);
//   auto file = table->GetOsHandle(handle);               // null when not valid
//   table->CloseFileHandle(handle);
//
// Locking: the table and the link list are guarded by the datastore's re-entrant file-service
// lock (Datastore::file_service_mutex()), taken for every walk or change of them; file I/O runs
// outside it on a shared_ptr to the open file, so a Close racing a Read on another connection
// only drops a reference and the reader finishes on the file it started on.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/files/files.h"
#include "server/files/encryption_header.h"
#include "server/registry/datastore.h"

namespace tarnwell::files {

using platform::files::FileInfo;

// One open file of the table.
struct HandleRecord {
  std::shared_ptr<OsFile> file;
  uint32_t kind = 1;            // 1 = file (the only kind created)
  uint64_t owner = 0;           // identity of the connection that opened it
  uint32_t access = 0;          // the client's desired-access mask from the Open request
  bool encrypted = false;       // the file begins with an encryption header
  uint64_t logical_size = 0;    // the header's logical size; meaningful when encrypted
  uint32_t client_word = 0;     // stored, not used
  std::string path;             // layer path it was opened under
};

// One file a user linked into another user's "LinkIncome" inbox. Held in memory only.
struct LinkEntry {
  std::string source;         // layer path of the linked file in the sender's area
  std::u16string sender;      // user who made the link
  std::u16string recipient;   // user it was linked to
  FileInfo find_data;         // snapshot taken when the link was made
  std::u16string file_name;   // the last component of the source, as listed
};

class FileTable final : public registry::FileServiceState {
 public:
  explicit FileTable(registry::Datastore& datastore);
  ~FileTable() override;

  // The table of a datastore, installed on first use (under the datastore's lock).
  static FileTable* of(registry::Datastore& datastore);

  // The datastore's root, opened from the record's path (again when the path changes). The
  // root stays valid for the holder while a new one replaces it.
  Status root(std::shared_ptr<Root>* out);

  // ---- Open-handle table ----
  // Probes the file for an encryption header (a failing probe leaves it unencrypted) and lists
  // a new record; the FileHandle is a fresh identity, never 0.
  uint64_t AddHandle(std::shared_ptr<OsFile> file, uint64_t owner, uint32_t access, uint32_t client_word,
                     std::string path);
  bool FindHandle(uint64_t handle);
  // The open file, or null when the handle is not valid.
  std::shared_ptr<OsFile> GetOsHandle(uint64_t handle);
  struct Encryption {
    bool encrypted = false;
    uint64_t logical_size = 0;
  };
  Encryption GetEncryption(uint64_t handle);
  // -1 for an invalid handle (nothing changes); else the header rewrite's status.
  int32_t SetLogicalSize(uint64_t handle, uint64_t size);
  // After a conversion: the record's flag and logical size. False for an invalid handle.
  bool SetEncryptionState(uint64_t handle, bool encrypted, uint64_t logical_size);
  // Unlists the record; the file closes once no request uses it any more.
  void CloseFileHandle(uint64_t handle);
  void CloseClientHandles(uint64_t owner);
  void close_client_handles(uint64_t owner) override { CloseClientHandles(owner); }
  // 5 when another open record of the path (other than `exempt`) was opened without bit 0x4 in
  // its access word; else 0. Compares the files' current paths (they follow renames).
  uint32_t FindDeleteConflict(std::string_view path, uint64_t exempt);
  size_t handle_count();

  // ---- Link list ----
  // 183 when the same file name is already linked from the sender to the recipient.
  uint32_t AddLinkEntry(LinkEntry entry);
  size_t CountLinkEntries(std::u16string_view sender, std::u16string_view recipient);
  // The entry after `previous` (from the head for none) of this sender and recipient. An entry
  // whose source is gone is removed (only that one) and ends the walk with none.
  std::shared_ptr<const LinkEntry> NextLinkEntry(const LinkEntry* previous, std::u16string_view sender,
                                                 std::u16string_view recipient);
  // Removes the first entry with this file name.
  void RemoveLinkEntryByName(std::u16string_view name);
  // The source of the file `sender` linked to `recipient` as `name`, for path resolution.
  std::optional<std::string> find_link_source(std::u16string_view sender, std::u16string_view recipient,
                                              std::u16string_view name);

 private:
  registry::Datastore& datastore_;
  std::recursive_mutex& lock_;  // the datastore's file-service lock; guards handles_ and links_
  std::unordered_map<uint64_t, HandleRecord> handles_;
  std::list<std::shared_ptr<const LinkEntry>> links_;

  std::mutex root_mutex_;  // a leaf lock; guards root_
  std::shared_ptr<Root> root_;
};

}  // namespace tarnwell::files
