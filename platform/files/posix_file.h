// Private to the Linux file layer: the open-file holder over one descriptor.
#pragma once

#include <mutex>
#include <string>

#include "platform/files/files.h"
#include "platform/files/posix_support.h"

namespace tarnwell::platform::files::detail {

class PosixFile final : public OsFile {
 public:
  // `write_error`: 0 when opened read-write, else what a write answers (19 after the fallback
  // for a read-only file system, 5 after the one for a file this process may not write).
  PosixFile(Fd fd, bool directory, uint32_t write_error, FileId id, std::string path);

  bool is_directory() const override { return directory_; }
  std::string path() const override;
  Status read_at(uint64_t offset, void* data, size_t length, size_t* read) override;
  Status write_at(uint64_t offset, const void* data, size_t length, size_t* written) override;
  Status set_size(uint64_t size) override;
  Status stat(FileInfo* info) override;
  Status sync() override;
  Status set_attributes(uint32_t attributes) override;
  Status is_read_only(bool* read_only) override;

  const FileId& id() const { return id_; }
  // Called by the Root after a rename of `from` (this file, or a folder above it) to `to`.
  void follow_rename(const std::string& from, const std::string& to);

 private:
  // Status of a write-type call before it runs: 1 folder, 5 read-only, else write_error_.
  Status check_writable();

  const Fd fd_;
  const bool directory_;
  const uint32_t write_error_;
  const FileId id_;
  mutable std::mutex path_mutex_;
  std::string path_;  // guarded by path_mutex_
};

}  // namespace tarnwell::platform::files::detail
