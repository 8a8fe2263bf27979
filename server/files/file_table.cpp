// The open-file table and the link list of one datastore.
#include "server/files/file_table.h"

#include <algorithm>
#include <vector>

#include "platform/identity.h"
#include "platform/text.h"

namespace tarnwell::files {
namespace {

namespace win32 = platform::files::win32;

// Bit 0x4 of an access word (FILE_APPEND_DATA) marks a handle that does not stand in the way
// of a delete.
constexpr uint32_t kDeleteTolerant = 0x4;

// Takes the text up to its first NUL, or all `capacity` units when there is none, so a record
// field filled to the end without a terminator is never read past.
std::u16string record_text(const char16_t* text, size_t capacity) {
  return std::u16string(text, std::find(text, text + capacity, u'\0'));
}

}  // namespace

// `lock_` is bound to the datastore's file-service mutex, the same one `of` takes when it installs
// the table, so installing the table and changing its contents share one lock.
FileTable::FileTable(registry::Datastore& datastore)
    : datastore_(datastore), lock_(datastore.file_service_mutex()) {}

FileTable::~FileTable() = default;

// Two first requests racing here install only one table, because the check and the install happen
// under one lock. The dynamic_cast gives null when another kind of FileServiceState is already
// installed.
FileTable* FileTable::of(registry::Datastore& datastore) {
  std::lock_guard lock(datastore.file_service_mutex());
  if (datastore.file_service() == nullptr) datastore.set_file_service(std::make_unique<FileTable>(datastore));
  return dynamic_cast<FileTable*>(datastore.file_service());
}

// The record is read on every call. A path that does not convert to UTF-8 gives kPathNotFound
// before the cached root is looked at.
Status FileTable::root(std::shared_ptr<Root>* out) {
  out->reset();
  const DatastoreRecord record = datastore_.record();
  std::string path;
  if (!platform::utf16_to_utf8(record_text(record.path, std::size(record.path)), &path)) {
    return Status(win32::kPathNotFound);
  }
  std::lock_guard lock(root_mutex_);
  // The control interface may point the datastore elsewhere: follow the record.
  if (!root_ || root_->path() != path) {
    std::unique_ptr<Root> opened;
    // On failure the cached root is dropped, so the next call tries to open it again.
    // kInvalidParameter is reported as kPathNotFound; other codes pass through unchanged.
    if (Status status = platform::files::open_root(path, &opened); !status.ok()) {
      root_.reset();
      return status.code() == win32::kInvalidParameter ? Status(win32::kPathNotFound) : status;
    }
    root_ = std::move(opened);
  }
  *out = root_;
  return Status();
}

uint64_t FileTable::AddHandle(std::shared_ptr<OsFile> file, uint64_t owner, uint32_t access,
                              uint32_t client_word, std::string path) {
  HandleRecord record;
  // Folders and unreadable files simply are not encrypted.
  const Probe probe = probe_file(*file);
  record.encrypted = probe.status.ok() && probe.encrypted;
  // An unencrypted record always keeps logical size 0, the same rule SetEncryptionState follows.
  record.logical_size = record.encrypted ? probe.logical_size : 0;
  record.file = std::move(file);
  record.owner = owner;
  record.access = access;
  record.client_word = client_word;
  record.path = std::move(path);
  const uint64_t handle = platform::new_identity();
  std::lock_guard lock(lock_);
  handles_.emplace(handle, std::move(record));
  return handle;
}

bool FileTable::FindHandle(uint64_t handle) {
  std::lock_guard lock(lock_);
  return handles_.contains(handle);
}

std::shared_ptr<OsFile> FileTable::GetOsHandle(uint64_t handle) {
  std::lock_guard lock(lock_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.file;
}

FileTable::Encryption FileTable::GetEncryption(uint64_t handle) {
  std::lock_guard lock(lock_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return {};
  return {it->second.encrypted, it->second.logical_size};
}

// The in-memory size changes under the lock even when the later header rewrite fails. The rewrite
// runs after the lock is released, on a copied shared_ptr, and its nonzero code is what the caller
// sees.
int32_t FileTable::SetLogicalSize(uint64_t handle, uint64_t size) {
  std::shared_ptr<OsFile> file;
  {
    std::lock_guard lock(lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return -1;
    it->second.logical_size = size;
    file = it->second.file;
  }
  return static_cast<int32_t>(rewrite_logical_size(*file, size).code());
}

bool FileTable::SetEncryptionState(uint64_t handle, bool encrypted, uint64_t logical_size) {
  std::lock_guard lock(lock_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return false;
  it->second.encrypted = encrypted;
  it->second.logical_size = encrypted ? logical_size : 0;
  return true;
}

void FileTable::CloseFileHandle(uint64_t handle) {
  std::shared_ptr<OsFile> file;
  {
    std::lock_guard lock(lock_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    file = std::move(it->second.file);
    handles_.erase(it);
  }
  // The last reference, unless a request of another connection still works on it; the file is
  // closed outside the lock either way.
  file.reset();
}

// The removed files go into `closing`, which is destroyed when the method returns, after the lock
// is released. The closes therefore happen outside the lock, as in CloseFileHandle.
void FileTable::CloseClientHandles(uint64_t owner) {
  std::vector<std::shared_ptr<OsFile>> closing;
  {
    std::lock_guard lock(lock_);
    for (auto it = handles_.begin(); it != handles_.end();) {
      if (it->second.owner == owner) {
        closing.push_back(std::move(it->second.file));
        it = handles_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// For example, "/dir/a.txt" becomes "dir/a.txt" and is compared case-insensitively with each
// file's current path. The first non-exempt match whose access lacks bit 0x4 gives kAccessDenied.
uint32_t FileTable::FindDeleteConflict(std::string_view path, uint64_t exempt) {
  // Layer paths of open files carry no leading separator.
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::lock_guard lock(lock_);
  for (const auto& [handle, record] : handles_) {
    if (handle == exempt || (record.access & kDeleteTolerant) != 0) continue;
    if (platform::iequals(std::string_view(record.file->path()), path)) return win32::kAccessDenied;
  }
  return win32::kSuccess;
}

size_t FileTable::handle_count() {
  std::lock_guard lock(lock_);
  return handles_.size();
}

// All three fields are compared case-insensitively, so the same file name linked by a different
// sender, or to a different recipient, is accepted.
uint32_t FileTable::AddLinkEntry(LinkEntry entry) {
  std::lock_guard lock(lock_);
  for (const auto& held : links_) {
    if (platform::iequals(held->file_name, entry.file_name) && platform::iequals(held->recipient, entry.recipient) &&
        platform::iequals(held->sender, entry.sender)) {
      return win32::kAlreadyExists;
    }
  }
  links_.push_back(std::make_shared<const LinkEntry>(std::move(entry)));
  return win32::kSuccess;
}

size_t FileTable::CountLinkEntries(std::u16string_view sender, std::u16string_view recipient) {
  std::lock_guard lock(lock_);
  return static_cast<size_t>(std::count_if(links_.begin(), links_.end(), [&](const auto& held) {
    return platform::iequals(held->sender, sender) && platform::iequals(held->recipient, recipient);
  }));
}

std::shared_ptr<const LinkEntry> FileTable::NextLinkEntry(const LinkEntry* previous, std::u16string_view sender,
                                                          std::u16string_view recipient) {
  std::shared_ptr<Root> root;
  // Without a root, entries are not checked against the file layer and none are removed.
  const bool have_root = this->root(&root).ok();
  std::lock_guard lock(lock_);
  auto it = links_.begin();
  if (previous != nullptr) {
    // `previous` is matched by pointer identity. An entry erased since the last call therefore
    // ends the walk instead of restarting it.
    it = std::find_if(links_.begin(), links_.end(), [&](const auto& held) { return held.get() == previous; });
    if (it == links_.end()) return nullptr;  // dropped meanwhile: the walk ends
    ++it;
  }
  it = std::find_if(it, links_.end(), [&](const auto& held) {
    return platform::iequals(held->sender, sender) && platform::iequals(held->recipient, recipient);
  });
  if (it == links_.end()) return nullptr;
  if (have_root) {
    FileInfo info;
    // Only the two not-found codes remove the entry; any other stat failure keeps it and returns
    // it.
    const uint32_t code = root->stat((*it)->source, &info).code();
    // Gone (also with its folder): this entry, and only this one, goes.
    if (code == win32::kFileNotFound || code == win32::kPathNotFound) {
      links_.erase(it);
      return nullptr;
    }
  }
  return *it;
}

// Only the first match is removed, and sender and recipient are not compared.
void FileTable::RemoveLinkEntryByName(std::u16string_view name) {
  std::lock_guard lock(lock_);
  auto it = std::find_if(links_.begin(), links_.end(),
                         [&](const auto& held) { return platform::iequals(held->file_name, name); });
  if (it != links_.end()) links_.erase(it);
}

std::optional<std::string> FileTable::find_link_source(std::u16string_view sender, std::u16string_view recipient,
                                                       std::u16string_view name) {
  std::lock_guard lock(lock_);  // re-entrant: the walk below takes it again
  std::optional<std::string> source;
  // Each match overwrites `source`, so the last matching entry wins. A stale entry removed during
  // the walk ends it early, so entries after that one are not consulted in this call.
  for (auto entry = NextLinkEntry(nullptr, sender, recipient); entry;
       entry = NextLinkEntry(entry.get(), sender, recipient)) {
    if (platform::iequals(entry->file_name, name)) source = entry->source;
  }
  return source;
}

}  // namespace tarnwell::files
