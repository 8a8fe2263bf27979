// What several fuzz targets share: a temporary home made once per process, a reader that splits
// the fuzzer's input into fields, a cheap watch for changed folders, and CPU pinning.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tarnwell::fuzz {

// A fresh folder under $TMPDIR (or /tmp) with html/logs and run/, named by TARNWELL_HOME,
// ROSTERY_DB and TARNWELL_CONTROL_SOCKET from the first call on; removed when the process ends.
const std::filesystem::path& fuzz_home();

// Keeps the calling thread, and every thread it starts from then on, on the CPU it runs on now.
// For targets whose inputs hand work between threads: on one CPU a hand-off is a plain switch,
// not a cross-CPU wake-up, and a thread's exit needs no TLB shoot-down on the other CPUs.
void pin_to_current_cpu();

// Tells whether anything changed in a few folders (entries made, removed, renamed, written or
// given new attributes, the folders themselves included), one level deep, since the last look:
// one read of an inotify descriptor where a listing of the folders costs tens of system calls.
// Reads and opens without writes are not changes. Kept open for the process: closing an inotify
// descriptor waits for the kernel to retire its watches, milliseconds.
class ChangeWatch {
 public:
  ChangeWatch();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  void watch(const std::filesystem::path& folder);
  // The names of the changed entries since the last call, "" for a watched folder itself; a
  // change of a name starting with ignored_prefix is left out. The list says "" too when the
  // kernel dropped events, so an empty list means nothing changed.
  std::vector<std::string> changes(const std::string& ignored_prefix = {});

 private:
  int fd_;
};

// A target's own check: a failed one ends the run with a report, as a sanitizer finding would.
inline void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

// Takes fields off the front of the input; past the end every field is zero or empty.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t u8() { return at_end() ? 0 : data_[offset_++]; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return u16() | uint32_t{u16()} << 16; }
  // Up to n bytes.
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, size_ - offset_);
    std::span<const uint8_t> out(data_ + offset_, n);
    offset_ += n;
    return out;
  }
  // Everything left.
  std::span<const uint8_t> rest() { return bytes(size_ - offset_); }
  // Bytes up to (not including) the next NUL, which is taken off too.
  std::string text() {
    std::string out;
    while (!at_end()) {
      const uint8_t c = data_[offset_++];
      if (c == 0) break;
      out.push_back(static_cast<char>(c));
    }
    return out;
  }
  bool at_end() const { return offset_ >= size_; }
  size_t left() const { return size_ - offset_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace tarnwell::fuzz
