// The request handlers of the file service that work on paths rather than open files:
// ListDirectory (a folder, or the files another user linked to this one), CreateDirectory,
// RemoveDirectory and DeleteFile; and the entry of this family (with the volume and inbox
// handlers) into the dispatch table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "server/protocol/dispatcher.h"
#include "server/protocol/frame.h"

namespace tarnwell::files {

using server::HandlerContext;
using server::Message;

// Wire layouts (little-endian) of the requests and replies.
namespace layout {
inline constexpr size_t kListFolder = 4;         // u32 maximum entries, then the folder path
inline constexpr size_t kListFolderBytes = 520;  // 260 units, NUL-terminated inside
inline constexpr size_t kListPattern = 524;      // the pattern, NUL-terminated
inline constexpr size_t kDeletePath = 12;        // exempt FileHandle, check-only word, path
inline constexpr size_t kDirectoryEntry = 560;   // one entry of a listing
inline constexpr size_t kEntryNameUnits = 260;   // the entry's name field, NUL included
}  // namespace layout

// The most entries one listing carries: what fits one reply frame.
inline constexpr size_t kMaxListEntries = server::kMaxReplyPayload / layout::kDirectoryEntry;

std::optional<Message> ListDirectory(HandlerContext& context);
std::optional<Message> CreateDirectory(HandlerContext& context);
std::optional<Message> RemoveDirectory(HandlerContext& context);
std::optional<Message> DeleteFile(HandlerContext& context);

// Puts the handlers above, VolumeInfo, CopyToInbox and LinkToInbox into the dispatch table.
void install_directory_handlers(server::Dispatcher& dispatcher);

}  // namespace tarnwell::files
