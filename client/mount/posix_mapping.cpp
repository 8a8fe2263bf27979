// Protocol statuses, attributes, times and paths in POSIX terms.
#include "client/mount/posix_mapping.h"

#include <cerrno>

#include "client/utf16.h"

namespace tarnwell::mount {

int errno_for_status(int32_t status) {
  switch (status) {
    case 0: return 0;
    case 1: return EISDIR;           // a read or write on a folder
    case 2: return ENOENT;
    case 3: return ENOENT;           // a folder on the way is missing
    case 4: return EMFILE;
    case 5: return EACCES;
    case 6: return EBADF;
    case 8: return ENOMEM;
    case 14: return ENOMEM;
    case 19: return EROFS;
    case 32: return EBUSY;
    case 80: return EEXIST;
    case 87: return EINVAL;
    case 112: return ENOSPC;
    case 123: return EINVAL;         // a name the server cannot hold
    case 131: return EFBIG;          // an offset or size beyond what a file holds
    case 145: return ENOTEMPTY;
    case 183: return EEXIST;
    case 206: return ENAMETOOLONG;
    case 267: return ENOTDIR;
    case 1142: return EMLINK;
    case -8: return EACCES;          // login refused
    case -101: return EOPNOTSUPP;    // needs a dedicated datastore
    default: return EIO;             // -100 and anything the server did not expect to fail
  }
}

timespec timespec_from_filetime(uint64_t filetime) {
  // 1601-01-01 to 1970-01-01 in 100 ns units.
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  if (filetime <= kUnixEpoch) return timespec{0, 0};
  const uint64_t since = filetime - kUnixEpoch;
  timespec t{};
  t.tv_sec = static_cast<time_t>(since / 10'000'000);
  t.tv_nsec = static_cast<long>(since % 10'000'000 * 100);
  return t;
}

mode_t mode_from_attributes(uint32_t attributes) {
  if ((attributes & kAttrDirectory) != 0) return S_IFDIR | 0755;
  return S_IFREG | ((attributes & kAttrReadOnly) != 0 ? 0444 : 0644);
}

uint32_t attributes_for_mode(uint32_t current, mode_t mode) {
  uint32_t wanted = current & (kAttrHidden | kAttrSystem | kAttrArchive);
  if ((mode & S_IWUSR) == 0) wanted |= kAttrReadOnly;
  return wanted == 0 ? kAttrNormal : wanted;
}

std::optional<std::u16string> client_path(std::string_view fuse_path) {
  if (fuse_path.find('\\') != std::string_view::npos) return std::nullopt;
  const std::u16string converted = client::utf8_to_utf16(fuse_path);
  // Invalid UTF-8 comes back with replacement characters: that would name another file.
  if (client::utf16_to_utf8(converted) != fuse_path) return std::nullopt;
  std::u16string path(1, u'\\');
  for (char16_t c : converted) {
    if (c == u'/' && path.back() == u'\\') continue;  // the leading "/" and doubled ones
    path.push_back(c == u'/' ? u'\\' : c);
  }
  return path;
}

std::optional<SplitPath> split_client_path(std::string_view fuse_path) {
  std::optional<std::u16string> path = client_path(fuse_path);
  if (!path) return std::nullopt;
  while (path->size() > 1 && path->back() == u'\\') path->pop_back();
  const size_t cut = path->find_last_of(u'\\');
  if (cut == std::u16string::npos || cut + 1 >= path->size()) return std::nullopt;
  return SplitPath{path->substr(0, cut + 1), path->substr(cut + 1)};
}

}  // namespace tarnwell::mount
