// Fuzz target: a connection's byte stream through the frame assembler and the dispatcher with
// every handler installed, over a real store and real folders in a temporary home.
//
// Input: a mode byte, a receive-size byte, then the byte stream of one connection.
//   mode bit 0: the connection has logged in as "ann" (a fuzzer cannot answer a challenge);
//   mode bit 1: it has mounted the shared datastore, at the level of bits 2-3 (0, 2, 3, 3);
//   mode bit 4: it has mounted the dedicated datastore with full access.
// Receives take at most the receive-size byte's worth (0: whatever the assembler asks for), so
// frames arrive cut at every point. A datastore handle of 1 or 2 in a frame names the shared or
// the dedicated datastore, and a file handle of 1..15 in a request names the connection's n-th
// opened file: random 64-bit identities are out of a fuzzer's reach.
//
// Beyond the sanitizers, two checks: no reply exceeds what a frame can carry, and nothing outside
// the datastore folders changes (a canary folder beside them stays as it was).
//
// Most inputs change no file, and rebuilding the folders or listing the home for each of them
// cost more than the dispatching itself: change watches on the folders say when an input did
// change something, and only then are the folders rebuilt or the home listed and compared.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "server/engine/frame_assembler.h"
#include "server/protocol/dispatcher.h"
#include "server/protocol/handlers.h"
#include "server/registry/address_entry.h"
#include "server/registry/file_server.h"
#include "server/registry/load_configuration.h"
#include "store/rostery.h"

namespace {

using namespace tarnwell;
namespace fs = std::filesystem;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", what);
    std::abort();
  }
}

template <size_t N>
void put_text(RosteryChar16 (&field)[N], const std::string& text) {
  for (size_t i = 0; i < text.size() && i + 1 < N; ++i) field[i] = static_cast<char16_t>(text[i]);
}

int32_t add_datastore(const std::string& name, const fs::path& path, bool dedicated) {
  fs::create_directories(path);
  DatastoreRecord record{};
  record.id = -1;
  record.enabled = 1;
  record.dedicated = dedicated ? 1 : 0;
  put_text(record.name, name);
  put_text(record.path, path.string());
  must(addeditnfstarget(&record) == 0, "addeditnfstarget");
  must(linknfstargetchap(record.id, "staff", 0, 0) == 0, "linknfstargetchap");
  return record.id;
}

// The listing of a folder, names and sizes of regular files, one level down too.
std::set<std::string> snapshot(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (error) break;
    std::string entry = it->path().lexically_relative(folder).string();
    if (it->is_regular_file(error)) entry += ":" + std::to_string(it->file_size(error));
    names.insert(entry);
  }
  return names;
}

void empty_folder(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // Folders the fuzzer made unreadable or read-only must still go.
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(entry.path(), error);
  }
}

struct World {
  World() : home(fuzz::fuzz_home()) {
    shared_root = home / "share";
    dedicated_root = home / "homes";
    const fs::path canary = home / "outside";
    fs::create_directories(canary);
    std::ofstream(canary / "canary.txt") << "must not change\n";

    ServerConfig config{};
    must(LoadServerConfig(&config) == 0, "LoadServerConfig");
    must(addedituser(-1, "ann", "pw", 0, "", 0) == 0, "addedituser ann");
    must(addedituser(-1, "bob", "pw", 0, "", 0) == 0, "addedituser bob");
    must(addeditgroup(-1, "staff", 0) == 0, "addeditgroup");
    must(linkusergroup("ann", "staff") == 0 && linkusergroup("bob", "staff") == 0, "linkusergroup");
    add_datastore("pub", shared_root, false);
    add_datastore("homes", dedicated_root, true);
    (void)registry::load_configuration(server, config);

    dispatcher.require_mount(true);
    server::install_handlers(dispatcher);
    for (auto d = server.FirstDatastore(); d; d = server.NextDatastore(d->identity())) {
      const DatastoreRecord record = d->record();
      (record.dedicated ? dedicated : shared) = d;
    }
    must(shared && dedicated, "datastores loaded");
    outside_before = snapshot_outside();
    // The top of the home for entries coming and going; the canary folder for anything at all.
    outside_watch.watch(home);
    outside_watch.watch(home / "outside");
  }

  // Everything in the home but the datastore folders, the store and the logs.
  std::set<std::string> snapshot_outside() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("rostery.db", 0) != 0) names.insert(name);  // the store's journal comes and goes
    }
    for (const auto& name : snapshot(home / "outside")) names.insert("outside/" + name);
    return names;
  }

  // Each input starts on the same few files: rebuilt when the last input changed any of them.
  void reset_folders() {
    if (folders_built && folders_watch.changes().empty()) return;
    empty_folder(shared_root);
    empty_folder(dedicated_root);
    fs::create_directories(shared_root / "sub");
    std::ofstream(shared_root / "a.txt") << "alpha";
    std::ofstream(shared_root / "sub" / "b.txt") << "bravo";
    fs::create_directories(dedicated_root / "ann" / "Inbox");
    std::ofstream(dedicated_root / "ann" / "c.txt") << "charlie";
    fs::create_directories(dedicated_root / "bob");
    // Every folder, so that a change to any file shows; a change in a folder made since shows as
    // that folder's making. The watch stays (closing one waits for the kernel to retire it);
    // removed folders leave it by themselves, and the rebuild's own changes are dropped.
    for (const fs::path& folder : {shared_root, shared_root / "sub", dedicated_root, dedicated_root / "ann",
                                   dedicated_root / "ann" / "Inbox", dedicated_root / "bob"}) {
      folders_watch.watch(folder);
    }
    (void)folders_watch.changes();
    folders_built = true;
  }

  // Whether anything outside the datastore folders changed: listed and compared only when the
  // watch saw something (the store's journal, beside them, comes and goes).
  bool outside_changed() {
    if (outside_watch.changes("rostery.db").empty()) return false;
    return snapshot_outside() != outside_before;
  }

  fs::path home;
  fs::path shared_root;
  fs::path dedicated_root;
  registry::FileServer server;
  server::Dispatcher dispatcher{&server, [this](uint64_t h) { return server.find_datastore(h); }};
  std::shared_ptr<registry::Datastore> shared;
  std::shared_ptr<registry::Datastore> dedicated;
  std::set<std::string> outside_before;
  fuzz::ChangeWatch outside_watch;
  fuzz::ChangeWatch folders_watch;
  bool folders_built = false;
  uint64_t next_connection = 1;
};

World& world() {
  static World w;
  return w;
}

// Where a request carries a FileHandle, for the remapping of small numbers.
std::vector<size_t> handle_offsets(int32_t type, std::span<const uint8_t> payload) {
  switch (type) {
    case server::request::kQueryInfo:
    case server::request::kSetInfo:
    case server::request::kRead:
    case server::request::kWrite:
    case server::request::kClose:
    case server::request::kDeleteFile:  // the handle exempt from the open-file check
      return {0};
    case server::request::kRename:
      return {0, 8};
    case server::request::kSetEncryption:
      return payload.size() >= 2 && payload[1] == 0 ? std::vector<size_t>{16} : std::vector<size_t>{};
    case server::request::kQueryEncryption:
      return !payload.empty() && payload[0] == 0 ? std::vector<size_t>{8} : std::vector<size_t>{};
    default:
      return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  w.reset_folders();
  fuzz::InputReader in(data, size);
  const uint8_t mode = in.u8();
  const uint8_t receive_cap = in.u8();

  server::ClientState client;
  client.connection_id = w.next_connection++;
  client.address = htonl(INADDR_LOOPBACK);
  AddressRecord record{};
  record.address = client.address;
  record.client_mark = 1;
  // With its name known the row starts no host-name lookup: no handler reads the name, and a
  // lookup thread freeing the row after the input made libFuzzer run every input twice over in
  // search of a leak.
  record.name_state = registry::kNamePresent;
  std::strcpy(record.host_name, "localhost");
  auto row = w.server.AddClient(record, client.connection_id);
  client.client_row = row;
  if (mode & 0x01) {
    client.user_name = u"ann";
    client.user_proven = true;
  }
  // As a mount leaves it: the datastore path, a backslash, the user name.
  auto pre_mount = [&](const registry::Datastore& d, int32_t level) {
    const DatastoreRecord r = d.record();
    server::MountState state;
    state.access_level = level;
    state.mount_root = std::u16string(r.path, std::char_traits<char16_t>::length(r.path)) + u"\\ann";
    client.mounts[d.identity()] = state;
    (void)w.server.NoteMount(row->identity(), d.identity());
  };
  if (mode & 0x02) {
    static constexpr int32_t kLevels[4] = {0, 2, 3, 3};
    pre_mount(*w.shared, kLevels[(mode >> 2) & 3]);
  }
  if (mode & 0x10) pre_mount(*w.dedicated, 0);

  std::vector<uint64_t> opened;
  server::FrameAssembler assembler;
  std::span<const uint8_t> stream = in.rest();
  size_t at = 0;
  bool closed = false;
  while (!closed && at < stream.size()) {
    server::FrameAssembler::Target target = assembler.next_receive_target();
    size_t want = assembler.next_receive_size();
    if (want != target.first.size() + target.second.size()) std::abort();
    if (receive_cap != 0) want = std::min<size_t>(want, receive_cap);
    want = std::min(want, stream.size() - at);
    const size_t first = std::min(want, target.first.size());
    std::memcpy(target.first.data(), stream.data() + at, first);
    if (want > first) std::memcpy(target.second.data(), stream.data() + at + first, want - first);
    at += want;
    switch (assembler.on_received(want)) {
      case server::FrameAssembler::Progress::kNeedMore:
        continue;
      case server::FrameAssembler::Progress::kOversize:
        closed = true;
        continue;
      case server::FrameAssembler::Progress::kComplete:
        break;
    }
    server::FrameAssembler::Frame frame = assembler.take_frame();
    if (frame.payload.size() != frame.header.payload_length) std::abort();
    if (frame.header.datastore_handle == 1) frame.header.datastore_handle = w.shared->identity();
    if (frame.header.datastore_handle == 2) frame.header.datastore_handle = w.dedicated->identity();
    for (size_t offset : handle_offsets(frame.header.type, frame.payload.span())) {
      if (frame.payload.size() < offset + 8) continue;
      const uint64_t value = server::wire::load_u64(frame.payload.data() + offset);
      if (value >= 1 && value <= opened.size() && value < 16) {
        server::wire::store_u64(frame.payload.data() + offset, opened[value - 1]);
      }
    }
    const server::Request request{frame.header, frame.payload.span()};
    std::optional<server::Message> reply = w.dispatcher.dispatch(request, client);
    if (!reply) continue;
    if (reply->payload.size() > server::kMaxReplyPayload) {
      std::fprintf(stderr, "reply of type %d carries %zu bytes, more than a frame holds\n",
                   reply->header.type, reply->payload.size());
      std::abort();
    }
    if (request.header.type == server::request::kOpen && reply->header.status == 0 &&
        reply->payload.size() == 8) {
      opened.push_back(server::wire::load_u64(reply->payload.data()));
    }
  }

  // The connection ends: its row goes and every file it opened is closed.
  (void)w.server.RemoveClient(row->identity());
  if (w.outside_changed()) {
    std::fprintf(stderr, "something outside the datastore folders changed\n");
    std::abort();
  }
  return 0;
}
