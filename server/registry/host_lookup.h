// Reverse host-name lookups of client rows and filter rules, on threads of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwell::registry {

class AddressEntry;

// Resolves an IPv4 address (network byte order) to its host name, zero-terminated within size
// bytes; false when it has none.
using HostResolver = std::function<bool(uint32_t address, char* name, size_t size)>;

// The system resolver (reverse lookup through NSS: /etc/hosts, DNS).
bool resolve_host_name(uint32_t address, char* name, size_t size);

// A small pool of lookup threads owned by the FileServer and joined when it goes. A queued entry
// is kept alive by its job (shared ownership), so removing an entry never waits for DNS; the
// entry drops a result that arrives after its removal. Lookups still queued when the pool stops
// are dropped and their entries keep name state 0.
class HostLookups {
 public:
  explicit HostLookups(HostResolver resolver = resolve_host_name) : resolver_(std::move(resolver)) {}
  ~HostLookups();
  HostLookups(const HostLookups&) = delete;
  HostLookups& operator=(const HostLookups&) = delete;

  // Queues a lookup of the entry's address; starts another thread when all are busy and the
  // pool is not full.
  void start(std::shared_ptr<AddressEntry> entry);

  // Enough to keep a burst of connections from waiting long behind one slow name server,
  // few enough that a flood of connections cannot make a flood of threads.
  static constexpr size_t kMaxThreads = 8;

 private:
  void run();

  const HostResolver resolver_;

  std::mutex mutex_;  // guards the members below; a leaf lock, never held while resolving
  std::condition_variable wake_;
  std::deque<std::shared_ptr<AddressEntry>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tarnwell::registry
