// The shared pool of payload buffers.
#include "server/protocol/payload_buffer.h"

#include <cstring>

namespace tarnwell::server {

PayloadBuffer::~PayloadBuffer() { release(); }

// The moved-from buffer keeps no bytes and gets class -1, so its destructor gives nothing back to
// the pool.
PayloadBuffer::PayloadBuffer(PayloadBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(other.size_), size_class_(other.size_class_) {
  other.size_ = 0;
  other.size_class_ = -1;
}

PayloadBuffer& PayloadBuffer::operator=(PayloadBuffer&& other) noexcept {
  // Without this guard, release() would hand this buffer's own bytes to the pool before they are
  // moved into itself.
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    size_class_ = other.size_class_;
    other.size_ = 0;
    other.size_class_ = -1;
  }
  return *this;
}

void PayloadBuffer::release() {
  // Only pooled buffers go back to their class. An oversized buffer (class -1) is freed by the
  // reset.
  if (bytes_ && size_class_ >= 0) BufferPool::shared().give_back(size_class_, std::move(bytes_));
  bytes_.reset();
  size_ = 0;
  size_class_ = -1;
}

PayloadBuffer PayloadBuffer::take(size_t size, bool zero_fill) {
  return BufferPool::shared().take(size, zero_fill);
}

BufferPool& BufferPool::shared() {
  // Never destroyed: buffers may be given back by objects that outlive static destruction order.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

PayloadBuffer BufferPool::take(size_t size, bool zero_fill) {
  PayloadBuffer buffer;
  // A zero-length request gets an empty buffer with no bytes and class -1.
  if (size == 0) return buffer;
  int cls = -1;
  // Takes the first class in kClassSize order that holds size.
  for (size_t i = 0; i < kClassSize.size(); ++i) {
    if (size <= kClassSize[i]) {
      cls = static_cast<int>(i);
      break;
    }
  }
  if (cls < 0) {
    // Larger than every class: allocated at its exact size and never pooled.
    buffer.bytes_ = std::make_unique_for_overwrite<uint8_t[]>(size);
  } else {
    SizeClass& c = classes_[cls];
    {
      std::lock_guard lock(c.mutex);
      if (!c.free.empty()) {
        buffer.bytes_ = std::move(c.free.back());
        c.free.pop_back();
      }
    }
    // Allocated at the full class size rather than the requested size, so the buffer can later
    // serve any request of that class.
    if (!buffer.bytes_) buffer.bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kClassSize[cls]);
    buffer.size_class_ = cls;
  }
  buffer.size_ = size;
  // Only the requested bytes are zeroed. A reused buffer keeps its old contents otherwise, which
  // is why reply_for_overwrite requires the handler to write every byte.
  if (zero_fill) std::memset(buffer.bytes_.get(), 0, size);
  return buffer;
}

void BufferPool::give_back(int size_class, std::unique_ptr<uint8_t[]> bytes) {
  SizeClass& c = classes_[size_class];
  std::lock_guard lock(c.mutex);
  // Each class keeps at most kKeepPerClass buffers. A surplus buffer is freed when bytes goes out
  // of scope.
  if (c.free.size() < kKeepPerClass[size_class]) c.free.push_back(std::move(bytes));
}

size_t BufferPool::free_bytes() {
  size_t total = 0;
  for (size_t i = 0; i < classes_.size(); ++i) {
    std::lock_guard lock(classes_[i].mutex);
    // Counts whole class capacities, not the sizes callers asked for.
    total += classes_[i].free.size() * kClassSize[i];
  }
  return total;
}

}  // namespace tarnwell::server
