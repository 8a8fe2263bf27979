// The dispatch table of the file protocol.
#include "server/protocol/dispatcher.h"

#include <utility>

namespace tarnwell::server {

bool is_known_request(int32_t type) {
  switch (type) {
    case request::kLogin:
    case request::kListDatastores:
    case request::kMount:
    case request::kListUsers:
      return true;
    default:
      return is_datastore_request(type);
  }
}

bool is_datastore_request(int32_t type) {
  switch (type) {
    case request::kVolumeInfo:
    case request::kOpen:
    case request::kListDirectory:
    case request::kQueryInfo:
    case request::kSetInfo:
    case request::kRead:
    case request::kWrite:
    case request::kClose:
    case request::kCreateDirectory:
    case request::kRemoveDirectory:
    case request::kDeleteFile:
    case request::kRename:
    case request::kSetEncryption:
    case request::kQueryEncryption:
    case request::kCopyToInbox:
    case request::kLinkIncome:
      return true;
    default:
      return false;
  }
}

Dispatcher::Dispatcher(FileServer* server, DatastoreLookup lookup)
    : server_(server), lookup_(std::move(lookup)) {}

bool Dispatcher::set_handler(int32_t type, Handler handler) {
  if (!is_known_request(type)) return false;
  handlers_[type] = std::move(handler);
  return true;
}

// A type outside the catalogue gets no reply at all. Every known type is checked before anything
// else, so handlers_[type] below is never indexed past kHighestType.
std::optional<Message> Dispatcher::dispatch(const Request& request, ClientState& client) const {
  const int32_t type = request.header.type;
  if (!is_known_request(type)) return std::nullopt;
  const int32_t reply_type = reply_type_for(type);

  // Held in a shared_ptr until the handler returns, so a datastore removed from the registry
  // meanwhile stays alive for the handler, which only gets the raw pointer.
  std::shared_ptr<Datastore> datastore;
  if (is_datastore_request(type)) {
    const uint64_t handle = request.header.datastore_handle;
    // Checked before the lookup, so a handle this connection never mounted gets the same -100 as
    // one that names no registered datastore.
    if (require_mount_ && !client.mounts.contains(handle)) {
      return Message::reply(reply_type, status::kNoSuchDatastore);
    }
    // Handle 0 is never looked up and always answers -100.
    if (handle != 0 && lookup_) datastore = lookup_(handle);
    if (!datastore) return Message::reply(reply_type, status::kNoSuchDatastore);
  }

  const Handler& handler = handlers_[type];
  // A catalogue type with no installed handler answers status 1.
  if (!handler) return Message::reply(reply_type, status::kInvalidFunction);
  HandlerContext context{request, client, server_, datastore.get()};
  return handler(context);
}

}  // namespace tarnwell::server
