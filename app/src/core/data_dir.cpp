#include "core/data_dir.hpp"

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/remove_tree.hpp"

namespace halvik::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

}  // namespace

std::optional<fs::path> default_location_path() {
  Result<fs::path> config = platform::user_config_dir();
  if (!config) return std::nullopt;
  return *config / "HalvikBot" / "location.json";
}

bool is_absolute_data_path(const fs::path& path) {
  const std::string& text = path.native();
  return !text.empty() && text.front() == '/';
}

std::optional<fs::path> read_location(std::optional<std::string_view> override_dir,
                                      const fs::path& location_path) {
  if (override_dir && !override_dir->empty()) return fs::path(std::string(*override_dir));
  std::optional<std::string> text = read_whole_file(location_path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  std::string_view body = *text;
  while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  Result<base::Json> json = base::parse_json(body);
  if (!json || !json->is_object()) return std::nullopt;
  auto it = json->find("dataDir");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  fs::path folder(it->get<std::string>());
  if (!is_absolute_data_path(folder)) return std::nullopt;
  return folder;
}

std::optional<fs::path> data_dir(const fs::path& location_path) {
  std::optional<std::string> env = platform::env_utf8("HALVIK_DATA_DIR");
  return read_location(env ? std::optional<std::string_view>(*env) : std::nullopt, location_path);
}

fs::path settings_path(const fs::path& data) { return data / "config" / "settings.json"; }
fs::path secrets_path(const fs::path& data) { return data / "config" / "secrets.dat"; }
fs::path logs_dir(const fs::path& data) { return data / "logs"; }

Result<fs::path> create_data_layout(const fs::path& folder) {
  if (!is_absolute_data_path(folder)) {
    return Error(
        fmt::format("the data folder must be an absolute path: {}", platform::path_text(folder)));
  }
  std::error_code ec;
  fs::file_status st = fs::status(folder, ec);
  if (!ec && fs::is_regular_file(st)) {
    return Error(fmt::format("the data folder is a file: {}", platform::path_text(folder)));
  }
  // The folder holds secrets, transcripts and activity: every folder made
  // here is the user's alone, and a folder that another user owns or may
  // write to is refused (they could replace what is in it).
  if (Result<void> made = platform::create_folders(folder, platform::FilePermission::owner_only);
      !made) {
    return Error(
        fmt::format("{} {}: {}", "could not create", platform::path_text(folder), made.error()));
  }
  if (Result<void> ours = platform::check_private_folder(folder); !ours) {
    return Error(fmt::format("the data folder cannot be used: {}", ours.error()));
  }
  for (std::string_view sub : kDataLayout) {
    fs::path dir = folder / fs::path(std::string(sub));
    if (Result<void> made = platform::create_folders(dir, platform::FilePermission::owner_only);
        !made) {
      return Error(
          fmt::format("{} {}: {}", "could not create", platform::path_text(dir), made.error()));
    }
  }
  if (Result<void> ours = platform::check_private_folder(folder / "config"); !ours) {
    return Error(fmt::format("the data folder cannot be used: {}", ours.error()));
  }
  return folder;
}

std::string location_file_text(const fs::path& folder) {
  base::Json json = base::Json::object();
  json["dataDir"] = base::to_valid_utf8(folder.native());
  return base::write_json(json);
}

Result<fs::path> choose_data_dir(const fs::path& folder, const fs::path& location_path) {
  Result<fs::path> made = create_data_layout(folder);
  if (!made) return made;
  Result<void> written = write_atomic(location_path, location_file_text(folder));
  if (!written) {
    return Error(fmt::format("{} {}: {}", "could not write", platform::path_text(location_path),
                             written.error()));
  }
  return folder;
}

Result<uint64_t> free_space(const fs::path& path) {
  fs::path probe = path;
  while (true) {
    std::error_code ec;
    fs::file_status st = fs::status(probe, ec);
    if (fs::status_known(st) && st.type() != fs::file_type::not_found) break;
    fs::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) {
      return Error(fmt::format("no existing parent for {}", platform::path_text(path)));
    }
    probe = std::move(parent);
  }
  Result<uint64_t> bytes = platform::free_bytes_for_user(probe);
  if (!bytes) {
    return Error(fmt::format("{} {}: {}", "could not read the free space of",
                             platform::path_text(probe), bytes.error()));
  }
  return *bytes;
}

fs::path write_atomic_temp_path(const fs::path& target, long pid) {
  fs::path tmp = target;
  tmp.replace_extension(fmt::format("tmp{}", pid));
  return tmp;
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes,
                          platform::FilePermission permission) {
  HALVIK_TRY(platform::create_folders(target.parent_path(), platform::FilePermission::owner_only));
  // The temporary file is flushed to the disk before it takes the target's
  // place, and the folder after the rename, so that a crash leaves either
  // the old or the whole new content, never an empty or partial file.
  const fs::path prefix = write_atomic_temp_path(target, platform::current_pid()).filename();
  return platform::replace_file_atomically(target, bytes, prefix.native(), permission);
}

fs::path webview_data_dir(const fs::path& location_path) {
  return webview_data_dir(location_path, platform::temp_dir());
}

fs::path webview_data_dir(const fs::path& location_path, const fs::path& temp_dir) {
  if (std::optional<fs::path> data = data_dir(location_path)) return *data / "cache" / "webview";
  return temp_dir / fmt::format("{}{}", kWebviewDirPrefix, platform::current_pid());
}

Result<platform::FileLock> claim_webview_dir(const fs::path& dir) {
  auto lock_in = [](const fs::path& folder) -> Result<platform::FileLock> {
    // Another user's folder, or one others may enter, would hand them the
    // web view's cookies and storage, or let them change it under us.
    if (Result<void> ours = platform::prepare_private_folder(folder); !ours) {
      return Error(fmt::format("the web-view folder cannot be used: {}", ours.error()));
    }
    Result<std::optional<platform::FileLock>> lock =
        platform::FileLock::try_lock(folder / std::string(kWebviewLockName), true);
    if (!lock) {
      return Error(fmt::format("could not lock {}: {}", platform::path_text(folder), lock.error()));
    }
    if (!lock->has_value()) {
      return Error(fmt::format("the folder is in use: {}", platform::path_text(folder)));
    }
    return std::move(**lock);
  };

  std::error_code ec;
  // The link itself, never what it points to.
  fs::file_status st = fs::symlink_status(dir, ec);
  if (!ec && fs::exists(st)) {
    if (!fs::is_directory(st)) {
      return Error(fmt::format("not a folder: {}", platform::path_text(dir)));
    }
    return lock_in(dir);
  }
  // Prepare the folder with its lock held under a name that no remover
  // looks at, then move it into place: a remover of another copy never sees
  // the folder without its lock.
  fs::create_directories(dir.parent_path(), ec);
  std::random_device rd;
  fs::path staging = dir.parent_path() / fmt::format(".{}-claim-{}-{:08x}", dir.filename().native(),
                                                     platform::current_pid(), rd());
  if (Result<void> made = platform::create_folder(staging, platform::FilePermission::owner_only);
      !made) {
    return Error(
        fmt::format("could not create {}: {}", platform::path_text(staging), made.error()));
  }
  Result<platform::FileLock> lock = lock_in(staging);
  if (!lock) {
    (void)platform::remove_tree_no_follow(staging);
    return lock;
  }
  fs::rename(staging, dir, ec);
  if (ec) {
    (void)platform::remove_tree_no_follow(staging);
    if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) {
      // Made meanwhile by someone else: lock it where it is.
      lock->release();
      std::error_code status_ec;
      if (fs::is_directory(fs::symlink_status(dir, status_ec))) return lock_in(dir);
      return Error(fmt::format("not a folder: {}", platform::path_text(dir)));
    }
    return Error(fmt::format("could not create {}: {}", platform::path_text(dir), ec.message()));
  }
  return lock;
}

Result<WebviewClaim> claim_fresh_webview_dir(const fs::path& temp_dir) {
  fs::path dir = temp_dir / fmt::format("{}{}-{}", kWebviewDirPrefix, platform::current_pid(),
                                        platform::random_name_part());
  HALVIK_TRY_ASSIGN(platform::FileLock lock, claim_webview_dir(dir));
  return WebviewClaim{std::move(dir), std::move(lock)};
}

void remove_stale_webview_dirs(const fs::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    if (!base::is_valid_utf8(name) || !name.starts_with(kWebviewDirPrefix)) continue;
    const fs::path& path = it->path();
    std::error_code status_ec;
    fs::file_status st = fs::symlink_status(path, status_ec);
    if (status_ec) continue;
    if (!fs::is_directory(st)) {
      // A link or a file: removed itself, a link's target is never touched.
      fs::remove(path, status_ec);
      continue;
    }
    Result<std::optional<platform::FileLock>> lock =
        platform::FileLock::try_lock(path / std::string(kWebviewLockName), false);
    if (lock && !lock->has_value()) continue;  // a running copy holds it
    // Unlocked, or without a lock file at all (left by a copy that ended
    // before it made one): stale. Our own lock, if any, is held meanwhile.
    (void)platform::remove_tree_no_follow(path);
  }
}

}  // namespace halvik::core
