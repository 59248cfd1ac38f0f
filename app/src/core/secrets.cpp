#include "core/secrets.hpp"

#include <mutex>
#include <utility>

#include "base/text.hpp"
#include "core/data_dir.hpp"
#include "core/settings/config_file.hpp"
#include "platform/data_protection.hpp"

namespace halvik::core {
namespace {

using base::Json;

constexpr std::string_view kDecryptFailed =
    "could not decrypt the secrets (another Windows user or PC?)";

// Serialises every read-modify-write of a secrets file in this process.
std::mutex& secrets_change_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path path,
                         std::shared_ptr<const platform::DataProtection> protection)
    : path_(std::move(path)), protection_(std::move(protection)) {}

SecretStore secret_store(const std::filesystem::path& path) {
  return SecretStore(path, platform::user_data_protection());
}

SecretStore secret_store(const std::filesystem::path& path,
                         std::shared_ptr<const platform::DataProtection> protection) {
  return SecretStore(path, std::move(protection));
}

Result<Json> read_secrets(const std::filesystem::path& path,
                          const platform::DataProtection& protection) {
  ConfigFileRead read = read_config_file(path);
  if (read.status == ConfigFileRead::Status::kMissing) return Json::object();
  if (read.status == ConfigFileRead::Status::kFailed) {
    return Error("could not read the secrets: " + read.error);
  }
  auto plain = protection.unprotect(read.bytes);
  if (!plain) return Error(std::string(kDecryptFailed));
  base::JsonReadOptions options;
  options.skip_bom = false;
  auto map = base::parse_json(*plain, options);
  if (!map || !map->is_object()) return Error("the secrets file is damaged");
  return std::move(*map);
}

Result<void> write_secrets(const std::filesystem::path& path, const Json& map,
                           const platform::DataProtection& protection) {
  std::string inner = base::write_json(map);
  auto blob = protection.protect(inner);
  if (!blob) return Error("could not encrypt the secrets");
  auto written = write_atomic(path, *blob, platform::FilePermission::owner_only);
  if (!written) return Error("could not write the secrets: " + written.error());
  return Ok();
}

Result<std::optional<std::string>> get_secret(const SecretStore& store, std::string_view name) {
  HALVIK_TRY_ASSIGN(auto map, read_secrets(store.path(), store.protection()));
  auto it = map.find(name);
  if (it == map.end() || !it->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(it->get<std::string>());
}

Result<void> set_secret(const SecretStore& store, std::string_view name, std::string_view value) {
  // The file holds JSON text, which cannot carry other bytes unchanged.
  if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) {
    return Error("the secret is not valid UTF-8 text");
  }
  std::lock_guard lock(secrets_change_lock());
  HALVIK_TRY_ASSIGN(auto map, read_secrets(store.path(), store.protection()));
  (map)[std::string(name)] = std::string(value);
  return write_secrets(store.path(), map, store.protection());
}

Result<void> delete_secret(const SecretStore& store, std::string_view name) {
  std::lock_guard lock(secrets_change_lock());
  HALVIK_TRY_ASSIGN(auto map, read_secrets(store.path(), store.protection()));
  auto it = map.find(name);
  if (it == map.end()) return Ok();
  map.erase(it);
  return write_secrets(store.path(), map, store.protection());
}

Result<std::vector<std::string>> secret_names(const SecretStore& store) {
  HALVIK_TRY_ASSIGN(auto map, read_secrets(store.path(), store.protection()));
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& [name, value] : map.items()) names.push_back(name);
  return names;
}

std::vector<std::string> secret_values(const SecretStore& store) {
  std::vector<std::string> values;
  auto map = read_secrets(store.path(), store.protection());
  if (!map) return values;
  for (const auto& [name, value] : map->items()) {
    if (value.is_string()) values.push_back(value.get<std::string>());
  }
  return values;
}

std::string mask_secret(std::string_view text) {
  std::u32string chars = base::to_u32(text);
  size_t keep = chars.size() < 4 ? chars.size() : 4;
  return "••••" + base::from_u32(std::u32string_view(chars).substr(chars.size() - keep));
}

}  // namespace halvik::core
