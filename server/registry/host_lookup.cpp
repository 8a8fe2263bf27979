// The host-name lookup pool.
#include "server/registry/host_lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <system_error>

#include "server/registry/address_entry.h"

namespace tarnwell::registry {

bool resolve_host_name(uint32_t address, char* name, size_t size) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = address;  // already in network byte order
  // NI_NAMEREQD: an address without a name is a failure, not its numeric text.
  return getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, name, static_cast<socklen_t>(size),
                     nullptr, 0, NI_NAMEREQD) == 0;
}

HostLookups::~HostLookups() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void HostLookups::start(std::shared_ptr<AddressEntry> entry) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(entry));
  if (idle_ == 0 && threads_.size() < kMaxThreads) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had now: a running one will take the job when it is free.
    }
  }
  wake_.notify_one();
}

void HostLookups::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::shared_ptr<AddressEntry> entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A row or rule removed while it waited needs no name.
    if (!entry->removed()) {
      uint32_t address = entry->address();
      char name[NI_MAXHOST];
      name[0] = '\0';
      bool found = resolver_(address, name, sizeof name);
      name[sizeof name - 1] = '\0';
      entry->set_lookup_result(address, found ? name : nullptr);
    }
    entry.reset();
    lock.lock();
  }
}

}  // namespace tarnwell::registry
