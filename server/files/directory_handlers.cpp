// ListDirectory, CreateDirectory, RemoveDirectory and DeleteFile.
#include "server/files/directory_handlers.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "platform/text.h"
#include "server/files/file_request.h"
#include "server/files/inbox_handlers.h"
#include "server/files/user_area.h"
#include "server/files/volume_handlers.h"

namespace tarnwell::files {
namespace {

namespace win32 = platform::files::win32;
namespace request = server::request;
using platform::files::DirectoryListing;
using platform::files::kAttrDirectory;
using platform::files::kAttrReadOnly;
using server::reply_type_for;
using server::wire::store_u32;
using server::wire::store_u64;

constexpr int32_t kInvalidParameter = server::status::kInvalidParameter;
constexpr int32_t kAccessDenied = server::status::kAccessDenied;

// The folder of a listing that shows link entries instead of files.
constexpr std::u16string_view kLinkIncomePrefix = u"\\LinkIncome\\";

// Entries are read from the file layer in pages of at most this many.
constexpr size_t kListPage = 256;

Message reply(int32_t type, int32_t status) { return Message::reply(reply_type_for(type), status); }
Message reply(int32_t type, Status status) { return reply(type, static_cast<int32_t>(status.code())); }

// One entry of a listing, as it goes on the wire.
struct Listed {
  uint32_t attributes = 0;
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t size = 0;
  std::u16string name;
};

Listed listed(const FileInfo& info, std::u16string name) {
  return Listed{info.attributes, info.creation_time, info.last_access_time, info.last_write_time, info.size,
                std::move(name)};
}

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// The sender whose links a folder path names: what follows "\LinkIncome\", less one trailing
// separator. Empty when the path is no link listing.
std::u16string link_sender(std::u16string folder) {
  std::replace(folder.begin(), folder.end(), u'/', u'\\');
  if (folder.size() <= kLinkIncomePrefix.size() || !platform::istarts_with(folder, kLinkIncomePrefix)) return {};
  std::u16string sender = folder.substr(kLinkIncomePrefix.size());
  if (!sender.empty() && sender.back() == u'\\') sender.pop_back();
  return sender;
}

// The files `sender` linked to this user, as recorded when each link was made; the walk ends
// at the first entry whose source has gone (which is dropped).
std::vector<Listed> list_links(const FileRequest& file_request, std::u16string_view sender, size_t max) {
  std::vector<Listed> entries;
  std::string own;
  std::u16string recipient;
  FileTable* table = file_request.table();
  if (table == nullptr || !own_folder_name(file_request, &own, &recipient)) return entries;
  const size_t count = table->CountLinkEntries(sender, recipient);
  std::shared_ptr<const LinkEntry> entry;
  while (entries.size() < count && entries.size() < max) {
    entry = table->NextLinkEntry(entry.get(), sender, recipient);
    if (!entry) break;
    entries.push_back(listed(entry->find_data, entry->file_name));
  }
  return entries;
}

// The entries of a folder that match the pattern, in the order the file system gives them,
// without the encrypted-folder marker; encrypted files show their logical size. Anything that
// fails simply ends the listing: a missing folder lists nothing.
std::vector<Listed> list_folder(const FileRequest& file_request, const std::u16string& folder,
                                const std::u16string& pattern, size_t max) {
  std::vector<Listed> entries;
  // The pattern is appended to the folder as it is, so it may name a subfolder too: the last
  // component is the pattern, everything before it the folder listed.
  const std::u16string full = folder + pattern;
  const size_t cut = full.find_last_of(u"\\/");
  const std::u16string folder_part = cut == std::u16string::npos ? std::u16string(u"\\") : full.substr(0, cut + 1);
  const std::u16string pattern_part = cut == std::u16string::npos ? full : full.substr(cut + 1);
  std::string path;
  std::string wildcard;
  std::shared_ptr<Root> root;
  std::unique_ptr<DirectoryListing> listing;
  if (max == 0 || pattern_part.empty() || !platform::utf16_to_utf8(pattern_part, &wildcard) ||
      !file_request.resolve(folder_part, &path).ok() || !file_request.root(&root).ok() ||
      !root->list(path, wildcard, &listing).ok()) {
    return entries;
  }
  bool done = false;
  std::vector<FileInfo> page;
  while (entries.size() < max && !done) {
    page.clear();
    // Never more than still wanted: what is read is gone from the listing.
    if (!listing->read(std::min(max - entries.size(), kListPage), &page, &done).ok()) break;
    if (page.empty() && !done) break;
    for (FileInfo& info : page) {
      if (platform::iequals(std::string_view(info.name), std::string_view(kMarkerName))) continue;
      std::u16string name;
      if (!platform::utf8_to_utf16(info.name, &name) || name.size() >= layout::kEntryNameUnits) continue;
      if (!info.is_directory() && info.size >= kHeaderSize) {
        const Probe probe = probe_path(*root, join(path, info.name));
        if (probe.status.ok() && probe.encrypted) info.size = probe.logical_size;
      }
      entries.push_back(listed(info, std::move(name)));
    }
  }
  return entries;
}

// The modifying requests refuse read-only mounts, and paths that a link leads into another
// user's area: a link lends a file to read, not to delete.
Status check_writable(const FileRequest& file_request, std::string_view path) {
  if (file_request.read_only()) return Status(win32::kAccessDenied);
  if (!file_request.in_own_area(path)) return Status(win32::kAccessDenied);
  return Status();
}

// CreateDirectory and RemoveDirectory: a client path at offset 0.
std::optional<Message> folder_request(HandlerContext& context, int32_t type, bool create) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  std::u16string client_path;
  if (!p.string_at(0, &client_path)) return reply(type, kInvalidParameter);
  std::string path;
  if (Status status = file_request.resolve(client_path, &path); !status.ok()) return reply(type, status);
  if (Status status = check_writable(file_request, path); !status.ok()) return reply(type, status);
  std::shared_ptr<Root> root;
  if (Status status = file_request.root(&root); !status.ok()) return reply(type, status);
  return reply(type, create ? root->create_directory(path) : root->remove_directory(path));
}

}  // namespace

std::optional<Message> ListDirectory(HandlerContext& context) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  std::u16string folder;
  std::u16string pattern;
  if (!p.has(0, layout::kListPattern) ||
      !PayloadReader(std::span(p.bytes(layout::kListFolder), layout::kListFolderBytes)).string_at(0, &folder) ||
      !p.string_at(layout::kListPattern, &pattern)) {
    return reply(request::kListDirectory, kInvalidParameter);
  }
  // A longer listing could not travel in one frame: it is cut to what fits.
  const size_t max = std::min<size_t>(p.u32(0), kMaxListEntries);

  const std::u16string sender = link_sender(folder);
  std::vector<Listed> entries =
      sender.empty() ? list_folder(file_request, folder, pattern, max) : list_links(file_request, sender, max);

  const bool read_only = file_request.read_only();
  Message message =
      Message::reply(reply_type_for(request::kListDirectory), 0, entries.size() * layout::kDirectoryEntry);
  uint8_t* out = message.payload.data();
  for (const Listed& entry : entries) {
    store_u32(out, entry.attributes | (read_only ? kAttrReadOnly : 0));
    store_u64(out + 8, entry.creation_time);
    store_u64(out + 16, entry.last_access_time);
    store_u64(out + 24, entry.last_write_time);
    store_u64(out + 32, entry.size);
    for (size_t i = 0; i < entry.name.size(); ++i) {
      out[40 + 2 * i] = static_cast<uint8_t>(entry.name[i]);
      out[41 + 2 * i] = static_cast<uint8_t>(entry.name[i] >> 8);
    }
    out += layout::kDirectoryEntry;
  }
  return message;
}

std::optional<Message> CreateDirectory(HandlerContext& context) {
  return folder_request(context, request::kCreateDirectory, true);
}

std::optional<Message> RemoveDirectory(HandlerContext& context) {
  return folder_request(context, request::kRemoveDirectory, false);
}

std::optional<Message> DeleteFile(HandlerContext& context) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  std::u16string client_path;
  if (!p.has(0, layout::kDeletePath) || !p.string_at(layout::kDeletePath, &client_path)) {
    return reply(request::kDeleteFile, kInvalidParameter);
  }
  const uint64_t exempt = p.u64(0);
  const bool check_only = p.u32(8) != 0;
  std::string path;
  if (Status status = file_request.resolve(client_path, &path); !status.ok()) {
    return reply(request::kDeleteFile, status);
  }
  if (Status status = check_writable(file_request, path); !status.ok()) return reply(request::kDeleteFile, status);
  FileTable* table = file_request.table();
  if (table == nullptr) return reply(request::kDeleteFile, kAccessDenied);
  // Another handle that does not tolerate deletion stands in the way; the client's own does not.
  if (const uint32_t conflict = table->FindDeleteConflict(path, exempt); conflict != win32::kSuccess || check_only) {
    return reply(request::kDeleteFile, static_cast<int32_t>(conflict));
  }
  std::shared_ptr<Root> root;
  if (Status status = file_request.root(&root); !status.ok()) return reply(request::kDeleteFile, status);
  return reply(request::kDeleteFile, root->delete_file(path));
}

void install_directory_handlers(server::Dispatcher& dispatcher) {
  const std::pair<int32_t, std::optional<Message> (*)(HandlerContext&)> table[] = {
      {request::kListDirectory, ListDirectory}, {request::kCreateDirectory, CreateDirectory},
      {request::kRemoveDirectory, RemoveDirectory}, {request::kDeleteFile, DeleteFile},
      {request::kVolumeInfo, VolumeInfo},       {request::kCopyToInbox, CopyToInbox},
      {request::kLinkIncome, LinkToInbox}};
  for (const auto& [type, handler] : table) (void)dispatcher.set_handler(type, handler);
}

}  // namespace tarnwell::files
