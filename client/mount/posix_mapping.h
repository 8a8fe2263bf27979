// What the file protocol reports, in the terms a POSIX file system gives: errno values for the
// protocol's statuses, stat fields from Win32 attributes and FILETIME, and protocol paths from
// the paths FUSE passes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::mount {

// Win32 attribute bits the mount looks at.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;

// The positive errno for a non-zero status (Win32 codes and the protocol's own negative
// values); anything without a closer meaning is EIO.
int errno_for_status(int32_t status);

// FILETIME (100 ns since 1601-01-01) as a Unix time; times before 1970 clamp to 0.
timespec timespec_from_filetime(uint64_t filetime);

// The file type and permission bits of an entry: folders 0755, files 0644, write bits taken
// away by the read-only attribute (of a file; a folder's read-only bit means nothing to
// programs and is not shown).
mode_t mode_from_attributes(uint32_t attributes);

// The attributes that chmod asks for: the read-only bit from the owner write bit, hidden,
// system and archive kept; never 0, which the protocol reads as "leave unchanged".
uint32_t attributes_for_mode(uint32_t current, mode_t mode);

// The protocol path of a FUSE path ("/a/b" -> "\a\b", "/" -> "\"). Nothing when a name holds
// a backslash (the server would take it for a separator) or is not valid UTF-8.
std::optional<std::u16string> client_path(std::string_view fuse_path);

// The folder part (with its trailing backslash) and the last name of a FUSE path other than "/".
struct SplitPath {
  std::u16string folder;
  std::u16string name;
};
std::optional<SplitPath> split_client_path(std::string_view fuse_path);

}  // namespace tarnwell::mount
