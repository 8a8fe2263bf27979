// CopyToInbox and LinkToInbox.
#include "server/files/inbox_handlers.h"

#include <span>

#include "platform/text.h"
#include "server/files/file_request.h"
#include "server/files/user_area.h"

namespace tarnwell::files {
namespace {

namespace win32 = platform::files::win32;
namespace request = server::request;
using platform::files::CopyMode;
using server::Message;
using server::reply_type_for;

Message reply(int32_t type, int32_t status) { return Message::reply(reply_type_for(type), status); }
Message reply(int32_t type, Status status) { return reply(type, static_cast<int32_t>(status.code())); }

// What both requests start from: the source resolved in the sender's area, the sender and the
// recipient, the datastore root.
struct Inbox {
  std::string source;             // layer path
  std::string sender;             // the sender's folder name
  std::u16string sender16;
  std::string recipient;          // the recipient's folder name
  std::u16string recipient16;
  std::shared_ptr<Root> root;
};

Status prepare(const FileRequest& file_request, Inbox* inbox) {
  const PayloadReader& p = file_request.payload();
  std::u16string source;
  if (!p.has(0, layout::kInboxRecipient) ||
      !PayloadReader(std::span(p.bytes(0), layout::kInboxSourceBytes)).string_at(0, &source) ||
      !p.string_at(layout::kInboxRecipient, &inbox->recipient16)) {
    return Status(win32::kInvalidParameter);
  }
  if (Status status = recipient_folder(inbox->recipient16, &inbox->recipient); !status.ok()) return status;
  // Passing a file on writes into the datastore.
  if (file_request.read_only()) return Status(win32::kAccessDenied);
  // Only a user with a folder of his own can be named as the sender.
  if (!own_folder_name(file_request, &inbox->sender, &inbox->sender16)) return Status(win32::kAccessDenied);
  if (Status status = file_request.resolve(source, &inbox->source); !status.ok()) return status;
  return file_request.root(&inbox->root);
}

// Makes root/recipient/inbox/sender, each step allowed to exist already; the layer path of the
// last folder.
std::string make_inbox(Root& root, const Inbox& inbox, std::string_view folder) {
  std::string path = "/" + inbox.recipient;
  root.create_directory(path).ignore();
  path += "/";
  path += folder;
  root.create_directory(path).ignore();
  path += "/" + inbox.sender;
  root.create_directory(path).ignore();
  return path;
}

std::string last_component(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Status recipient_folder(std::u16string_view name, std::string* utf8) {
  if (name.empty() || name == u"." || name == u"..") return Status(win32::kInvalidName);
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7f || std::u16string_view(u"\\/<>:\"|?*").find(c) != std::u16string_view::npos) {
      return Status(win32::kInvalidName);
    }
  }
  if (!platform::utf16_to_utf8(name, utf8)) return Status(win32::kInvalidName);
  return Status();
}

std::optional<Message> CopyToInbox(server::HandlerContext& context) {
  FileRequest file_request(context);
  if (!file_request.dedicated()) return reply(request::kCopyToInbox, server::status::kNeedsDedicated);
  Inbox inbox;
  if (Status status = prepare(file_request, &inbox); !status.ok()) return reply(request::kCopyToInbox, status);
  const std::string target = make_inbox(*inbox.root, inbox, kIncomeFolder) + "/" + last_component(inbox.source);

  FileInfo info;
  if (Status status = inbox.root->stat(inbox.source, &info); !status.ok()) {
    return reply(request::kCopyToInbox, status);
  }
  // A folder arrives whole, over whatever an earlier copy left; a file never replaces one.
  const CopyMode mode = info.is_directory() ? CopyMode::kReplaceExisting : CopyMode::kFailIfExists;
  return reply(request::kCopyToInbox, inbox.root->copy(inbox.source, target, mode));
}

std::optional<Message> LinkToInbox(server::HandlerContext& context) {
  FileRequest file_request(context);
  if (!file_request.dedicated()) return reply(request::kLinkIncome, server::status::kNeedsDedicated);
  FileTable* table = file_request.table();
  Inbox inbox;
  Status status = table == nullptr ? Status(win32::kGenFailure) : prepare(file_request, &inbox);
  if (!status.ok()) return reply(request::kLinkIncome, status);
  // The recipient's folder for this sender stays empty: its listing shows the link entries.
  (void)make_inbox(*inbox.root, inbox, kLinkIncomeFolder);

  LinkEntry entry;
  if (status = inbox.root->stat(inbox.source, &entry.find_data); !status.ok()) {
    return reply(request::kLinkIncome, status);
  }
  // Only files can be linked: a folder cannot be opened the way a link's snapshot is taken.
  if (entry.find_data.is_directory()) return reply(request::kLinkIncome, server::status::kAccessDenied);
  entry.find_data.name = last_component(inbox.source);
  if (entry.find_data.name.empty() || !platform::utf8_to_utf16(entry.find_data.name, &entry.file_name)) {
    return reply(request::kLinkIncome, static_cast<int32_t>(win32::kInvalidName));
  }
  entry.source = inbox.source;
  entry.sender = inbox.sender16;
  entry.recipient = inbox.recipient16;
  return reply(request::kLinkIncome, static_cast<int32_t>(table->AddLinkEntry(std::move(entry))));
}

}  // namespace tarnwell::files
