// One request and its reply for the typed calls: a transport failure goes into the result's
// error, the server's status into its status.
#pragma once

#include <optional>
#include <vector>

#include "client/client.h"

namespace tarnwell::client {

template <typename T>
std::optional<Reply> exchange(Client& c, int32_t type, uint64_t datastore,
                              const std::vector<uint8_t>& payload, Result<T>* result) {
  std::optional<Reply> reply = c.call(type, datastore, payload);
  if (!reply) {
    result->error = c.error().empty() ? "no reply" : c.error();
    return std::nullopt;
  }
  result->status = reply->header.status;
  return reply;
}

// A request whose reply carries nothing but its status.
inline Result<bool> simple(Client& c, int32_t type, uint64_t datastore,
                           const std::vector<uint8_t>& payload) {
  Result<bool> result;
  if (auto reply = exchange(c, type, datastore, payload, &result)) result.value = result.status == 0;
  return result;
}

}  // namespace tarnwell::client
