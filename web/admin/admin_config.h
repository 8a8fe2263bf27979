// The process's server configuration and the administrator's digest credentials drawn from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/rostery.h"

namespace tarnwell::admin {

// The configuration tarnweb loaded at start-up and the settings page changes. Only the engine
// thread uses it (pages, SSI functions and the digest check all run there).
ServerConfig& process_config();

// The realm of the digest login.
inline constexpr std::string_view kRealm = "localhost";

struct DigestCredentials {
  std::string user;
  std::string realm;
  std::string ha1;  // 32 lower-case hex digits of MD5(user ":" realm ":" password)
};

// The administrator's credentials; nullopt while no administrator name is set, so that nobody
// can log in without one.
[[nodiscard]] std::optional<DigestCredentials> admin_credentials(const ServerConfig& config);

// MD5 of text as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view text);

// A text field of the configuration (zero-terminated within its bytes).
std::string config_text(const char* field, size_t size);

}  // namespace tarnwell::admin
