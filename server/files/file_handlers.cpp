// Open, Close, Read, Write, QueryInfo, SetInfo and Rename.
#include "server/files/file_handlers.h"

#include <limits>

#include "server/files/file_request.h"

namespace tarnwell::files {
namespace {

namespace win32 = platform::files::win32;
namespace request = server::request;
using platform::files::Disposition;
using server::reply_type_for;
using server::wire::store_u32;
using server::wire::store_u64;

// Status words sent directly in reply headers. Other failures pass the platform Status code
// through.
constexpr int32_t kInvalidParameter = server::status::kInvalidParameter;
constexpr int32_t kAccessDenied = server::status::kAccessDenied;
constexpr int32_t kInvalidHandle = server::status::kInvalidHandle;

// Win32 bits of the Open request.
constexpr uint32_t kWantsDirectory = 0x10;  // FILE_ATTRIBUTE_DIRECTORY in the flags
// FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES: refused on a
// read-only datastore.
constexpr uint32_t kWriteRights = 0x116;
// SetInfo's "what" bits.
constexpr uint32_t kSetAttributes = 0x1;
// SetInfo looks at only these two bits.
constexpr uint32_t kSetSize = 0x4;

// 2^63-1, the largest size the platform's signed offsets can express.
constexpr uint64_t kMaxPhysical = uint64_t{std::numeric_limits<int64_t>::max()};

// Takes the request type and maps it to the matching reply type, so callers pass request::kX.
Message reply(int32_t type, int32_t status) { return Message::reply(reply_type_for(type), status); }
Message reply(int32_t type, Status status) { return reply(type, static_cast<int32_t>(status.code())); }

// The physical offset of a client offset: 512 further on an encrypted file; 131 past what a
// file can hold.
bool physical_offset(bool encrypted, uint64_t offset, uint64_t* out) {
  if (!encrypted) {
    *out = offset;
    return true;
  }
  // Rejects offsets whose shift would pass kMaxPhysical. For example, kMaxPhysical-512 maps to
  // kMaxPhysical, while kMaxPhysical-511 is refused.
  if (offset > kMaxPhysical - kHeaderSize) return false;
  *out = offset + kHeaderSize;
  return true;
}

}  // namespace

// The payload holds the access mask at 0, the client word at 4, the disposition (1..5) at 8, the
// flags at 12, and the path at kOpenPath. After the checks, the disposition number is cast
// directly to Disposition.
std::optional<Message> Open(HandlerContext& context) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  std::u16string client_path;
  if (!p.has(0, layout::kOpenPath) || !p.string_at(layout::kOpenPath, &client_path)) {
    return reply(request::kOpen, kInvalidParameter);
  }
  const uint32_t access = p.u32(0);
  const uint32_t client_word = p.u32(4);
  uint32_t disposition = p.u32(8);
  const uint32_t flags = p.u32(12);
  if (disposition < 1 || disposition > 5) return reply(request::kOpen, kInvalidParameter);

  std::string path;
  if (Status status = file_request.resolve(client_path, &path); !status.ok()) return reply(request::kOpen, status);

  // On a read-only datastore, dispositions 1, 2 and 5 are refused, 4 falls back to 3 (open an
  // existing file only), and any access that includes a write right is refused.
  if (file_request.read_only()) {
    if (disposition == 1 || disposition == 2 || disposition == 5) return reply(request::kOpen, kAccessDenied);
    if (disposition == 4) disposition = 3;
    if ((access & kWriteRights) != 0) return reply(request::kOpen, kAccessDenied);
  }

  std::shared_ptr<Root> root;
  if (Status status = file_request.root(&root); !status.ok()) return reply(request::kOpen, status);

  // When a folder is wanted, it is created first and then opened with disposition 3. A failed
  // creation is reported only for 1. For 2 and 4 it is ignored, so a folder that already exists is
  // simply opened.
  if ((disposition == 1 || disposition == 2 || disposition == 4) && (flags & kWantsDirectory) != 0) {
    Status created = root->create_directory(path);
    if (!created.ok() && disposition == 1) return reply(request::kOpen, created);
    disposition = 3;
  }

  std::shared_ptr<OsFile> file;
  if (Status status = root->open(path, static_cast<Disposition>(disposition), &file); !status.ok()) {
    return reply(request::kOpen, status);
  }
  // The new handle records its owner, access mask, client word and resolved path. The reply
  // carries it as 8 bytes.
  const uint64_t handle =
      file_request.table()->AddHandle(std::move(file), file_request.owner(), access, client_word, path);
  file_request.note_open();
  Message message = Message::reply(reply_type_for(request::kOpen), 0, 8);
  store_u64(message.payload.data(), handle);
  return message;
}

// Close always answers 0 once the 8-byte handle is present, so closing twice or closing an unknown
// handle cannot fail.
std::optional<Message> Close(HandlerContext& context) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  if (!p.has(0, layout::kHandle)) return reply(request::kClose, kInvalidParameter);
  if (FileTable* table = file_request.table()) table->CloseFileHandle(p.u64(0));
  return reply(request::kClose, 0);  // also for a handle that was not open
}

// The payload holds the handle at 0, the client offset at 8, and the u32 length at 16.
std::optional<Message> Read(HandlerContext& context) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  if (!p.has(0, layout::kRead)) return reply(request::kRead, kInvalidParameter);
  const uint64_t handle = p.u64(0);
  const uint32_t length = p.u32(16);
  // A reply travels in one frame: a longer read could never be sent.
  if (length > server::kMaxReplyPayload) return reply(request::kRead, kInvalidParameter);

  FileTable* table = file_request.table();
  std::shared_ptr<OsFile> file = table ? table->GetOsHandle(handle) : nullptr;
  if (!file) return reply(request::kRead, kInvalidHandle);
  uint64_t offset = 0;
  if (!physical_offset(table->GetEncryption(handle).encrypted, p.u64(8), &offset)) {
    // An encrypted file's offset that cannot be shifted by 512 is answered as end of file.
    return reply(request::kRead, static_cast<int32_t>(win32::kHandleEof));
  }

  Message message = Message::reply_for_overwrite(reply_type_for(request::kRead), 0, length);
  size_t read = 0;
  Status status = file->read_at(offset, message.payload.data(), length, &read);
  if (!status.ok()) return reply(request::kRead, status);
  // A read near the end returns fewer bytes than asked. The payload is cut to what was read, and
  // only that count is added to the traffic.
  message.payload.shrink(read);
  file_request.add_traffic(read);
  return message;
}

// The payload holds the handle at 0, the client offset at 8, the content base at 16, the u32 data
// length at 24, the u32 update length at 28, and the data at kWriteData. The encryption state is
// looked up before the read-only check, and that check comes before the handle check.
std::optional<Message> Write(HandlerContext& context) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  if (!p.has(0, layout::kWriteData)) return reply(request::kWrite, kInvalidParameter);
  const uint64_t handle = p.u64(0);
  const uint64_t base = p.u64(16);
  const uint32_t length = p.u32(24);
  const uint32_t update_length = p.u32(28);
  // The data must all have arrived.
  if (!p.has(layout::kWriteData, length)) return reply(request::kWrite, kInvalidParameter);

  FileTable* table = file_request.table();
  const FileTable::Encryption encryption = table ? table->GetEncryption(handle) : FileTable::Encryption{};
  if (file_request.read_only()) return reply(request::kWrite, kAccessDenied);
  std::shared_ptr<OsFile> file = table ? table->GetOsHandle(handle) : nullptr;
  if (!file) return reply(request::kWrite, kInvalidHandle);
  uint64_t offset = 0;
  if (!physical_offset(encryption.encrypted, p.u64(8), &offset)) {
    return reply(request::kWrite, static_cast<int32_t>(win32::kNegativeSeek));
  }

  size_t written = 0;
  Status status = file->write_at(offset, p.bytes(layout::kWriteData), length, &written);
  if (!status.ok()) return reply(request::kWrite, status);
  if (encryption.encrypted) {
    // The client says where its content ends now; a base beyond 2^64 says nothing.
    const uint64_t end = base + update_length;
    // The logical size only grows. For example, with a logical size of 1000, base 900 and update
    // length 200, end is 1100 and is recorded. With base 2^64-10 and update length 20, end wraps
    // to 10, which is below base, so nothing is recorded.
    if (end >= base && end > encryption.logical_size) (void)table->SetLogicalSize(handle, end);
  }
  file_request.add_traffic(written);
  Message message = reply(request::kWrite, 0);
  // The reply has no payload. The number of bytes written travels in the count field of the
  // header.
  message.header.count = static_cast<uint32_t>(written);
  return message;
}

std::optional<Message> QueryInfo(HandlerContext& context) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  if (!p.has(0, layout::kHandle)) return reply(request::kQueryInfo, kInvalidParameter);
  const uint64_t handle = p.u64(0);
  FileTable* table = file_request.table();
  std::shared_ptr<OsFile> file = table ? table->GetOsHandle(handle) : nullptr;
  if (!file) return reply(request::kQueryInfo, kInvalidHandle);
  FileInfo info;
  if (Status status = file->stat(&info); !status.ok()) return reply(request::kQueryInfo, status);
  const FileTable::Encryption encryption = table->GetEncryption(handle);

  // Payload bytes 0..3 stay zero. The attributes go at 4, the creation, access and write times at
  // 8, 16 and 24, and the size at 32. An encrypted file reports its logical size rather than the
  // physical size, which includes the header.
  Message message = Message::reply(reply_type_for(request::kQueryInfo), 0, layout::kQueryInfoReply);
  uint8_t* out = message.payload.data();
  uint32_t attributes = info.attributes;
  // On a read-only datastore, every file is reported as read-only, whatever its own attributes
  // say.
  if (file_request.read_only()) attributes |= platform::files::kAttrReadOnly;
  store_u32(out + 4, attributes);
  store_u64(out + 8, info.creation_time);
  store_u64(out + 16, info.last_access_time);
  store_u64(out + 24, info.last_write_time);
  store_u64(out + 32, encryption.encrypted ? encryption.logical_size : info.size);
  return message;
}

std::optional<Message> SetInfo(HandlerContext& context) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  if (!p.has(0, layout::kSetInfo)) return reply(request::kSetInfo, kInvalidParameter);
  if (file_request.read_only()) return reply(request::kSetInfo, kAccessDenied);
  const uint64_t handle = p.u64(0);
  const uint32_t what = p.u32(8);
  FileTable* table = file_request.table();
  std::shared_ptr<OsFile> file = table ? table->GetOsHandle(handle) : nullptr;

  // The attributes bit takes precedence. With what = 5, only the attributes are set, and the size
  // at 40 is ignored.
  if ((what & kSetAttributes) != 0) {
    // The native call's table: a handle that names nothing is "any other" failure.
    if (!file) return reply(request::kSetInfo, static_cast<int32_t>(win32::kGenFailure));
    return reply(request::kSetInfo, file->set_attributes(p.u32(12)));
  }
  if ((what & kSetSize) != 0) {
    // The size field is the client size. An encrypted file is cut to size + 512, and then the
    // table's logical size is set to the client size.
    if (!file) return reply(request::kSetInfo, kInvalidHandle);
    const uint64_t size = p.u64(40);
    const bool encrypted = table->GetEncryption(handle).encrypted;
    uint64_t physical = 0;
    if (!physical_offset(encrypted, size, &physical)) {
      return reply(request::kSetInfo, static_cast<int32_t>(win32::kNegativeSeek));
    }
    if (Status status = file->set_size(physical); !status.ok()) return reply(request::kSetInfo, status);
    if (encrypted) (void)table->SetLogicalSize(handle, size);
  }
  return reply(request::kSetInfo, 0);
}

// The payload holds the handle at 0, the replace flag byte at 16, and the target path at
// kRenamePath. The target is resolved before the read-only check, so a bad path is reported even
// on a read-only datastore.
std::optional<Message> Rename(HandlerContext& context) {
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  std::u16string client_path;
  if (!p.has(0, layout::kRenamePath) || !p.string_at(layout::kRenamePath, &client_path)) {
    return reply(request::kRename, kInvalidParameter);
  }
  const uint64_t handle = p.u64(0);
  const bool replace = p.u8(16) != 0;
  // The folder handle at 8 is not used: the target is always taken from the datastore root.
  std::string target;
  if (Status status = file_request.resolve_rename_target(client_path, &target); !status.ok()) {
    return reply(request::kRename, status);
  }
  if (file_request.read_only()) return reply(request::kRename, kAccessDenied);
  FileTable* table = file_request.table();
  std::shared_ptr<OsFile> file = table ? table->GetOsHandle(handle) : nullptr;
  // An unknown handle gets kGenFailure here, as in SetInfo's attribute branch, not invalid handle.
  if (!file) return reply(request::kRename, static_cast<int32_t>(win32::kGenFailure));
  // A file of another user's area (reached through a link) is not this user's to move away.
  if (!file_request.in_own_area(file->path())) return reply(request::kRename, kAccessDenied);
  std::shared_ptr<Root> root;
  if (Status status = file_request.root(&root); !status.ok()) return reply(request::kRename, status);
  // The open file is moved to the resolved target. When replace is 0, the rename decides what
  // happens if the target exists.
  return reply(request::kRename, root->rename(*file, target, replace));
}

}  // namespace tarnwell::files
