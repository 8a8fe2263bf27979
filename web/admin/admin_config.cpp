// The process's configuration and the digest credentials.
#include "web/admin/admin_config.h"

#include <openssl/evp.h>

#include <cstring>

namespace tarnwell::admin {

ServerConfig& process_config() {
  // A function-local static: zero-initialized on the first call and the same object on every call
  // after that.
  static ServerConfig config{};
  return config;
}

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high nibble first: byte 0x3a gives '3' then 'a', so MD5's 16 bytes give
  // 32 digits.
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// strnlen stops at size, so a field filled to its end without a zero yields all size bytes.
std::string config_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::optional<DigestCredentials> admin_credentials(const ServerConfig& config) {
  std::string user = config_text(config.admin_name, sizeof config.admin_name);
  if (user.empty()) return std::nullopt;
  std::string password = config_text(config.admin_password, sizeof config.admin_password);
  DigestCredentials credentials{user, std::string(kRealm), ""};
  // For the name admin and the password pw, this hashes the text admin:localhost:pw.
  credentials.ha1 = md5_hex(user + ":" + std::string(kRealm) + ":" + password);
  return credentials;
}

}  // namespace tarnwell::admin
