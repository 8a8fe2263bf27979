// Payload buffers of frames, taken from a process-wide pool of size classes and given back when
// the buffer goes: connections hold buffers only while a frame is in flight, so an idle connection
// costs no frame memory and one that once moved 2 MiB frames does not keep them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tarnwell::server {

class BufferPool;

// A byte buffer of a given size that returns its storage to the pool when destroyed.
class PayloadBuffer {
 public:
  PayloadBuffer() = default;
  ~PayloadBuffer();
  PayloadBuffer(PayloadBuffer&& other) noexcept;
  PayloadBuffer& operator=(PayloadBuffer&& other) noexcept;
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;

  // A buffer of size bytes from the shared pool. Zero-filled unless the caller overwrites every
  // byte itself: pooled storage has held other clients' data.
  static PayloadBuffer take(size_t size, bool zero_fill = true);

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {bytes_.get(), size_}; }
  std::span<const uint8_t> span() const { return {bytes_.get(), size_}; }
  // Makes the buffer shorter (e.g. a read that returned fewer bytes than asked for).
  void shrink(size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  friend class BufferPool;
  void release();

  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  int size_class_ = -1;  // -1: not pooled
};

// The size classes and their free lists.
class BufferPool {
 public:
  // Class capacities: small replies, listings, the largest frame buffer (2 MiB + 1 KiB).
  static constexpr std::array<size_t, 8> kClassSize = {256,        1024,        4096,
                                                       16384,      65536,       262144,
                                                       1048576,    0x200400};
  // Free buffers kept per class; beyond that they go back to the system. Bounded so that a burst
  // of large frames does not pin memory for the life of the process (about 64 MiB at most).
  static constexpr std::array<size_t, 8> kKeepPerClass = {1024, 512, 256, 128, 64, 32, 16, 16};

  static BufferPool& shared();

  PayloadBuffer take(size_t size, bool zero_fill);
  void give_back(int size_class, std::unique_ptr<uint8_t[]> bytes);

  // Free buffers held now (for tests and the benchmark).
  size_t free_bytes();

 private:
  struct SizeClass {
    std::mutex mutex;  // guards free
    std::vector<std::unique_ptr<uint8_t[]>> free;
  };
  std::array<SizeClass, kClassSize.size()> classes_;
};

}  // namespace tarnwell::server
