// The two name lists: every datastore (type 3) and every user of the store (type 49).
#include <vector>

#include "platform/text.h"
#include "server/protocol/frame.h"
#include "server/protocol/name_list.h"
#include "server/registry/file_server.h"
#include "server/session/session_handlers.h"
#include "store/rostery.h"

namespace tarnwell::server {
namespace {

// A record's zero-terminated UTF-16 field.
std::u16string field_text(const RosteryChar16 (&field)[kRosteryNameUnits]) {
  size_t length = 0;
  while (length < kRosteryNameUnits && field[length] != 0) ++length;
  return std::u16string(field, length);
}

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

std::vector<int32_t> user_ids() {
  unsigned bytes = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (getusers("", nullptr, 0, &bytes) != ROSTERY_MORE_DATA || bytes == 0) return {};
    std::vector<int32_t> ids(bytes / sizeof(int32_t));
    unsigned filled = 0;
    const int result =
        getusers("", ids.data(), static_cast<unsigned>(ids.size() * sizeof(int32_t)), &filled);
    if (result == 0) {
      ids.resize(filled / sizeof(int32_t));
      return ids;
    }
    if (result != ROSTERY_MORE_DATA) return {};
    // A user was added between the two calls: ask again.
  }
  return {};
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
  for (int32_t id : user_ids()) {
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
