#pragma once

// The Linux protection of the secret store: XSalsa20-Poly1305 authenticated
// encryption (libsodium's secretbox) under a random 32-byte key that lives in
// a file only the user can read (mode 0600), in the user's configuration
// folder: <config>/HalvikBot/secret.key. The key is made on the first
// protect; there is no built-in key, and the key never lives in the data
// folder, so a copied data folder is useless without it.
//
// A blob is the 24-byte random nonce followed by the sealed bytes.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/data_protection.hpp"

namespace halvik::platform {

class SodiumDataProtection final : public DataProtection {
 public:
  // `key_file` is read on every use; protect creates it when it is missing.
  explicit SodiumDataProtection(std::filesystem::path key_file);

  Result<std::string> protect(std::string_view plain) const override;
  Result<std::string> unprotect(std::string_view blob) const override;

  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

// "<user config folder>/HalvikBot/secret.key".
Result<std::filesystem::path> user_secret_key_path();

}  // namespace halvik::platform
