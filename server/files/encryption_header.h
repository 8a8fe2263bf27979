// The bookkeeping of client-side encrypted files: the 512-byte header in front of an encrypted
// file, the ".cfssec" marker of an encrypted folder, the probes that recognise them, and the
// conversion of a whole file into and out of encrypted form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files/files.h"

namespace tarnwell::files {

using platform::files::OsFile;
using platform::files::Root;
using platform::files::Status;

inline constexpr size_t kHeaderSize = 512;
// The magic text at offset 12, NUL included.
inline constexpr char kHeaderMagic[] = "Corvasse Encryption File System";
// The marker file of an encrypted folder, directly inside it.
inline constexpr char kMarkerName[] = ".cfssec";

using KeyTag = std::array<uint8_t, 16>;
using HeaderBytes = std::array<uint8_t, kHeaderSize>;

// The header image: present 1, word 1, the magic, the logical size, the folder flag, the tag.
HeaderBytes make_header(uint64_t logical_size, bool directory, const KeyTag& tag);

// What a probe found. status is 0 whenever the read worked (also when not encrypted).
struct Probe {
  Status status;
  bool encrypted = false;
  uint64_t logical_size = 0;
  KeyTag tag{};
};

// The header of an open file: encrypted when 512 bytes were read, the present word is not 0,
// the folder flag is 0 and the magic matches. An empty file is "not encrypted", status 0, so
// that enabling it writes just the header.
Probe probe_file(OsFile& file);

// The header of a file named by its layer path (listings): as above, but the folder flag is not
// examined. Only regular files are probed; the last component is never followed.
Probe probe_path(Root& root, std::string_view path);

// The marker of a folder: 2 and not marked when there is none; marked when the present word,
// the folder flag and the magic are set.
Probe probe_marker(Root& root, std::string_view folder);

// Puts the logical size into the header of an open (encrypted) file.
Status rewrite_logical_size(OsFile& file, uint64_t size);

// Enables (shifts the content 512 bytes towards the end and puts a header in front) or disables
// (shifts it back and cuts the file to the logical size of its header). Enabling a file that
// has a header, and disabling one that has none or is empty, give 87. *old_size is the physical
// size before the conversion (the logical size once enabled).
Status convert_file(OsFile& file, bool enable, const KeyTag& tag, uint64_t* old_size);

// Writes (replacing any) or deletes the marker of a folder; deleting never fails.
Status mark_directory(Root& root, std::string_view folder, bool enable, const KeyTag& tag);

// The layer path of a folder's marker.
std::string marker_path(std::string_view folder);

}  // namespace tarnwell::files
