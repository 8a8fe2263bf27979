// SetEncryption and QueryEncryption, and the entry of all file handlers into the dispatch table.
#include <cstring>

#include "server/files/file_handlers.h"
#include "server/files/file_request.h"

namespace tarnwell::files {
namespace {

namespace request = server::request;
using server::reply_type_for;
using server::wire::store_u32;

constexpr int32_t kInvalidParameter = server::status::kInvalidParameter;

// Turns a platform Status into the signed 32-bit status word that goes into a reply header.
int32_t code(Status status) { return static_cast<int32_t>(status.code()); }

// The request's target: a folder by client path, or an open file by FileHandle.
struct Target {
  bool directory = false;
  std::u16string path;
  uint64_t handle = 0;
};

// Reads the target at offset at. A folder is read as a client path string. A file is read as a u64
// FileHandle, which needs 8 more bytes. Returns false when the bytes or the string are not there,
// and the caller then answers with invalid parameter.
bool read_target(const PayloadReader& p, bool directory, size_t at, Target* target) {
  target->directory = directory;
  if (directory) return p.string_at(at, &target->path);
  if (!p.has(at, 8)) return false;
  target->handle = p.u64(at);
  return true;
}

}  // namespace

// The payload holds the enable flag at byte 0, the folder selector at byte 1, the 16-byte key tag
// from byte 2, and the target at kSetEncryptionTarget. A malformed request is refused with invalid
// parameter before the read-only check, so it gets that status even on a read-only datastore.
std::optional<Message> SetEncryption(HandlerContext& context) {
  const int32_t type = reply_type_for(request::kSetEncryption);
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  Target target;
  if (!p.has(0, layout::kSetEncryptionTarget) ||
      !read_target(p, p.u8(1) != 0, layout::kSetEncryptionTarget, &target)) {
    return Message::reply(type, kInvalidParameter);
  }
  const bool enable = p.u8(0) != 0;
  KeyTag tag;
  std::memcpy(tag.data(), p.bytes(2), tag.size());
  if (file_request.read_only()) return Message::reply(type, server::status::kAccessDenied);

  // A folder is handled only through its marker file. mark_directory writes the marker or deletes
  // it, and the folder's contents are left as they are.
  if (target.directory) {
    std::string path;
    if (Status status = file_request.resolve(target.path, &path); !status.ok()) return Message::reply(type, code(status));
    std::shared_ptr<Root> root;
    if (Status status = file_request.root(&root); !status.ok()) return Message::reply(type, code(status));
    return Message::reply(type, code(mark_directory(*root, path, enable, tag)));
  }

  FileTable* table = file_request.table();
  std::shared_ptr<OsFile> file = table ? table->GetOsHandle(target.handle) : nullptr;
  if (!file) return Message::reply(type, server::status::kInvalidHandle);
  uint64_t old_size = 0;
  Status status = convert_file(*file, enable, tag, &old_size);
  // The table records the new state only after the file has been fully converted. The result of
  // SetEncryptionState is discarded, and the reply carries the conversion status.
  if (status.ok()) (void)table->SetEncryptionState(target.handle, enable, old_size);
  return Message::reply(type, code(status));
}

// Unlike SetEncryption, the folder selector is byte 0 here, and the target sits at
// kQueryEncryptionTarget.
std::optional<Message> QueryEncryption(HandlerContext& context) {
  const int32_t type = reply_type_for(request::kQueryEncryption);
  FileRequest file_request(context);
  const PayloadReader& p = file_request.payload();
  // Twenty bytes in every reply, whatever the status.
  Message message = Message::reply(type, 0, layout::kQueryEncryptionReply);
  Target target;
  if (!p.has(0, layout::kQueryEncryptionTarget) ||
      !read_target(p, p.u8(0) != 0, layout::kQueryEncryptionTarget, &target)) {
    message.header.status = kInvalidParameter;
    return message;
  }

  // A default Probe means "not encrypted" with an ok status. The steps below overwrite it only as
  // far as they get.
  Probe probe;
  if (target.directory) {
    std::string path;
    std::shared_ptr<Root> root;
    probe.status = file_request.resolve(target.path, &path);
    if (probe.status.ok()) probe.status = file_request.root(&root);
    // Each step runs only if the one before it succeeded, so the first failing status (resolve,
    // then root, then the marker probe) is what the client sees.
    if (probe.status.ok()) probe = probe_marker(*root, path);
  } else {
    FileTable* table = file_request.table();
    std::shared_ptr<OsFile> file = table ? table->GetOsHandle(target.handle) : nullptr;
    if (file) {
      probe = probe_file(*file);
    } else {
      probe.status = Status(platform::files::win32::kInvalidHandle);
    }
  }
  message.header.status = code(probe.status);
  // The payload stays all zero unless the probe succeeded and found encryption. In that case it
  // holds u32 1 at offset 0 and the 16-byte tag at 4..19, which makes up the twenty bytes.
  if (probe.status.ok() && probe.encrypted) {
    store_u32(message.payload.data(), 1);
    std::memcpy(message.payload.data() + 4, probe.tag.data(), probe.tag.size());
  }
  return message;
}

// Registers nine request types with their handlers. The result of each set_handler call is
// discarded.
void install_file_handlers(server::Dispatcher& dispatcher) {
  const std::pair<int32_t, std::optional<Message> (*)(HandlerContext&)> table[] = {
      {request::kOpen, Open},       {request::kClose, Close},         {request::kRead, Read},
      {request::kWrite, Write},     {request::kQueryInfo, QueryInfo}, {request::kSetInfo, SetInfo},
      {request::kRename, Rename},   {request::kSetEncryption, SetEncryption},
      {request::kQueryEncryption, QueryEncryption}};
  for (const auto& [type, handler] : table) (void)dispatcher.set_handler(type, handler);
}

}  // namespace tarnwell::files
