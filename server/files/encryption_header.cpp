// The encrypted-file header, the folder marker, their probes and the file conversion.
#include "server/files/encryption_header.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/files/file_info.h"
#include "server/protocol/frame.h"

namespace tarnwell::files {
namespace {

namespace win32 = platform::files::win32;
using platform::files::Disposition;
using platform::files::FileInfo;
using server::wire::load_u32;
using server::wire::load_u64;
using server::wire::store_u32;
using server::wire::store_u64;

// Header layout: the u32 present word sits at 0 and a second u32 word at 8. The magic runs from 12
// (its NUL included), the u64 logical size from 48, the folder flag byte at 56, and the 16-byte
// key tag from 57. Every other byte is zero.
constexpr size_t kPresentOffset = 0;
constexpr size_t kWordOffset = 8;
constexpr size_t kMagicOffset = 12;
constexpr size_t kSizeOffset = 48;
constexpr size_t kDirectoryOffset = 56;
constexpr size_t kTagOffset = 57;

// Content moves in 64 KiB pieces; enabling reads 512 bytes more, which it carries forward.
constexpr size_t kChunk = 65536;
// 65536 + 512 = 66048 bytes. Each enabling pass reads this much, so the last 512 bytes can be held
// back while the first 65536 are written 512 bytes further on.
constexpr size_t kEnableChunk = kChunk + kHeaderSize;

// The comparison covers sizeof kHeaderMagic bytes, so the terminating NUL must match too.
bool magic_matches(const uint8_t* header) {
  return std::memcmp(header + kMagicOffset, kHeaderMagic, sizeof kHeaderMagic) == 0;
}

// Marks the probe as encrypted and copies the logical size and key tag out of a header that has
// already been checked.
void fill_probe(const uint8_t* header, Probe* probe) {
  probe->encrypted = true;
  probe->logical_size = load_u64(header + kSizeOffset);
  std::memcpy(probe->tag.data(), header + kTagOffset, probe->tag.size());
}

// Reads the first 512 bytes; *complete is false for a shorter (or empty) file.
Status read_header(OsFile& file, HeaderBytes* header, bool* complete) {
  // read holds how many of the 512 bytes came back. Only a full 512 counts as a complete header.
  size_t read = 0;
  Status status = file.read_at(0, header->data(), header->size(), &read);
  *complete = false;
  // A file shorter than a header, empty ones included, simply has none.
  if (status.code() == win32::kHandleEof) return Status();
  if (!status.ok()) return status;
  *complete = read == kHeaderSize;
  return Status();
}

// Passes on only the status of write_at. The byte count it reports is not examined.
Status write_all(OsFile& file, uint64_t offset, const uint8_t* data, size_t length) {
  size_t written = 0;
  return file.write_at(offset, data, length, &written);
}

}  // namespace

// Value-initialised, so the bytes between the fields and after the tag are all zero.
HeaderBytes make_header(uint64_t logical_size, bool directory, const KeyTag& tag) {
  HeaderBytes header{};
  store_u32(header.data() + kPresentOffset, 1);
  store_u32(header.data() + kWordOffset, 1);
  std::memcpy(header.data() + kMagicOffset, kHeaderMagic, sizeof kHeaderMagic);
  store_u64(header.data() + kSizeOffset, logical_size);
  header[kDirectoryOffset] = directory ? 1 : 0;
  std::memcpy(header.data() + kTagOffset, tag.data(), tag.size());
  return header;
}

Probe probe_file(OsFile& file) {
  Probe probe;
  HeaderBytes header;
  bool complete = false;
  probe.status = read_header(file, &header, &complete);
  // A failed read passes its status on. A short or empty file leaves the probe as "not encrypted"
  // with status ok.
  if (!probe.status.ok() || !complete) return probe;
  if (load_u32(header.data() + kPresentOffset) != 0 && header[kDirectoryOffset] == 0 &&
      magic_matches(header.data())) {
    fill_probe(header.data(), &probe);
  }
  return probe;
}

Probe probe_path(Root& root, std::string_view path) {
  Probe probe;
  FileInfo info;
  probe.status = root.stat(path, &info);
  // Folders, and stat failures, come back unprobed. A folder gives an ok status and "not
  // encrypted".
  if (!probe.status.ok() || info.is_directory()) return probe;
  std::shared_ptr<OsFile> file;
  probe.status = root.open(path, Disposition::kOpenExisting, &file);
  if (!probe.status.ok()) return probe;
  HeaderBytes header;
  bool complete = false;
  probe.status = read_header(*file, &header, &complete);
  if (probe.status.ok() && complete && load_u32(header.data() + kPresentOffset) != 0 &&
      magic_matches(header.data())) {
    fill_probe(header.data(), &probe);
  }
  return probe;
}

// Adds a '/' only when one is missing. For example, "a/b" and "a/b/" both give "a/b/.cfssec", and
// "" gives "/.cfssec".
std::string marker_path(std::string_view folder) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += kMarkerName;
  return path;
}

// If the marker cannot be opened, the status of the open is returned. A marker that cannot be
// read, or is not a valid folder header, gives ok and "not marked".
Probe probe_marker(Root& root, std::string_view folder) {
  Probe probe;
  std::shared_ptr<OsFile> file;
  probe.status = root.open(marker_path(folder), Disposition::kOpenExisting, &file);
  if (!probe.status.ok()) return probe;
  HeaderBytes header;
  bool complete = false;
  if (read_header(*file, &header, &complete).ok() && complete &&
      load_u32(header.data() + kPresentOffset) != 0 && header[kDirectoryOffset] != 0 &&
      magic_matches(header.data())) {
    fill_probe(header.data(), &probe);
    // A folder has no content length, so whatever size the marker header holds is reported as 0.
    probe.logical_size = 0;
  }
  return probe;
}

// Reads the current header so that every field except the logical size at offset 48 is kept.
Status rewrite_logical_size(OsFile& file, uint64_t size) {
  HeaderBytes header;
  size_t read = 0;
  Status status = file.read_at(0, header.data(), header.size(), &read);
  if (!status.ok()) return status;
  // A header that is no longer whole (the file was cut behind our back) is rebuilt around the
  // bytes that are left rather than padded with whatever the buffer held.
  if (read < header.size()) std::memset(header.data() + read, 0, header.size() - read);
  store_u64(header.data() + kSizeOffset, size);
  return write_all(file, 0, header.data(), header.size());
}

Status convert_file(OsFile& file, bool enable, const KeyTag& tag, uint64_t* old_size) {
  *old_size = 0;
  Probe probe = probe_file(file);
  if (!probe.status.ok()) return probe.status;
  FileInfo info;
  if (Status status = file.stat(&info); !status.ok()) return status;
  const uint64_t physical = info.size;
  *old_size = physical;
  // When enabling, the header records the current physical size as the logical size. When
  // disabling, this header is not used.
  const HeaderBytes header = make_header(enable ? physical : probe.logical_size, false, tag);

  // Enabling an empty file writes just the 512-byte header. Disabling one is refused, because no
  // header can be there.
  if (physical == 0) {
    if (!enable) return Status(win32::kInvalidParameter);
    return write_all(file, 0, header.data(), header.size());
  }

  if (enable) {
    if (probe.encrypted) return Status(win32::kInvalidParameter);
    std::vector<uint8_t> buffer(kEnableChunk);
    HeaderBytes carry = header;
    bool carry_pending = true;
    uint64_t position = 0;
    // The file grows in place. Each pass has already read every byte it is about to overwrite.
    // Trace for 70000 bytes: the first pass reads a full 66048 bytes, writes the header at 0 and
    // bytes 0..65535 at 512, carries 65536..66047 and moves position to 66048. The second pass
    // reads 3952 bytes, writes the carry at 66048 and those bytes at 66560, and ends at 70512.
    while (position < physical) {
      size_t read = 0;
      Status status = file.read_at(position, buffer.data(), buffer.size(), &read);
      // End of file or a zero-byte read stops the loop, for example when the file is shorter than
      // the stat said. Any carry still pending is written below.
      if (status.code() == win32::kHandleEof || (status.ok() && read == 0)) break;
      if (!status.ok()) return status;
      if (status = write_all(file, position, carry.data(), carry.size()); !status.ok()) return status;
      position += kHeaderSize;
      carry_pending = false;
      if (read == kEnableChunk) {
        if (status = write_all(file, position, buffer.data(), kChunk); !status.ok()) return status;
        std::memcpy(carry.data(), buffer.data() + kChunk, kHeaderSize);
        carry_pending = true;
        position += kChunk;
      } else {
        if (status = write_all(file, position, buffer.data(), read); !status.ok()) return status;
        position += read;
      }
    }
    // A carry is still pending when the last read was a full 66048 bytes. For example, a file of
    // exactly 66048 bytes ends with the carry written at 66048, which gives a file of 66560 bytes.
    if (carry_pending) return write_all(file, position, carry.data(), carry.size());
    return Status();
  }

  if (!probe.encrypted) return Status(win32::kInvalidParameter);
  std::vector<uint8_t> buffer(kChunk);
  // Disabling copies each 64 KiB piece from position to 512 bytes earlier. Because it moves
  // forward, it never overwrites a byte it has not read yet. Any read error or a zero-byte read
  // ends the loop.
  uint64_t position = kHeaderSize;
  for (;;) {
    size_t read = 0;
    Status status = file.read_at(position, buffer.data(), buffer.size(), &read);
    if (!status.ok() || read == 0) break;
    size_t written = 0;
    status = file.write_at(position - kHeaderSize, buffer.data(), read, &written);
    if (!status.ok()) return status;
    // The position advances by what was written, so a short write makes the next pass read again
    // from the first byte that was not moved.
    position += written;
  }
  // The logical size of the header decides, whatever followed the content.
  file.set_size(probe.logical_size).ignore();
  return Status();
}

Status mark_directory(Root& root, std::string_view folder, bool enable, const KeyTag& tag) {
  const std::string path = marker_path(folder);
  if (!enable) {
    root.delete_file(path).ignore();  // no marker is as good as a removed one
    return Status();
  }
  std::shared_ptr<OsFile> file;
  // kCreateAlways replaces any existing marker, so enabling a folder twice leaves just the newest
  // tag.
  Status status = root.open(path, Disposition::kCreateAlways, &file);
  if (!status.ok()) return status;
  // Where the file system keeps no attributes the marker is still a marker; listings leave it
  // out by its name.
  file->set_attributes(platform::files::kAttrSystem).ignore();
  // A folder header has logical size 0 and folder flag 1. probe_marker accepts this and probe_file
  // refuses it.
  const HeaderBytes header = make_header(0, true, tag);
  return write_all(*file, 0, header.data(), header.size());
}

}  // namespace tarnwell::files
