#pragma once

// Per-user protection of small blobs such as the secret store: what one user
// protects can only be unprotected by the same user (on Windows through the
// system's data protection, on Linux by authenticated encryption under a key
// that only the user can read). Tests use a fake of this interface.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvik::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // The protected form of `plain`. The error text is for the log only; the
  // secret store reports its own message.
  virtual Result<std::string> protect(std::string_view plain) const = 0;

  // The plain bytes of a blob made by `protect` for this user. Fails for a
  // blob of another user or machine, or one that was changed or cut short.
  virtual Result<std::string> unprotect(std::string_view blob) const = 0;
};

// The current user's protection, resolved at each use: on Linux libsodium's
// secretbox under the key file "<user config folder>/HalvikBot/secret.key"
// (a protection that always fails when that folder cannot be found).
std::shared_ptr<const DataProtection> user_data_protection();

}  // namespace halvik::platform
