// A small pool of logged-in connections with the datastore mounted, one per request in flight,
// so that parallel requests of the file system are not serialised on one socket. A connection
// that drops is opened, logged in and mounted again on its next use.
//
//   SessionPool pool(target, 4);
//   auto info = pool.call<client::FileStat>([&](client::Client& c, uint64_t ds) {
//     return client::query_info(c, ds, handle);
//   });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"

namespace tarnwell::mount {

// Where and as whom to mount.
struct MountTarget {
  std::string host = "127.0.0.1";
  uint16_t port = 6260;
  std::u16string user;  // empty: anonymous
  std::u16string password;
  std::u16string datastore;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// One connection with its mount. Not thread-safe: the pool lends it to one caller at a time.
class Session {
 public:
  explicit Session(const MountTarget& target) : target_(target), client_(target.timeout) {}

  // Connects, logs in and mounts unless that is done; false with *error otherwise.
  [[nodiscard]] bool ensure(std::string* error);
  void drop() { client_.close(); }
  client::Client& client() { return client_; }
  uint64_t datastore() const { return datastore_; }

 private:
  const MountTarget& target_;
  client::Client client_;
  uint64_t datastore_ = 0;
};

class SessionPool {
 public:
  SessionPool(MountTarget target, size_t size);
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  const MountTarget& target() const { return target_; }

  // Opens the first connection, so that a wrong password or datastore shows before mounting.
  [[nodiscard]] bool start(std::string* error);

  // Runs op(client, datastore) on a connection of its own. A transport failure (or a server
  // that no longer knows the mount, -100) drops the connection and tries once more on a fresh
  // one; what still fails comes back with error set.
  template <typename T, typename Op>
  client::Result<T> call(Op&& op) {
    Lease lease(*this);
    client::Result<T> result;
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error;
      if (!lease->ensure(&error)) {
        result = client::Result<T>{};
        result.error = error;
        continue;
      }
      result = op(lease->client(), lease->datastore());
      if (result.error.empty() && result.status != -100) return result;
      if (result.error.empty()) result.error = "the server no longer knows the mount";
      lease->drop();
    }
    return result;
  }

 private:
  // A session taken from the pool for the time of one call.
  class Lease {
   public:
    explicit Lease(SessionPool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Session* operator->() { return session_; }

   private:
    SessionPool& pool_;
    Session* session_;
  };

  MountTarget target_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::mutex mutex_;  // guards free_
  std::condition_variable returned_;
  std::vector<Session*> free_;
};

}  // namespace tarnwell::mount
