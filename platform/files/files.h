// The file layer: every file access of the file service, confined beneath a datastore root,
// with Win32 meanings (dispositions, attributes, FILETIME, wildcards, Win32 status codes).
//
// Paths are UTF-8 with "/" separators and are always read beneath the root: leading and doubled
// separators are harmless (a client's "\" names the root), "." components are dropped, and ".."
// is allowed only while it stays beneath the root. Intermediate symlinks are followed only when
// they stay beneath the root; the final component is never followed. Anything that would leave
// the root gets status 5. Symlinks, FIFOs, sockets and devices are never opened (5) and never
// listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file_info.h"
#include "platform/files/status.h"

namespace tarnwell::platform::files {

// The longest full path (root path plus relative path, in UTF-16 units) the system handles;
// longer ones get 206. It comes from the 260-unit path buffers of the protocol's records.
inline constexpr size_t kMaxFullPath = 259;

// Win32 creation dispositions.
enum class Disposition : uint32_t {
  kCreateNew = 1,         // create; 80 when the name exists
  kCreateAlways = 2,      // create or truncate an existing file; 5 on a folder
  kOpenExisting = 3,      // open; 2 when missing
  kOpenAlways = 4,        // open or create
  kTruncateExisting = 5,  // open and truncate; 2 when missing, 5 on a folder
};

// Whether the kernel offers openat2 with RESOLVE_BENEATH; the daemon refuses to run without it.
bool openat2_supported();

// A client path (UTF-16, "\" separators) as a layer path. A "/" in it is taken as a separator
// too, unless `slash_is_separator` is false (a rename target), where it gives 123 as on Windows.
// A NUL or malformed UTF-16 gives 123.
Status from_client_path(std::u16string_view client, bool slash_is_separator, std::string* out);

// One open file or folder. Shared: every owner holds a shared_ptr, and the descriptor is closed
// only when the last one lets go, so a Close by one connection never pulls the descriptor (or
// its number) from under another connection's read. Every operation addresses an explicit
// offset; no file pointer is shared. Thread-safe.
class OsFile {
 public:
  virtual ~OsFile() = default;

  virtual bool is_directory() const = 0;
  // The path it is known by now; renames done through the Root follow it (also renames of a
  // folder above it).
  virtual std::string path() const = 0;

  // Reads up to `length` bytes at `offset`; fewer at the end of the file. Starting at or past
  // the end gives 38; a folder gives 1.
  virtual Status read_at(uint64_t offset, void* data, size_t length, size_t* read) = 0;
  // Writes all `length` bytes at `offset` (*written says how many made it on failure). A folder
  // gives 1, a read-only file 5, a file opened read-only (read-only file system) 19, an end
  // beyond 2^63 - 1 gives 131.
  virtual Status write_at(uint64_t offset, const void* data, size_t length, size_t* written) = 0;
  // Sets the physical size (ftruncate). 2^63 or more gives 131; read-only file 5; folder 1.
  virtual Status set_size(uint64_t size) = 0;
  virtual Status stat(FileInfo* info) = 0;
  virtual Status sync() = 0;
  // Win32 attributes; 0 leaves them unchanged. Read-only clears the owner write bit; hidden,
  // system and archive go to the extended attribute (dropped where the file system has none).
  // Failures use the native-call table (from_errno_native).
  virtual Status set_attributes(uint32_t attributes) = 0;
  virtual Status is_read_only(bool* read_only) = 0;
};

// Free space of the file system holding the root, as GetDiskFreeSpaceEx gives it.
struct VolumeSpace {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t available_bytes = 0;  // to an unprivileged caller
};

// What a copy does with a file that already exists at the destination.
enum class CopyMode {
  kFailIfExists,     // 80 (a single file sent to an inbox)
  kReplaceExisting,  // replaced (a folder sent to an inbox merges over an earlier copy)
};

// A folder being listed: "." and ".." first (with the folder's own information, which never
// reveals anything above the root), then the entries in the order the file system gives them.
class DirectoryListing {
 public:
  virtual ~DirectoryListing() = default;
  // Appends up to `max` entries that match the pattern; *done becomes true once the folder has
  // no more. Call again for the next page.
  virtual Status read(size_t max, std::vector<FileInfo>* out, bool* done) = 0;
};

// A datastore root, opened once. Every operation resolves its path beneath it; thread-safe.
// Paths longer than kMaxFullPath (full_path_length) get 206 before anything is touched.
class Root {
 public:
  virtual ~Root() = default;

  // The root path as given to open_root.
  virtual const std::string& path() const = 0;
  // The length of the full path the Windows system would have built: the root path's UTF-16
  // units plus those of `path` as passed (so "/dir/a.txt" under "/srv/share" counts 20).
  virtual size_t full_path_length(std::string_view path) const = 0;

  // CreateFile with full access: read-write, or read-only for folders, on a read-only file
  // system and for a file this process may only read (writes then answer 19 or 5).
  // CREATE_ALWAYS and TRUNCATE_EXISTING on a read-only file or a folder give 5; a missing
  // parent folder 3.
  virtual Status open(std::string_view path, Disposition disposition,
                      std::shared_ptr<OsFile>* file) = 0;
  // CreateDirectory: 183 when the name exists, 3 when the parent folder is missing.
  virtual Status create_directory(std::string_view path) = 0;
  // RemoveDirectory: 267 on a file, 145 when not empty, 5 on a read-only folder or the root.
  virtual Status remove_directory(std::string_view path) = 0;
  // DeleteFile: 5 on a folder, on a read-only file and on the root.
  virtual Status delete_file(std::string_view path) = 0;
  // Rename or move; without `replace` an existing target gives 80. A read-only file gives 5.
  // Failures use the native-call table (from_errno_native).
  virtual Status rename(std::string_view from, std::string_view to, bool replace) = 0;
  // Renames the file that `file` holds (found by its tracked path; 2 when that path no longer
  // names the same file). `file` must come from this Root (31 otherwise).
  virtual Status rename(OsFile& file, std::string_view to, bool replace) = 0;
  virtual Status stat(std::string_view path, FileInfo* info) = 0;
  virtual Status set_attributes(std::string_view path, uint32_t attributes) = 0;
  // The check behind the server's refusal of writes, truncation, renames and deletes.
  virtual Status is_read_only(std::string_view path, bool* read_only) = 0;

  // Lists a folder with a Win32 wildcard pattern (see wildcard_match). Names Windows cannot
  // hold (a backslash, malformed UTF-8) are left out. A missing folder gives 3.
  virtual Status list(std::string_view folder, std::string_view pattern,
                      std::unique_ptr<DirectoryListing>* listing) = 0;
  virtual Status volume_space(VolumeSpace* space) = 0;
  // Sum of the sizes of the regular files below `folder` (whole sizes, sparse or not), without
  // following symlinks; folders that vanish during the walk count 0.
  virtual Status usage(std::string_view folder, uint64_t* bytes) = 0;
  // Copies a file, or a folder with everything in it, to `to` (the new name itself, not the
  // folder it goes into), following no symlink; existing folders are merged into. Symlinks and
  // special files are not copied; a destination inside the source is not copied into itself.
  virtual Status copy(std::string_view from, std::string_view to, CopyMode mode) = 0;
};

// Opens a datastore root (an existing folder, absolute path).
Status open_root(const std::string& path, std::unique_ptr<Root>* root);

}  // namespace tarnwell::platform::files
