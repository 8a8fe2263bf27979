// A real tarnwelld with a shared datastore, a read-only one and two dedicated ones (one of them
// read-only), users with and without quota, and connections that log in and mount.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/dir_calls.h"
#include "client/file_calls.h"
#include "client/utf16.h"
#include "tests/support/daemon.h"

namespace tarnwell::test {

namespace fs = std::filesystem;

// Quotas of the users (bytes); bob has none.
inline constexpr long long kAliceQuota = 10'000'000;
inline constexpr long long kCarolQuota = 40'960;
inline constexpr long long kDaveQuota = 8LL << 30;

// A logged-in connection with one datastore mounted.
struct Session {
  std::unique_ptr<client::Client> c;
  uint64_t ds = 0;
  client::Client& operator*() { return *c; }
};

// Request payloads, built field by field.
class Payload {
 public:
  Payload& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Payload& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  // UTF-16LE, with its NUL unit unless terminated is false.
  Payload& text(std::u16string_view s, bool terminated = true) {
    for (char16_t c : s) {
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminated) bytes.insert(bytes.end(), 2, 0);
    return *this;
  }
  // Pads (or fills) up to an offset.
  Payload& to(size_t offset) {
    bytes.resize(std::max(bytes.size(), offset), 0);
    return *this;
  }
  std::vector<uint8_t> bytes;
};

// A file laid out as an encrypted one: the 512-byte header (folder flag as given) and content.
inline std::string encrypted_image(const std::string& content, uint64_t logical_size, uint8_t directory = 0) {
  std::string header(512, '\0');
  header[0] = 1;
  header[8] = 1;
  std::memcpy(header.data() + 12, "Corvasse Encryption File System", 32);
  for (int i = 0; i < 8; ++i) header[48 + i] = static_cast<char>(logical_size >> (8 * i));
  header[56] = static_cast<char>(directory);
  return header + content;
}

inline std::string utf8(std::u16string_view text) { return client::utf16_to_utf8(text); }

// Names of a listing, in the order given.
inline std::vector<std::string> names(const std::vector<client::DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(utf8(entry.name));
  return out;
}

inline std::map<std::string, client::DirEntry> by_name(const std::vector<client::DirEntry>& entries) {
  std::map<std::string, client::DirEntry> out;
  for (const auto& entry : entries) out[utf8(entry.name)] = entry;
  return out;
}

// Every path below a folder, relative to it, sorted.
inline std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = home_.path() / "share";
    homes_ = home_.path() / "homes";
    daemon_ = std::make_unique<Daemon>(home_);
    daemon_->add_group("staff");
    const std::pair<const char*, long long> users[] = {
        {"alice", kAliceQuota}, {"bob", 0}, {"carol", kCarolQuota}, {"dave", kDaveQuota}};
    for (const auto& [name, quota] : users) {
      daemon_->add_user(name, "pw", quota);
      daemon_->add_member(name, "staff");
    }
    const DatastoreSpec specs[] = {
        {.name = "share", .path = share_.string(), .check_flags = 1},
        {.name = "ro", .path = (home_.path() / "ro").string(), .check_flags = 1, .read_only = true},
        {.name = "homes", .path = homes_.string(), .dedicated = true, .check_flags = 1},
        {.name = "rohomes", .path = (home_.path() / "rohomes").string(), .dedicated = true, .check_flags = 1,
         .read_only = true},
    };
    for (const auto& spec : specs) daemon_->link_group(daemon_->add_datastore(spec), "staff", 0);
    daemon_->start();
  }
  void TearDown() override {
    if (daemon_ && daemon_->process()) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
  }

  Session connect(const std::u16string& user, const std::u16string& datastore) {
    Session s;
    s.c = std::make_unique<client::Client>(std::chrono::seconds(20));
    EXPECT_TRUE(s.c->connect("127.0.0.1", static_cast<uint16_t>(daemon_->port()))) << s.c->error();
    EXPECT_TRUE(s.c->login(user, u"pw").ok());
    auto mounted = s.c->mount(datastore);
    EXPECT_TRUE(mounted.ok()) << mounted.status;
    s.ds = mounted.value;
    return s;
  }

  // The status of one raw request.
  int32_t raw_status(Session& s, int32_t type, const std::vector<uint8_t>& payload) {
    auto reply = s.c->call(type, s.ds, payload);
    EXPECT_TRUE(reply.has_value()) << s.c->error();
    return reply ? reply->header.status : INT32_MIN;
  }

  // The names of a listing of a folder with "*".
  std::vector<std::string> listed(Session& s, std::u16string_view folder, uint32_t max = 1000) {
    auto result = client::list_directory(*s, s.ds, folder, u"*", max);
    EXPECT_TRUE(result.ok()) << result.status << result.error;
    return names(result.value);
  }

  TempHome home_;
  fs::path share_;
  fs::path homes_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace tarnwell::test
