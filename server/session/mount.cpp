// Mount (type 4): finds a datastore by its exact name, decides the connection's access level
// from per-user access and IP filter rules, prepares a dedicated user's folder, and records the
// mount for this connection only.
#include <algorithm>

#include "platform/files/files.h"
#include "platform/text.h"
#include "server/protocol/frame.h"
#include "server/registry/file_server.h"
#include "server/session/session_handlers.h"
#include "server/session/store_names.h"
#include "server/session/wire_text.h"
#include "store/rostery.h"

namespace tarnwell::server {
namespace {

constexpr int32_t kCheckUsers = 1 << 0;
constexpr int32_t kCheckFilters = 1 << 1;
constexpr int32_t kNoAccess = 3;
constexpr size_t kNameUnits = 256;

std::shared_ptr<registry::Datastore> find_by_name(registry::FileServer& server,
                                                  std::u16string_view name) {
  for (auto datastore = server.FirstDatastore(); datastore;
       datastore = server.NextDatastore(datastore->identity())) {
    if (field_text(datastore->record().name) == name) return datastore;
  }
  return nullptr;
}

// Creates the user's folder below the datastore root; an existing folder is fine.
int32_t make_user_folder(const std::u16string& datastore_path, const std::string& user) {
  std::string root_path;
  if (!platform::utf16_to_utf8(datastore_path, &root_path)) return status::kPathNotFound;
  std::unique_ptr<platform::files::Root> root;
  if (auto opened = platform::files::open_root(root_path, &root); !opened.ok()) {
    return static_cast<int32_t>(opened.code());
  }
  const auto made = root->create_directory("/" + user);
  if (made.ok() || made.code() == platform::files::win32::kAlreadyExists) return status::kSuccess;
  return static_cast<int32_t>(made.code());
}

}  // namespace

std::optional<Message> handle_mount(HandlerContext& context) {
  ClientState& client = context.client;
  const int32_t reply_type = reply_type_for(request::kMount);
  const auto name = read_wire_string(context.request.payload, kNameUnits);
  if (!name) return Message::reply(reply_type, status::kInvalidParameter);

  auto datastore = find_by_name(*context.server, *name);
  if (!datastore) return Message::reply(reply_type, status::kPathNotFound);
  const DatastoreRecord record = datastore->record();
  Message reply = Message::reply(reply_type, status::kSuccess);
  reply.header.datastore_handle = datastore->identity();

  // A name given with a challenge counts only once its response has succeeded.
  const std::u16string user16 = client.user_proven ? client.user_name : std::u16string();
  std::string user;
  if (!is_safe_user_name(user16) || !platform::utf16_to_utf8(user16, &user)) {
    reply.header.status = status::kAccessDenied;
    return reply;
  }
  if (!user.empty()) user = store_spelling(user);

  int level = kNoAccess;
  unsigned effective = 0;
  if (record.check_flags & kCheckUsers) {
    (void)getnfstargetuseraccess(record.id, user.c_str(), &level);
    effective = static_cast<unsigned>(level);
  }
  if (record.check_flags & kCheckFilters) {
    (void)GetNFSFilterAccess(record.id, client.address, &level);
    effective = std::max(effective, static_cast<unsigned>(level));
  }
  if (effective >= kNoAccess) {
    reply.header.status = status::kAccessDenied;
    return reply;
  }

  MountState mount;
  // The more restrictive of the last level and the effective one: a read-only user stays read
  // only behind a full-access filter rule, and a datastore without checks is read only.
  mount.access_level = static_cast<int32_t>(std::max(static_cast<unsigned>(level), effective));
  const std::u16string path = field_text(record.path);
  mount.mount_root = path;
  if (mount.mount_root.empty() || mount.mount_root.back() != u'\\') mount.mount_root += u'\\';
  std::u16string user_spelled;
  if (!platform::utf8_to_utf16(user, &user_spelled)) user_spelled = user16;
  mount.mount_root += user_spelled;

  if (record.dedicated != 0 && !user.empty()) {
    if (int32_t made = make_user_folder(path, user); made != status::kSuccess) {
      reply.header.status = made;
      return reply;
    }
  }
  long long quota = 0;
  (void)getuserquote2(user.c_str(), &quota);
  mount.quota = quota;

  client.mounts[datastore->identity()] = std::move(mount);
  if (auto row = std::static_pointer_cast<registry::AddressEntry>(client.client_row)) {
    (void)context.server->NoteMount(row->identity(), datastore->identity());
  }
  return reply;
}

void install_session_handlers(Dispatcher& dispatcher) {
  (void)dispatcher.set_handler(request::kLogin, handle_login);
  (void)dispatcher.set_handler(request::kListDatastores, handle_list_datastores);
  (void)dispatcher.set_handler(request::kMount, handle_mount);
  (void)dispatcher.set_handler(request::kListUsers, handle_list_users);
  dispatcher.require_mount(true);
}

}  // namespace tarnwell::server
