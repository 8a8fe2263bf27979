// What the layer reports about a file: Win32 attributes, FILETIME times, size and identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::platform::files {

// Win32 attribute bits.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;
// The bits kept in the extended attribute kAttribXattr (a little-endian u32).
inline constexpr uint32_t kStoredAttrs = kAttrHidden | kAttrSystem | kAttrArchive;
inline constexpr char kAttribXattr[] = "user.tarnwell.attrib";

// 100 ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;

// A Unix time as FILETIME (100 ns units since 1601-01-01); times before 1601 give 0, and
// times past the FILETIME range give its largest value.
uint64_t to_filetime(int64_t seconds, uint32_t nanoseconds);

// Identity of a file on this machine (device and inode), to tell whether a path still names
// the file an open descriptor holds.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileInfo {
  std::string name;               // last component, UTF-8; "." and ".." in listings
  uint32_t attributes = 0;        // Win32 bits; never 0 (kAttrNormal when nothing else)
  uint64_t creation_time = 0;     // FILETIME: birth, or the earliest time the file system gives
  uint64_t last_access_time = 0;  // FILETIME
  uint64_t last_write_time = 0;   // FILETIME
  uint64_t size = 0;              // bytes; 0 for folders
  FileId id;

  bool is_directory() const { return (attributes & kAttrDirectory) != 0; }
  bool is_read_only() const { return (attributes & kAttrReadOnly) != 0; }
};

// Win32 wildcard match of one name, ignoring case: '*' any run, '?' one character (none at
// a '.' or at the end), "*.*" every name, a '.' before a wildcard or at the end also matching
// the end of a name without extension, and '*' before a '.' not passing the name's last '.'.
// Malformed UTF-8 in either never matches.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace tarnwell::platform::files
