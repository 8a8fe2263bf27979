// The request handlers of the file service that work on open files (Open, Close, Read, Write,
// QueryInfo, SetInfo, Rename) and on the encrypted-file marking (SetEncryption,
// QueryEncryption), and their entry into the dispatch table.
#pragma once

#include <optional>

#include "server/protocol/dispatcher.h"

namespace tarnwell::files {

using server::HandlerContext;
using server::Message;

// Wire layouts (little-endian) of the requests.
namespace layout {
inline constexpr size_t kOpenPath = 16;           // access, client word, disposition, flags, path
inline constexpr size_t kHandle = 8;              // Close, QueryInfo: the FileHandle
inline constexpr size_t kRead = 20;               // handle, offset, length
inline constexpr size_t kWriteData = 32;          // handle, offset, base, length, update length
inline constexpr size_t kSetInfo = 48;            // handle, what, attributes, reserved, size
inline constexpr size_t kRenamePath = 20;         // handle, folder handle, replace, path
inline constexpr size_t kSetEncryptionTarget = 24;  // enable, target, tag, reserved
inline constexpr size_t kQueryEncryptionTarget = 8;  // target, reserved
inline constexpr size_t kQueryInfoReply = 40;
inline constexpr size_t kQueryEncryptionReply = 20;
}  // namespace layout

std::optional<Message> Open(HandlerContext& context);
std::optional<Message> Close(HandlerContext& context);
std::optional<Message> Read(HandlerContext& context);
std::optional<Message> Write(HandlerContext& context);
std::optional<Message> QueryInfo(HandlerContext& context);
std::optional<Message> SetInfo(HandlerContext& context);
std::optional<Message> Rename(HandlerContext& context);
std::optional<Message> SetEncryption(HandlerContext& context);
std::optional<Message> QueryEncryption(HandlerContext& context);

// Puts the handlers above into the dispatch table.
void install_file_handlers(server::Dispatcher& dispatcher);

}  // namespace tarnwell::files
