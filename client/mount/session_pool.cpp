// Connections of the mount: opened lazily, re-opened after a drop, lent one caller at a time.
#include "client/mount/session_pool.h"

namespace tarnwell::mount {

// Each step runs only while the connection is down: connect, then login unless the user is empty,
// then mount. A login or mount failure closes the connection, so the next call starts again from
// connect instead of finding it connected but not mounted.
bool Session::ensure(std::string* error) {
  if (client_.connected()) return true;
  if (!client_.connect(target_.host, target_.port)) {
    *error = client_.error();
    return false;
  }
  if (!target_.user.empty()) {
    client::Result<bool> login = client_.login(target_.user, target_.password);
    if (!login.ok()) {
      *error = "login: " + (login.error.empty() ? client::describe_status(login.status) : login.error);
      client_.close();
      return false;
    }
  }
  client::Result<uint64_t> mounted = client_.mount(target_.datastore);
  if (!mounted.ok()) {
    *error = "mount: " + (mounted.error.empty() ? client::describe_status(mounted.status) : mounted.error);
    client_.close();
    return false;
  }
  datastore_ = mounted.value;
  return true;
}

SessionPool::SessionPool(MountTarget target, size_t size) : target_(std::move(target)) {
  // Zero would leave free_ empty and every Lease waiting forever.
  if (size == 0) size = 1;
  for (size_t i = 0; i < size; ++i) {
    // Each Session keeps a reference to target_, the pool's own copy, which is declared before
    // sessions_ and so outlives them.
    sessions_.push_back(std::make_unique<Session>(target_));
    free_.push_back(sessions_.back().get());
  }
}

bool SessionPool::start(std::string* error) {
  Lease lease(*this);
  return lease->ensure(error);
}

SessionPool::Lease::Lease(SessionPool& pool) : pool_(pool) {
  std::unique_lock lock(pool_.mutex_);
  // Blocks until a Lease destructor puts a session back and notifies returned_.
  pool_.returned_.wait(lock, [&] { return !pool_.free_.empty(); });
  session_ = pool_.free_.back();
  pool_.free_.pop_back();
}

SessionPool::Lease::~Lease() {
  {
    std::lock_guard lock(pool_.mutex_);
    pool_.free_.push_back(session_);
  }
  // Notified after the lock is released, so the woken waiter can take the mutex at once.
  pool_.returned_.notify_one();
}

}  // namespace tarnwell::mount
