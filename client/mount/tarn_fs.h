// The FUSE file system of a mounted datastore: every operation a program makes becomes requests
// of the file protocol on a connection of the pool.
//
// What the protocol cannot carry is accepted without effect, so that cp -a, tar and rsync -a
// work: owners (chown), permission bits other than the owner write bit of a file (which is the
// read-only attribute), and times (utimens). Hard links and symlinks are not supported (EPERM).
// A file that is read-only on the server is still unlinked and renamed as POSIX allows: its
// read-only attribute is cleared for the operation (and put back on a renamed file).
#pragma once

#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <cstdint>
#include <string>

#include "client/mount/session_pool.h"

namespace tarnwell::mount {

struct FsOptions {
  bool read_only = false;  // the server says the datastore is read-only for this user
  bool dedicated = false;  // rename targets are taken from the datastore root: add the user folder
  uint32_t io_size = 1 << 20;  // the largest read and write of one request
  std::string mountpoint;      // absolute, as mountinfo shows it
};

class TarnFs {
 public:
  TarnFs(SessionPool& pool, FsOptions options) : pool_(pool), options_(options) {}

  // The operations table; fuse_main passes this object back as the private data.
  static const fuse_operations& operations();

  int getattr(const char* path, struct stat* st, fuse_file_info* fi);
  int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* fi,
              fuse_readdir_flags flags);
  int open(const char* path, fuse_file_info* fi);
  int create(const char* path, mode_t mode, fuse_file_info* fi);
  int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi);
  int write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi);
  int truncate(const char* path, off_t size, fuse_file_info* fi);
  int release(const char* path, fuse_file_info* fi);
  int mkdir(const char* path, mode_t mode);
  int rmdir(const char* path);
  int unlink(const char* path);
  int rename(const char* from, const char* to, unsigned int flags);
  int statfs(const char* path, struct statvfs* st);
  int chmod(const char* path, mode_t mode, fuse_file_info* fi);
  void init(fuse_conn_info* conn, fuse_config* config);

  // What FUSE holds for an open file, and what a lookup finds.
  struct OpenFile;
  struct Lookup;

 private:

  // The attributes, times and size of a path: a one-name listing of its folder.
  Lookup lookup(const char* path);
  // Opens a path on the server: 0 and the handle, or a negative errno.
  int open_handle(const char* path, uint32_t disposition, bool write, uint64_t* handle);
  // Runs op(client, datastore, handle) on an open file; a handle the server no longer knows
  // (its connection dropped) is opened again by path, once.
  template <typename T, typename Op>
  client::Result<T> on_file(const char* path, OpenFile& file, Op&& op);
  // Sets the attributes of a path through a handle of its own.
  int set_path_attributes(const char* path, uint32_t attributes);
  // The access word of an Open: append rights let the server delete a file we hold open.
  uint32_t access_word(bool write) const;
  // Lets the kernel read ahead as much as one request carries.
  void raise_readahead() const;

  SessionPool& pool_;
  const FsOptions options_;
};

}  // namespace tarnwell::mount
