// The two name lists: every datastore (type 3) and every user of the store (type 49).
#include <vector>

#include "platform/text.h"
#include "server/protocol/frame.h"
#include "server/protocol/name_list.h"
#include "server/registry/file_server.h"
#include "server/session/session_handlers.h"
#include "server/session/store_names.h"
#include "store/rostery.h"

namespace tarnwell::server {
namespace {

// The reply carrying names, cut to the names that fit one frame: a list that would not fit is
// shortened rather than dropped.
Message name_list_reply(int32_t type, std::vector<std::u16string> names) {
  size_t bytes = 0;
  size_t fitting = 0;
  for (; fitting < names.size(); ++fitting) {
    const size_t next = bytes + (names[fitting].size() + 1) * 2;
    if (next > kMaxReplyPayload) break;
    bytes = next;
  }
  names.resize(fitting);
  Message reply = Message::reply(type, status::kSuccess, bytes);
  encode_name_list(names, std::span(reply.payload.data(), bytes));
  return reply;
}

}  // namespace

std::optional<Message> handle_list_datastores(HandlerContext& context) {
  std::vector<std::u16string> names;
  for (auto datastore = context.server->FirstDatastore(); datastore;
       datastore = context.server->NextDatastore(datastore->identity())) {
    names.push_back(field_text(datastore->record().name));
  }
  return name_list_reply(reply_type_for(request::kListDatastores), std::move(names));
}

std::optional<Message> handle_list_users(HandlerContext&) {
  std::vector<std::u16string> names;
  for (int32_t id : all_user_ids()) {
    char name[kRosteryTextBytes] = {};
    unsigned length = 0;
    if (getusername(id, name, sizeof name, &length) != 0) continue;
    std::u16string name16;
    if (!platform::utf8_to_utf16(std::string_view(name, strnlen(name, sizeof name)), &name16)) {
      continue;
    }
    names.push_back(std::move(name16));
  }
  return name_list_reply(reply_type_for(request::kListUsers), std::move(names));
}

}  // namespace tarnwell::server
