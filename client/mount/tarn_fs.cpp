// The FUSE operations over the file protocol.
#include "client/mount/tarn_fs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/dir_calls.h"
#include "client/file_calls.h"
#include "client/mount/posix_mapping.h"
#include "client/utf16.h"

namespace tarnwell::mount {
namespace {

// Win32 access rights of the Open request. The server refuses the write rights on a read-only
// datastore; a handle without the append right stands in the way of a delete of its file.
constexpr uint32_t kReadData = 0x1;
constexpr uint32_t kWriteData = 0x2;
constexpr uint32_t kAppendData = 0x4;

// Read at or past the end of a file.
constexpr int32_t kEndOfFile = 38;
// Win32 statuses tested directly: 6 is a handle the server does not know, which makes on_file open
// the file again; 5 is access denied, which drives the retries in open_handle, unlink and rename.
constexpr int32_t kInvalidHandle = 6;
constexpr int32_t kAccessDenied = 5;

// A lookup asks for the entries that match the name; more than one only when the name holds a
// wildcard or differs in case only.
constexpr uint32_t kLookupMax = 64;

// The folder field of a listing request: 260 UTF-16 units with the terminating NUL.
constexpr size_t kListFolderUnits = 259;

// Valid only inside a FUSE callback, where the context holds the TarnFs given as user data.
TarnFs& self() { return *static_cast<TarnFs*>(fuse_get_context()->private_data); }

template <typename T>
int error_of(const client::Result<T>& result) {
  // A transport failure (error text set) is EIO whatever the status; otherwise the status goes
  // through errno_for_status and is negated as FUSE expects, e.g. status 2 gives -ENOENT.
  if (!result.error.empty()) return -EIO;
  return -errno_for_status(result.status);
}

// A result without value that carries another call's outcome.
template <typename T, typename U>
client::Result<T> carry(const client::Result<U>& from) {
  // Copying error and status lets a -100 or transport failure of an inner open_file still reach
  // SessionPool::call, which then retries on a fresh connection.
  client::Result<T> to;
  to.error = from.error;
  to.status = from.status;
  return to;
}

}  // namespace

// The state behind fi->fh. handle is atomic because on_file may swap in a reopened handle while
// other threads use the same open file; write keeps the access asked at open so that a reopen asks
// for it again.
struct TarnFs::OpenFile {
  std::atomic<uint64_t> handle;
  bool write = false;
};

// What lookup learns of one path, either from a listing entry or from query_info on a briefly
// opened handle; the other fields are set only when error is 0.
struct TarnFs::Lookup {
  int error = 0;  // negative errno
  uint32_t attributes = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t size = 0;
};

namespace {

TarnFs::OpenFile* file_of(fuse_file_info* fi) {
  // fh holds the pointer attach stored; a null fi yields null, and callers then either fall back
  // to the path or return -EBADF.
  return fi == nullptr ? nullptr : reinterpret_cast<TarnFs::OpenFile*>(fi->fh);
}

}  // namespace

uint32_t TarnFs::access_word(bool write) const {
  // On a writable mount even a handle for reading carries the append right, for the delete reason
  // given above: write false gives 0x5, write true 0x7, and a read-only mount 0x1.
  if (options_.read_only) return kReadData;
  return kReadData | kAppendData | (write ? kWriteData : 0);
}

namespace {

void fill_stat(struct stat* st, uint32_t attributes, uint64_t last_access, uint64_t last_write, uint64_t size,
               uint32_t io_size) {
  // Zeroing leaves st_ino at 0; use_ino is off in init, so libfuse numbers the nodes itself.
  std::memset(st, 0, sizeof *st);
  st->st_mode = mode_from_attributes(attributes);
  st->st_nlink = 1;  // unknown: programs must not count subfolders from it
  st->st_uid = getuid();
  st->st_gid = getgid();
  // Sizes beyond INT64_MAX clamp so that the signed off_t cannot turn negative.
  st->st_size = static_cast<off_t>(std::min<uint64_t>(size, INT64_MAX));
  // Rounds up to 512-byte blocks: a size of 1000 gives (1000 + 511) / 512 = 2. The clamp at
  // INT64_MAX - 511 keeps the added 511 within range.
  st->st_blocks = static_cast<blkcnt_t>((std::min<uint64_t>(size, INT64_MAX - 511) + 511) / 512);
  st->st_blksize = static_cast<blksize_t>(io_size);
  st->st_atim = timespec_from_filetime(last_access);
  st->st_mtim = timespec_from_filetime(last_write);
  // None of the fields passed in is a change time, so ctime mirrors the last write time.
  st->st_ctim = st->st_mtim;
}

}  // namespace

// Prefers one listing of the parent filtered by the name, which gives the attributes without
// opening the file. It opens and queries the file only for the root, for a parent too long for the
// listing request, and when a full listing may have left the name out; an unconvertible path or a
// name absent from a short listing is -ENOENT.
TarnFs::Lookup TarnFs::lookup(const char* path) {
  Lookup found;
  // Opens with read data only, so this works on read-only files and datastores; the close runs on
  // the same connection and its outcome is ignored, the stat's result being what counts.
  auto by_handle = [&](std::u16string client_path) {
    auto info = pool_.call<client::FileStat>([&](client::Client& c, uint64_t ds) {
      auto opened = client::open_file(c, ds, client_path, client::kOpenExisting, 0, kReadData);
      if (!opened.ok()) return carry<client::FileStat>(opened);
      auto stat = client::query_info(c, ds, opened.value);
      (void)client::close_file(c, ds, opened.value);
      return stat;
    });
    if (!info.ok()) {
      found.error = error_of(info);
      return;
    }
    found.attributes = info.value.attributes;
    found.last_access_time = info.value.last_access_time;
    found.last_write_time = info.value.last_write_time;
    found.size = info.value.size;
  };

  if (path == nullptr) {
    found.error = -ENOENT;
    return found;
  }
  if (std::strcmp(path, "/") == 0) {
    // The root has no parent folder to list, so it is opened directly.
    by_handle(u"\\");
    return found;
  }
  std::optional<SplitPath> split = split_client_path(path);
  if (!split) {
    found.error = -ENOENT;
    return found;
  }
  // A folder longer than the request's folder field, e.g. 300 units, cannot be listed, so the full
  // path is opened instead.
  if (split->folder.size() > kListFolderUnits) {
    by_handle(split->folder + split->name);
    return found;
  }
  auto listed = pool_.call<std::vector<client::DirEntry>>([&](client::Client& c, uint64_t ds) {
    // The name itself is the pattern, so normally at most a few entries come back; a name with
    // wildcards may match many.
    return client::list_directory(c, ds, split->folder, split->name, kLookupMax);
  });
  if (!listed.ok()) {
    found.error = error_of(listed);
    return found;
  }
  for (const client::DirEntry& entry : listed.value) {
    // Exact comparison: entries that match only through case or a wildcard are skipped, so "A.txt"
    // is not reported for "a.txt".
    if (entry.name != split->name) continue;
    found.attributes = entry.attributes;
    found.last_access_time = entry.last_access_time;
    found.last_write_time = entry.last_write_time;
    found.size = entry.size;
    return found;
  }
  // A listing cut short may have left the name out.
  if (listed.value.size() >= kLookupMax) {
    by_handle(split->folder + split->name);
  } else {
    // Fewer than kLookupMax entries means the listing was complete, so the name does not exist.
    found.error = -ENOENT;
  }
  return found;
}

int TarnFs::getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  // An open file is asked through its handle, which on_file opens again by path if the server no
  // longer knows it.
  if (OpenFile* file = file_of(fi)) {
    auto info = on_file<client::FileStat>(path, *file, [&](client::Client& c, uint64_t ds, uint64_t handle) {
      return client::query_info(c, ds, handle);
    });
    if (!info.ok()) return error_of(info);
    fill_stat(st, info.value.attributes, info.value.last_access_time, info.value.last_write_time, info.value.size,
              options_.io_size);
    return 0;
  }
  const Lookup found = lookup(path);
  if (found.error != 0) return found.error;
  fill_stat(st, found.attributes, found.last_access_time, found.last_write_time, found.size, options_.io_size);
  return 0;
}

int TarnFs::readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                    fuse_readdir_flags flags) {
  std::optional<std::u16string> folder = client_path(path);
  if (!folder) return -ENOENT;
  // The root already comes back as a lone backslash; any other folder gets the separator appended,
  // e.g. /a/b becomes \a\b\.
  if (folder->back() != u'\\') folder->push_back(u'\\');
  // Unlike lookup, a listing has no way around a folder longer than the request field.
  if (folder->size() > kListFolderUnits) return -ENAMETOOLONG;
  auto listed = pool_.call<std::vector<client::DirEntry>>([&](client::Client& c, uint64_t ds) {
    // The offset argument is not used: the whole listing, at most kMaxListEntries entries in one
    // request, is handed to fill in a single call.
    return client::list_directory(c, ds, *folder, u"*", client::kMaxListEntries);
  });
  if (!listed.ok()) return error_of(listed);
  if (listed.value.size() >= client::kMaxListEntries) {
    std::fprintf(stderr, "tarnmount: %s: the listing holds only the first %u entries the server sends\n", path,
                 client::kMaxListEntries);
  }
  // With FUSE_READDIR_PLUS the attributes go along with each name, so they are built by the same
  // fill_stat as getattr.
  const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  for (const client::DirEntry& entry : listed.value) {
    struct stat st;
    fill_stat(&st, entry.attributes, entry.last_access_time, entry.last_write_time, entry.size, options_.io_size);
    const std::string name = client::utf16_to_utf8(entry.name);
    // A non-zero return means fill's buffer is full; the remaining entries are left out rather
    // than reported as an error.
    if (fill(buffer, name.c_str(), &st, 0, plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)) != 0) {
      break;
    }
  }
  return 0;
}

int TarnFs::open_handle(const char* path, uint32_t disposition, bool write, uint64_t* handle) {
  // A null path is converted as an empty string only to keep the call valid; the check that
  // follows turns it into -ENOENT.
  std::optional<std::u16string> target = client_path(path == nullptr ? "" : path);
  if (path == nullptr || !target) return -ENOENT;
  // Each attempt is a pool call of its own, so the retry may run on another connection.
  auto attempt = [&](uint32_t access) {
    return pool_.call<uint64_t>([&](client::Client& c, uint64_t ds) {
      return client::open_file(c, ds, *target, disposition, 0, access);
    });
  };
  auto opened = attempt(access_word(write));
  // The datastore may have turned read-only since the mount: read without the append right.
  if (!write && opened.error.empty() && opened.status == kAccessDenied && !options_.read_only) {
    // Only a read open refused with status 5 on its first try asks again, with 0x1 instead of 0x5;
    // writes and transport failures keep their first outcome.
    opened = attempt(kReadData);
  }
  if (!opened.ok()) return error_of(opened);
  *handle = opened.value;
  return 0;
}

// Runs op on the file's current handle through the pool; on status 6 the file is opened again by
// path with the same access, the new handle is shared through the atomic, and op runs once more.
template <typename T, typename Op>
client::Result<T> TarnFs::on_file(const char* path, OpenFile& file, Op&& op) {
  // Read once, so that the later compare-exchange can tell whether another thread replaced it
  // meanwhile.
  const uint64_t handle = file.handle.load();
  auto result = pool_.call<T>([&](client::Client& c, uint64_t ds) { return op(c, ds, handle); });
  // Only a clean status 6 leads to a reopen; transport failures were already retried by the pool,
  // and without a path there is nothing to open again.
  if (!result.error.empty() || result.status != kInvalidHandle || path == nullptr) return result;
  // The connection that opened the file dropped, and the server closed its handles.
  uint64_t fresh = 0;
  // kOpenExisting never creates or truncates; if the reopen fails, the first status-6 result is
  // returned.
  if (open_handle(path, client::kOpenExisting, file.write, &fresh) != 0) return result;
  uint64_t expected = handle;
  // Installs fresh only if handle still holds the stale value; on failure expected receives the
  // handle the other thread installed.
  if (!file.handle.compare_exchange_strong(expected, fresh)) {
    // Another thread opened it again first: use its handle.
    (void)pool_.call<bool>([&](client::Client& c, uint64_t ds) { return client::close_file(c, ds, fresh); });
    fresh = expected;
  }
  // The stale handle is not closed, as the server already let it go; op runs on a new pool call
  // with the shared handle.
  return pool_.call<T>([&](client::Client& c, uint64_t ds) { return op(c, ds, fresh); });
}

namespace {

// Hands an open file to FUSE; release takes it back.
void attach(fuse_file_info* fi, uint64_t handle, bool write) {
  // From here the OpenFile is owned through fh until release wraps it back into a unique_ptr.
  auto file = std::make_unique<TarnFs::OpenFile>();
  file->handle = handle;
  file->write = write;
  fi->fh = reinterpret_cast<uint64_t>(file.release());
}

}  // namespace

int TarnFs::open(const char* path, fuse_file_info* fi) {
  // Any access mode but O_RDONLY, O_RDWR included, asks for the write rights.
  const bool write = (fi->flags & O_ACCMODE) != O_RDONLY;
  // O_TRUNC counts only with write access; a read-only open with O_TRUNC leaves the file as it is.
  const uint32_t disposition = write && (fi->flags & O_TRUNC) != 0 ? client::kTruncateExisting : client::kOpenExisting;
  uint64_t handle = 0;
  if (int rc = open_handle(path, disposition, write, &handle); rc != 0) return rc;
  attach(fi, handle, write);
  return 0;
}

// O_EXCL maps to create-new, which fails on an existing file; otherwise O_TRUNC maps to
// create-always; otherwise open-always opens an existing file unchanged.
int TarnFs::create(const char* path, mode_t, fuse_file_info* fi) {
  // The mode is not applied: a file created read-only (as git does) must still be written.
  const uint32_t disposition = (fi->flags & O_EXCL) != 0   ? client::kCreateNew
                               : (fi->flags & O_TRUNC) != 0 ? client::kCreateAlways
                                                            : client::kOpenAlways;
  // Checked first so that an unconvertible name is EINVAL, a name that cannot be made, rather than
  // the ENOENT open_handle would give.
  if (!client_path(path)) return -EINVAL;
  uint64_t handle = 0;
  if (int rc = open_handle(path, disposition, true, &handle); rc != 0) return rc;
  attach(fi, handle, true);
  return 0;
}

int TarnFs::read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  OpenFile* file = file_of(fi);
  if (file == nullptr) return -EBADF;
  if (offset < 0) return -EINVAL;
  size_t done = 0;
  while (done < size) {
    // Each request asks at most kMaxRead bytes, so a read of 2.5 times kMaxRead takes three
    // requests, the last for half of kMaxRead.
    const auto want = static_cast<uint32_t>(std::min<size_t>(size - done, client::kMaxRead));
    const uint64_t at = static_cast<uint64_t>(offset) + done;
    auto bytes = on_file<std::vector<uint8_t>>(path, *file, [&](client::Client& c, uint64_t ds, uint64_t handle) {
      return client::read_file(c, ds, handle, at, want);
    });
    // Status 38 means the offset is at or past the end: what was gathered so far is the whole
    // answer, 0 for a read that starts at the end.
    if (bytes.error.empty() && bytes.status == kEndOfFile) break;
    // After partial success the bytes already copied come back as a short read; the error shows
    // only when nothing was read.
    if (!bytes.ok()) return done > 0 ? static_cast<int>(done) : error_of(bytes);
    std::memcpy(buffer + done, bytes.value.data(), bytes.value.size());
    done += bytes.value.size();
    if (bytes.value.size() < want) break;  // the end of the file
  }
  return static_cast<int>(done);
}

int TarnFs::write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  OpenFile* file = file_of(fi);
  if (file == nullptr) return -EBADF;
  if (offset < 0) return -EINVAL;
  size_t done = 0;
  while (done < size) {
    const size_t chunk = std::min<size_t>(size - done, client::kMaxWrite);
    // at and data are worked out per chunk, so a reopen inside on_file repeats only the current
    // chunk at its own offset.
    const uint64_t at = static_cast<uint64_t>(offset) + done;
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(buffer) + done, chunk);
    auto written = on_file<uint32_t>(path, *file, [&](client::Client& c, uint64_t ds, uint64_t handle) {
      return client::write_file(c, ds, handle, at, data);
    });
    if (!written.ok()) return done > 0 ? static_cast<int>(done) : error_of(written);
    // Capped at chunk so that a reply claiming more than was sent cannot push done past size.
    done += std::min<size_t>(written.value, chunk);
    // A short write ends the loop and reports what was written.
    if (written.value < chunk) break;
  }
  return static_cast<int>(done);
}

int TarnFs::truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0) return -EINVAL;
  const auto length = static_cast<uint64_t>(size);
  // With an open file the size is set through its handle; otherwise the file is opened with
  // access_word(true) just for this call and closed on the same connection.
  if (OpenFile* file = file_of(fi)) {
    auto set = on_file<bool>(path, *file, [&](client::Client& c, uint64_t ds, uint64_t handle) {
      return client::set_size(c, ds, handle, length);
    });
    return set.ok() ? 0 : error_of(set);
  }
  std::optional<std::u16string> target = client_path(path == nullptr ? "" : path);
  if (path == nullptr || !target) return -ENOENT;
  auto set = pool_.call<bool>([&](client::Client& c, uint64_t ds) {
    auto opened = client::open_file(c, ds, *target, client::kOpenExisting, 0, access_word(true));
    if (!opened.ok()) return carry<bool>(opened);
    auto result = client::set_size(c, ds, opened.value, length);
    (void)client::close_file(c, ds, opened.value);
    return result;
  });
  return set.ok() ? 0 : error_of(set);
}

int TarnFs::release(const char*, fuse_file_info* fi) {
  // Taking ownership first frees the OpenFile on every return path.
  std::unique_ptr<OpenFile> file(file_of(fi));
  fi->fh = 0;
  if (!file) return 0;
  const uint64_t handle = file->handle.load();
  (void)pool_.call<bool>([&](client::Client& c, uint64_t ds) { return client::close_file(c, ds, handle); });
  return 0;
}

int TarnFs::mkdir(const char* path, mode_t) {
  std::optional<std::u16string> target = client_path(path);
  // EINVAL as in create, since the path is to be made rather than found; the mode is not applied.
  if (!target) return -EINVAL;
  auto made = pool_.call<bool>(
      [&](client::Client& c, uint64_t ds) { return client::create_directory(c, ds, *target); });
  return made.ok() ? 0 : error_of(made);
}

int TarnFs::rmdir(const char* path) {
  std::optional<std::u16string> target = client_path(path);
  if (!target) return -ENOENT;
  auto removed = pool_.call<bool>(
      [&](client::Client& c, uint64_t ds) { return client::remove_directory(c, ds, *target); });
  return removed.ok() ? 0 : error_of(removed);
}

// Opens without write data and sets the whole attribute word through that handle; unlink, rename
// and chmod use it.
int TarnFs::set_path_attributes(const char* path, uint32_t attributes) {
  std::optional<std::u16string> target = client_path(path);
  if (!target) return -ENOENT;
  auto set = pool_.call<bool>([&](client::Client& c, uint64_t ds) {
    auto opened = client::open_file(c, ds, *target, client::kOpenExisting, 0, access_word(false));
    if (!opened.ok()) return carry<bool>(opened);
    auto result = client::set_attributes(c, ds, opened.value, attributes);
    (void)client::close_file(c, ds, opened.value);
    return result;
  });
  return set.ok() ? 0 : error_of(set);
}

int TarnFs::unlink(const char* path) {
  std::optional<std::u16string> target = client_path(path);
  if (!target) return -ENOENT;
  auto remove = [&] {
    return pool_.call<bool>([&](client::Client& c, uint64_t ds) { return client::delete_file(c, ds, *target); });
  };
  auto removed = remove();
  if (removed.ok()) return 0;
  // The server keeps read-only files; POSIX lets the folder decide.
  if (removed.error.empty() && removed.status == kAccessDenied && !options_.read_only) {
    // The mask passes only a read-only file that is not a folder: attributes 0x21 pass, 0x11 and
    // 0x20 do not.
    const Lookup found = lookup(path);
    if (found.error == 0 && (found.attributes & (kAttrReadOnly | kAttrDirectory)) == kAttrReadOnly &&
        set_path_attributes(path, attributes_for_mode(found.attributes, 0644)) == 0) {
      removed = remove();
      // When the second delete still fails, the read-only bit is put back (0444 gives 0x21 again),
      // so a failed unlink leaves the file as it was.
      if (removed.ok()) return 0;
      (void)set_path_attributes(path, attributes_for_mode(found.attributes, 0444));
    }
  }
  // The error is that of the last delete attempt.
  return error_of(removed);
}

int TarnFs::rename(const char* from, const char* to, unsigned int flags) {
  // The exchange of two names is refused; only a plain move is offered.
  if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
  std::optional<std::u16string> source = client_path(from);
  std::optional<std::u16string> target = client_path(to);
  if (!source) return -ENOENT;
  // A source that cannot be named cannot exist, so ENOENT; a target that cannot be named is a bad
  // new name, so EINVAL.
  if (!target) return -EINVAL;
  // The target is taken from the datastore root, where a dedicated datastore keeps each user
  // in a folder of his own.
  if (options_.dedicated) target->insert(0, u"\\" + pool_.target().user);
  // Without RENAME_NOREPLACE an existing target is replaced, as rename(2) does by default.
  const bool replace = (flags & RENAME_NOREPLACE) == 0;
  // The source is opened without write data; the rename goes through that handle, closed
  // afterwards on the same connection.
  auto move = [&] {
    return pool_.call<bool>([&](client::Client& c, uint64_t ds) {
      auto opened = client::open_file(c, ds, *source, client::kOpenExisting, 0, access_word(false));
      if (!opened.ok()) return carry<bool>(opened);
      auto result = client::rename_file(c, ds, opened.value, *target, replace);
      (void)client::close_file(c, ds, opened.value);
      return result;
    });
  };
  auto moved = move();
  if (moved.ok()) return 0;
  if (moved.error.empty() && moved.status == kAccessDenied && !options_.read_only) {
    const Lookup found = lookup(from);
    if (found.error == 0 && (found.attributes & (kAttrReadOnly | kAttrDirectory)) == kAttrReadOnly &&
        set_path_attributes(from, attributes_for_mode(found.attributes, 0644)) == 0) {
      // After the retry the read-only bit goes back on the file wherever it now is: at the new
      // name if it moved, else at the old one.
      moved = move();
      (void)set_path_attributes(moved.ok() ? to : from, attributes_for_mode(found.attributes, 0444));
      if (moved.ok()) return 0;
    }
  }
  return error_of(moved);
}

int TarnFs::statfs(const char*, struct statvfs* st) {
  auto figures = pool_.call<client::VolumeFigures>(
      [&](client::Client& c, uint64_t ds) { return client::volume_info(c, ds); });
  if (!figures.ok()) return error_of(figures);
  std::memset(st, 0, sizeof *st);
  // A unit size of 0 falls back to 4096 so that the block counts still convert to bytes.
  const uint64_t unit = figures.value.unit_bytes() == 0 ? 4096 : figures.value.unit_bytes();
  st->f_bsize = unit;
  st->f_frsize = unit;
  st->f_blocks = figures.value.total_units;
  st->f_bfree = figures.value.free_units;
  st->f_bavail = figures.value.available_units;
  // A fixed answer, not a figure from the server.
  st->f_namemax = 255;
  if (figures.value.read_only) st->f_flag |= ST_RDONLY;
  return 0;
}

int TarnFs::chmod(const char* path, mode_t mode, fuse_file_info*) {
  if (path == nullptr) return 0;  // an unlinked file: nothing left to mark
  const Lookup found = lookup(path);
  if (found.error != 0) return found.error;
  // Only a file's owner write bit means something to the server: its read-only attribute.
  if ((found.attributes & kAttrDirectory) != 0) return 0;
  const uint32_t wanted = attributes_for_mode(found.attributes, mode);
  // No request when the read-only bit would stay as it is: 0600 on a writable file with attributes
  // 0x20 gives 0x20 again.
  if ((wanted & kAttrReadOnly) == (found.attributes & kAttrReadOnly)) return 0;
  // A read-only mount refuses only a chmod that would change something.
  if (options_.read_only) return -EROFS;
  return set_path_attributes(path, wanted);
}

void TarnFs::init(fuse_conn_info* conn, fuse_config* config) {
  // Writes arrive in pieces of at most io_size, which write splits further into kMaxWrite chunks
  // when needed.
  conn->max_write = options_.io_size;
  // The kernel takes the smaller of this and what the device allows (see raise_readahead).
  conn->max_readahead = options_.io_size;
  // The server keeps an unlinked file readable through the handles still open on it.
  config->hard_remove = 1;
  // The zero st_ino from fill_stat is ignored and libfuse numbers the nodes itself.
  config->use_ino = 0;
  // Names and attributes are cached for one second; a missing name is never cached, so a file made
  // on the server appears at once.
  config->entry_timeout = 1.0;
  config->attr_timeout = 1.0;
  config->negative_timeout = 0.0;
  raise_readahead();
}

void TarnFs::raise_readahead() const {
  // The kernel reads ahead no more than its default of 128 KiB on a FUSE mount unless told so
  // through the mount's backing device; only root may. The file system itself must not be
  // touched here (it answers nothing before init returns): the device comes from mountinfo.
  if (options_.mountpoint.empty() || geteuid() != 0) return;
  // Each line's fifth field is compared with the mount point; its third field, major:minor, names
  // the backing device.
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return;
  std::string device;
  char line[4096];
  while (device.empty() && std::fgets(line, sizeof line, mounts) != nullptr) {
    // "id parent major:minor root mountpoint ..." (a space in a path comes as \040).
    char id[32], parent[32], numbers[32], root[1024], point[2048];
    if (std::sscanf(line, "%31s %31s %31s %1023s %2047s", id, parent, numbers, root, point) == 5 &&
        options_.mountpoint == point) {
      device = numbers;
    }
  }
  std::fclose(mounts);
  if (device.empty()) return;
  // A device of 0:52 gives /sys/class/bdi/0:52/read_ahead_kb.
  const std::string knob = "/sys/class/bdi/" + device + "/read_ahead_kb";
  // A knob that cannot be opened is skipped, leaving the default read-ahead.
  if (std::FILE* out = std::fopen(knob.c_str(), "we")) {
    // read_ahead_kb takes KiB: an io_size of 1048576 writes 1024.
    std::fprintf(out, "%u\n", options_.io_size / 1024);
    std::fclose(out);
  }
}

const fuse_operations& TarnFs::operations() {
  // Built once, on first use. Each entry is a lambda without captures, which converts to the plain
  // function pointer FUSE wants, and forwards to the TarnFs found through self().
  static const fuse_operations table = [] {
    fuse_operations ops{};
    ops.getattr = [](const char* p, struct stat* st, fuse_file_info* fi) { return self().getattr(p, st, fi); };
    ops.readdir = [](const char* p, void* b, fuse_fill_dir_t f, off_t o, fuse_file_info* fi, fuse_readdir_flags fl) {
      return self().readdir(p, b, f, o, fi, fl);
    };
    ops.open = [](const char* p, fuse_file_info* fi) { return self().open(p, fi); };
    ops.create = [](const char* p, mode_t m, fuse_file_info* fi) { return self().create(p, m, fi); };
    ops.read = [](const char* p, char* b, size_t s, off_t o, fuse_file_info* fi) { return self().read(p, b, s, o, fi); };
    ops.write = [](const char* p, const char* b, size_t s, off_t o, fuse_file_info* fi) {
      return self().write(p, b, s, o, fi);
    };
    ops.truncate = [](const char* p, off_t s, fuse_file_info* fi) { return self().truncate(p, s, fi); };
    ops.release = [](const char* p, fuse_file_info* fi) { return self().release(p, fi); };
    ops.mkdir = [](const char* p, mode_t m) { return self().mkdir(p, m); };
    ops.rmdir = [](const char* p) { return self().rmdir(p); };
    ops.unlink = [](const char* p) { return self().unlink(p); };
    ops.rename = [](const char* f, const char* t, unsigned int fl) { return self().rename(f, t, fl); };
    ops.statfs = [](const char* p, struct statvfs* st) { return self().statfs(p, st); };
    ops.chmod = [](const char* p, mode_t m, fuse_file_info* fi) { return self().chmod(p, m, fi); };
    // Owners and times have no place in the protocol: accepted, without effect.
    ops.chown = [](const char*, uid_t, gid_t, fuse_file_info*) { return 0; };
    ops.utimens = [](const char*, const timespec*, fuse_file_info*) { return 0; };
    // No flush and no fsync: every write is on the server when its reply arrives, and the
    // kernel stops asking once it learns that they are not implemented.
    ops.init = [](fuse_conn_info* conn, fuse_config* config) -> void* {
      self().init(conn, config);
      // Returning private_data keeps it as the context's private data for every later callback, so
      // self() keeps finding the TarnFs.
      return fuse_get_context()->private_data;
    };
    return ops;
  }();
  return table;
}

}  // namespace tarnwell::mount
