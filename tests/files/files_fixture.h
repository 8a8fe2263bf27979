// A datastore on a temporary folder, served in-process by the file handlers through the
// dispatcher, with connections whose login and mount are filled in directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "server/files/file_handlers.h"
#include "server/files/file_table.h"
#include "server/protocol/dispatcher.h"
#include "server/registry/address_entry.h"
#include "server/registry/file_server.h"
#include "tests/support/support.h"

namespace tarnwell::files::test {

using namespace tarnwell::test;
using server::ClientState;
using server::Message;

// Request payloads, built field by field.
class Payload {
 public:
  // Each method appends to bytes_ and returns *this so that fields can be chained in request
  // order.
  Payload& u8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Payload& u32(uint32_t v) {
    // Little-endian, low byte first: u32(0x01020304) appends 04 03 02 01; u64 does the same over
    // eight bytes.
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Payload& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // UTF-16LE with its NUL unit (unless terminated is false).
  Payload& text(std::u16string_view s, bool terminated = true) {
    // Each UTF-16 unit goes low byte then high: u"ab" appends 61 00 62 00, then 00 00 as the
    // terminator.
    for (char16_t c : s) {
      bytes_.push_back(static_cast<uint8_t>(c));
      bytes_.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminated) u8(0).u8(0);
    return *this;
  }
  Payload& raw(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Payload& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // The first n bytes, clamped to the payload's size, for building cut-off requests.
  std::vector<uint8_t> cut(size_t n) const { return {bytes_.begin(), bytes_.begin() + std::min(n, bytes_.size())}; }

 private:
  std::vector<uint8_t> bytes_;
};

// The last byte is widened to uint32_t before the shift by 24, so that a byte of 0x80 or more does
// not shift into the sign bit of the int that a uint8_t promotes to.
inline uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
// The high half is widened to 64 bits before the shift by 32, which would otherwise exceed the
// width of uint32_t.
inline uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t{le32(p + 4)} << 32; }

// One connection: its state and its row in the client table.
struct Connection {
  ClientState state;
  // The same row the server keeps in its client table; tests pass its identity to RemoveClient to
  // end the connection.
  std::shared_ptr<registry::AddressEntry> row;
};

// Access words of the Open request.
inline constexpr uint32_t kReadAccess = 0x80000000;   // GENERIC_READ
inline constexpr uint32_t kWriteAccess = 0x40000000;  // GENERIC_WRITE (not examined)
inline constexpr uint32_t kWriteData = 0x2;           // FILE_WRITE_DATA
inline constexpr uint32_t kDirectoryFlag = 0x10;

// A copy of the dispatcher's reply: the header's type, status and count, plus the payload bytes.
struct Reply {
  int32_t type = 0;
  int32_t status = 0;
  uint32_t count = 0;
  std::vector<uint8_t> payload;
  // An open's reply payload is exactly the 8-byte handle; any other size gives 0, which the table
  // never issues.
  uint64_t handle() const { return payload.size() == 8 ? le64(payload.data()) : 0; }
  std::string text() const { return {payload.begin(), payload.end()}; }
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything after this needs openat2, so the test stops at once on a kernel without it.
    ASSERT_TRUE(platform::files::openat2_supported());
    root_dir_ = tmp_.path() / "share";
    std::filesystem::create_directory(root_dir_);
    datastore_ = add_datastore(root_dir_.string(), /*dedicated=*/false, /*read_only=*/false);
    // With require_mount set, requests need a mount of their datastore in the connection's state;
    // connect() provides one.
    dispatcher_.require_mount(true);
    install_file_handlers(dispatcher_);
  }

  // Ids come from next_id_, starting at 1, and the name is "ds" plus one character '0' + id, so
  // the first datastore is ds1.
  std::shared_ptr<registry::Datastore> add_datastore(const std::string& path, bool dedicated, bool read_only) {
    DatastoreRecord record{};
    record.id = next_id_++;
    const std::u16string name = u"ds" + std::u16string(1, char16_t(u'0' + record.id));
    std::copy(name.begin(), name.end(), record.name);
    // Widening each char to char16_t is right only for ASCII, as the temporary paths are.
    const std::u16string path16(path.begin(), path.end());  // ASCII temporary paths
    std::copy(path16.begin(), path16.end(), record.path);
    record.dedicated = dedicated ? 1 : 0;
    // read_only is stored as the value 1 in options.
    record.options = read_only ? 1 : 0;
    return server_.AddDatastore(record, /*from_store=*/true);
  }

  // A connection as login and mount leave it: a proven user and full (or read-only) access.
  std::unique_ptr<Connection> connect(std::u16string user = u"ann", int32_t level = 0,
                                      const registry::Datastore* datastore = nullptr) {
    // Connection ids count up from 1001, and each connection gets its own row in the server's
    // client table, added with an empty AddressRecord.
    auto c = std::make_unique<Connection>();
    c->state.connection_id = ++next_connection_;
    c->state.user_name = std::move(user);
    c->state.user_proven = true;
    AddressRecord record{};
    c->row = server_.AddClient(record, c->state.connection_id);
    c->state.client_row = c->row;
    // Mounts the given datastore, or the share when none is given.
    mount(*c, datastore ? *datastore : *datastore_, level);
    return c;
  }
  // Records the mount twice: in the connection's own mount map, which the dispatcher consults, and
  // on the server's row through NoteMount, which must return 0.
  void mount(Connection& c, const registry::Datastore& datastore, int32_t level) {
    server::MountState state;
    state.access_level = level;
    c.state.mounts[datastore.identity()] = state;
    EXPECT_EQ(server_.NoteMount(c.row->identity(), datastore.identity()), 0);
  }

  Reply send(Connection& c, int32_t type, const std::vector<uint8_t>& payload,
             const registry::Datastore* datastore = nullptr) {
    // The header names the datastore by its identity, the share's when none is given.
    server::Request request;
    request.header.type = type;
    request.header.datastore_handle = (datastore ? datastore : datastore_.get())->identity();
    request.header.payload_length = static_cast<uint32_t>(payload.size());
    // The span refers to the caller's vector, which must outlive the dispatch call below.
    request.payload = std::span<const uint8_t>(payload.data(), payload.size());
    // Dispatch runs synchronously on the calling thread; a request without a reply fails the test
    // and gives back an empty Reply.
    std::optional<Message> message = dispatcher_.dispatch(request, c.state);
    Reply reply;
    EXPECT_TRUE(message.has_value()) << type;
    if (!message) return reply;
    reply.type = message->header.type;
    reply.status = message->header.status;
    reply.count = message->header.count;
    reply.payload.assign(message->payload.data(), message->payload.data() + message->payload.size());
    // Every reply is expected to carry datastore handle 0 in its header.
    EXPECT_EQ(message->header.datastore_handle, 0u);
    return reply;
  }

  // ---- Typed requests ----
  Reply open(Connection& c, std::u16string_view path, uint32_t disposition, uint32_t flags = 0,
             uint32_t access = kReadAccess | kWriteAccess, const registry::Datastore* ds = nullptr) {
    // Open request (type 16): access word, a zero word, disposition, flags, then the path with its
    // terminator.
    return send(c, 16, Payload().u32(access).u32(0).u32(disposition).u32(flags).text(path).bytes(), ds);
  }
  // Opens with read and write access, expects status 0 and reply type 144, and returns the handle,
  // or 0 when the reply is not 8 bytes.
  uint64_t open_ok(Connection& c, std::u16string_view path, uint32_t disposition = 3, uint32_t flags = 0,
                   const registry::Datastore* ds = nullptr) {
    Reply r = open(c, path, disposition, flags, kReadAccess | kWriteAccess, ds);
    EXPECT_EQ(r.status, 0) << std::string(path.begin(), path.end());
    EXPECT_EQ(r.type, 144);
    return r.handle();
  }
  // Close is type 22, read type 20: handle, then offset and length for a read.
  Reply close(Connection& c, uint64_t h) { return send(c, 22, Payload().u64(h).bytes()); }
  Reply read(Connection& c, uint64_t h, uint64_t offset, uint32_t length) {
    return send(c, 20, Payload().u64(h).u64(offset).u32(length).bytes());
  }
  Reply write(Connection& c, uint64_t h, uint64_t offset, const std::string& data,
              std::optional<uint64_t> base = std::nullopt) {
    const uint64_t b = base.value_or(offset);
    // Write (type 21): handle, offset, base (the offset unless given), the data length twice, then
    // the data itself.
    return send(c, 21, Payload().u64(h).u64(offset).u64(b).u32(uint32_t(data.size()))
                           .u32(uint32_t(data.size())).raw(data).bytes());
  }
  Reply query_info(Connection& c, uint64_t h) { return send(c, 18, Payload().u64(h).bytes()); }
  Reply set_info(Connection& c, uint64_t h, uint32_t what, uint32_t attributes, uint64_t size) {
    // Set-info (type 19): handle, what, attributes, 24 zero bytes, then the size.
    return send(c, 19, Payload().u64(h).u32(what).u32(attributes).zeros(24).u64(size).bytes());
  }
  Reply rename(Connection& c, uint64_t h, std::u16string_view target, bool replace = false) {
    // Rename (type 26): handle, a zero u64, the replace flag as a word, then the target path.
    return send(c, 26, Payload().u64(h).u64(0).u32(replace ? 1 : 0).text(target).bytes());
  }
  // Set encryption (type 32): enable byte, then 0 for a file or 1 for a folder, 16 tag bytes
  // counting up from tag_byte (0xA7 to 0xB6 by default), 6 zero bytes, then the handle or the
  // path.
  Reply set_file_encryption(Connection& c, uint64_t h, bool enable, uint8_t tag_byte = 0xA7) {
    Payload p;
    p.u8(enable ? 1 : 0).u8(0);
    for (int i = 0; i < 16; ++i) p.u8(static_cast<uint8_t>(tag_byte + i));
    return send(c, 32, p.zeros(6).u64(h).bytes());
  }
  Reply set_folder_encryption(Connection& c, std::u16string_view path, bool enable, uint8_t tag_byte = 0xA7) {
    Payload p;
    p.u8(enable ? 1 : 0).u8(1);
    for (int i = 0; i < 16; ++i) p.u8(static_cast<uint8_t>(tag_byte + i));
    return send(c, 32, p.zeros(6).text(path).bytes());
  }
  // Query encryption (type 33): selector byte (0 file, 1 folder), 7 zero bytes, then the handle or
  // the path.
  Reply query_file_encryption(Connection& c, uint64_t h) { return send(c, 33, Payload().u8(0).zeros(7).u64(h).bytes()); }
  Reply query_folder_encryption(Connection& c, std::u16string_view path) {
    return send(c, 33, Payload().u8(1).zeros(7).text(path).bytes());
  }

  // ---- The folder beside the server ----
  std::filesystem::path at(const std::string& relative) const { return root_dir_ / relative; }
  // Parent folders are created first so that nested relative paths work.
  void put(const std::string& relative, const std::string& data) const {
    std::filesystem::create_directories(at(relative).parent_path());
    write_file(at(relative), data);
  }
  std::string get(const std::string& relative) const { return read_file(at(relative)); }
  // The file table of ds, or of the share datastore when ds is null.
  FileTable& table(registry::Datastore* ds = nullptr) { return *FileTable::of(ds ? *ds : *datastore_); }

  TempHome home_;
  TempDir tmp_;
  std::filesystem::path root_dir_;
  registry::FileServer server_;
  // server_ is declared above dispatcher_, so it is already constructed when dispatcher_ takes its
  // address; the lambda resolves a request's datastore handle through the server.
  server::Dispatcher dispatcher_{&server_, [this](uint64_t h) { return server_.find_datastore(h); }};
  std::shared_ptr<registry::Datastore> datastore_;
  int32_t next_id_ = 1;
  // Starts at 1000 and is incremented before use, so the first connection is 1001.
  uint64_t next_connection_ = 1000;
};

// Bytes that differ at every position, so that a shift by any amount shows.
inline std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  // The seed is mixed into the starting state; each step of the loop advances x and keeps bits 16
  // to 23 of it as the byte.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace tarnwell::files::test
