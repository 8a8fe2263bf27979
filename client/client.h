// The client library of the file protocol: one TCP connection to tarnwelld, request frames out,
// reply frames in, with a time-out, and typed calls for the requests the server handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/protocol/frame.h"

namespace tarnwell::client {

using server::FrameHeader;

struct Reply {
  FrameHeader header;
  std::vector<uint8_t> payload;
};

// The outcome of a typed call: transport failures in error (the connection is then closed),
// otherwise the server's status and the value when the status is 0.
template <typename T>
struct Result {
  std::string error;  // empty: the exchange worked
  int32_t status = 0;
  T value{};
  bool ok() const { return error.empty() && status == 0; }
};

class Client {
 public:
  // Largest reply payload accepted: the server's frame buffer bounds every reply.
  static constexpr uint32_t kMaxReplyPayload = server::kMaxReplyPayload;

  explicit Client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) : timeout_(timeout) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to host (a name or an IPv4 address) and port. False with error() on failure.
  [[nodiscard]] bool connect(const std::string& host, uint16_t port);
  bool connected() const { return fd_ >= 0; }
  void close();
  const std::string& error() const { return error_; }
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Sends one request frame (the payload length is taken from payload).
  [[nodiscard]] bool send_request(int32_t type, uint64_t handle, std::span<const uint8_t> payload);
  // Reads one reply frame; nullopt on time-out, close or a malformed frame (error() says which).
  [[nodiscard]] std::optional<Reply> read_reply();
  // Both, checking that the reply has the request's reply type.
  [[nodiscard]] std::optional<Reply> call(int32_t type, uint64_t handle,
                                          std::span<const uint8_t> payload = {});

  // Type 3: the names of the server's datastores.
  Result<std::vector<std::u16string>> list_datastores();
  // Type 49: the names of the users.
  Result<std::vector<std::u16string>> list_users();
  // Type 4: mounts a datastore by name; the value is its DatastoreHandle.
  Result<uint64_t> mount(std::u16string_view name);
  // Type 1, both steps: the challenge for user, then the MD5 response with password.
  Result<bool> login(std::u16string_view user, std::u16string_view password);

 private:
  bool send_all(const uint8_t* data, size_t size);
  bool recv_all(uint8_t* data, size_t size);
  template <typename T>
  Result<T> transport_failure();

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string error_;
};

// "access denied (5)": the name of a status value of the protocol (Win32 codes and the
// protocol's own negative values) followed by the number.
std::string describe_status(int32_t status);

}  // namespace tarnwell::client
