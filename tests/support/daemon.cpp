// A real tarnwelld in a temporary home.
#include "tests/support/daemon.h"

#include <arpa/inet.h>
#include <signal.h>

#include <filesystem>
#include <stdexcept>

namespace tarnwell::test {
namespace {

void check(int result, const char* what) {
  if (result != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(result));
}

template <size_t N>
void put_text(RosteryChar16 (&field)[N], const std::string& text) {
  if (text.size() >= N) throw std::runtime_error("text too long for the record: " + text);
  // Test names and paths are ASCII.
  for (size_t i = 0; i < text.size(); ++i) field[i] = static_cast<char16_t>(text[i]);
}

}  // namespace

Daemon::Daemon(const TempHome& home) : home_(home), port_(free_port()) {
  ServerConfig config{};
  check(LoadServerConfig(&config), "LoadServerConfig");
  config.address = htonl(INADDR_LOOPBACK);
  config.port = static_cast<uint16_t>(port_);
  check(SaveServerConfig(&config), "SaveServerConfig");
}

Daemon::~Daemon() {
  if (process_ && process_->running()) stop();
}

int32_t Daemon::add_datastore(const DatastoreSpec& spec) {
  std::filesystem::create_directories(spec.path);
  DatastoreRecord record{};
  record.id = -1;
  record.enabled = 1;
  record.dedicated = spec.dedicated ? 1 : 0;
  record.check_flags = spec.check_flags;
  record.options = spec.read_only ? 1 : 0;
  put_text(record.name, spec.name);
  put_text(record.path, spec.path);
  check(addeditnfstarget(&record), "addeditnfstarget");
  return record.id;
}

int32_t Daemon::add_user(const std::string& name, const std::string& password, long long quota) {
  check(addedituser(-1, name.c_str(), password.c_str(), 0, "", 0), "addedituser");
  unsigned bytes = 0;
  getusers("", nullptr, 0, &bytes);
  std::vector<int32_t> ids(bytes / 4);
  check(getusers("", ids.data(), bytes, &bytes), "getusers");
  for (int32_t id : ids) {
    char stored[256] = {};
    unsigned length = 0;
    if (getusername(id, stored, sizeof stored, &length) == 0 && name == stored) {
      if (quota != 0) check(setuserquote(id, quota), "setuserquote");
      return id;
    }
  }
  throw std::runtime_error("user not found after adding: " + name);
}

int32_t Daemon::add_group(const std::string& name) {
  check(addeditgroup(-1, name.c_str(), 0), "addeditgroup");
  return 0;
}

void Daemon::add_member(const std::string& user, const std::string& group) {
  check(linkusergroup(user.c_str(), group.c_str()), "linkusergroup");
}

void Daemon::link_group(int32_t datastore_id, const std::string& group, int level) {
  check(linknfstargetchap(datastore_id, group.c_str(), 0, level), "linknfstargetchap");
}

void Daemon::add_datastore_filter(int32_t datastore_id, const std::string& address, int level) {
  AddressRecord record{};
  record.id = -1;
  inet_pton(AF_INET, address.c_str(), &record.address);
  record.level = static_cast<uint8_t>(level);
  record.name_state = 1;  // no lookup needed
  check(addeditfilter(datastore_id + ROSTERY_DATASTORE_FILTER_OWNER, &record), "addeditfilter");
}

void Daemon::start() {
  process_ = std::make_unique<Process>(bin_dir() / "tarnwelld", std::vector<std::string>{},
                                       home_.env());
  if (!wait_for_port(port_)) {
    throw std::runtime_error("tarnwelld did not listen: " + process_->err());
  }
  // The control socket is the last step of start-up.
  const auto socket = home_.control_socket();
  wait_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(5));
}

std::optional<int> Daemon::stop() {
  process_->signal(SIGTERM);
  return process_->wait();
}

std::string Daemon::log_text() const {
  std::string text;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(home_.path() / "html" / "logs", ec)) {
    text += read_file(file.path());
  }
  return text;
}

}  // namespace tarnwell::test
