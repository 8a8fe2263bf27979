// MD5 hex digests and the table of nonces the digest login has issued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::http {

// MD5 of the parts joined by ":", as 32 lower-case hexadecimal characters.
[[nodiscard]] std::string md5_hex_joined(std::initializer_list<std::string_view> parts);

// Equal length and bytes, in time that does not depend on where they differ.
[[nodiscard]] bool equal_constant_time(std::string_view a, std::string_view b);

// Nonces handed out in 401 challenges. A client may use a nonce while it is fresh, each time
// with a larger nc, so a captured Authorization header cannot be sent again. The table is
// bounded: a flood of challenges pushes out the oldest nonces, whose clients then get stale=true
// and retry with a new one.
class NonceTable {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr time_t kLifetimeSeconds = 600;

  enum class Use { kOk, kUnknown, kExpired, kReplayed };

  // A new random nonce of 32 hexadecimal characters, remembered from now.
  std::string issue(time_t now);
  // Accepts nc for nonce when the nonce is known and fresh and nc is above every nc seen for it.
  [[nodiscard]] Use use(std::string_view nonce, uint32_t nc, time_t now);

 private:
  struct Slot {
    char nonce[32];
    time_t issued = 0;
    uint32_t last_nc = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
  size_t next_ = 0;  // the slot the next nonce overwrites
};

}  // namespace tarnwell::http
