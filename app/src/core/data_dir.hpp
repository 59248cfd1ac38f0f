#pragma once

// The data folder: where it is found (location file, HALVIK_DATA_DIR), the
// layout made inside it, the standard paths, and write_atomic, the one way in
// which configuration and state files are written.
//
// Every function here is synchronous, keeps no state and reads the
// environment and the disk afresh on each call.
//
// Paths on Linux: "absolute" means the path starts with "/". The Windows
// forms (a drive letter with a root, or a \\server\share prefix) are not
// absolute here, and neither are "C:data" or "\data".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace halvik::core {

// The location file's default path: APPDATA/HalvikBot/location.json when
// APPDATA is set (and valid UTF-8), else $XDG_CONFIG_HOME/HalvikBot/location.json,
// else ~/.config/HalvikBot/location.json. Nothing when none of these exists.
std::optional<std::filesystem::path> default_location_path();

// The data folder named by `override_dir` (when given and not empty, used
// unchanged) or by the location file's "dataDir" (when that is an absolute
// path). Nothing when neither names one; never an error and never a log line.
std::optional<std::filesystem::path> read_location(std::optional<std::string_view> override_dir,
                                                   const std::filesystem::path& location_path);

// read_location with HALVIK_DATA_DIR as the override (a value that is not
// valid UTF-8 counts as unset). Creates and tests nothing.
std::optional<std::filesystem::path> data_dir(const std::filesystem::path& location_path);

// Whether `path` is absolute on this system (starts with "/").
bool is_absolute_data_path(const std::filesystem::path& path);

// Standard paths inside the data folder (pure joins).
std::filesystem::path settings_path(const std::filesystem::path& data);  // config/settings.json
std::filesystem::path secrets_path(const std::filesystem::path& data);   // config/secrets.dat
std::filesystem::path logs_dir(const std::filesystem::path& data);       // logs

// The sub-folders made by create_data_layout, in the order they are made.
inline constexpr std::string_view kDataLayout[] = {
    "config",  "runtime", "models/llm", "models/stt", "models/tts", "models/vad", "memory",
    "browser", "collect", "cache",      "logs",       "models/hf",  "models/nltk"};

// Makes the data folder's layout (each entry with its missing parents) and
// answers the folder unchanged. Errors (English):
//   "the data folder must be an absolute path: {}"
//   "the data folder is a file: {}"
//   "could not create {}: {}" (folder, system error)
//   "the data folder cannot be used: {}" (the data folder or its config
//   folder belongs to another user or others may write to it)
// Folders made here are for the user alone (0700).
Result<std::filesystem::path> create_data_layout(const std::filesystem::path& folder);

// The wizard's folder choice: create_data_layout, then the location file
// {"dataDir":"<folder>"} written with write_atomic. Errors are those of
// create_data_layout or "could not write {}: {}" (location file, system error).
Result<std::filesystem::path> choose_data_dir(const std::filesystem::path& folder,
                                              const std::filesystem::path& location_path);

// The compact JSON text of a location file naming `folder`.
std::string location_file_text(const std::filesystem::path& folder);

// Free bytes available to the user on the volume of `path`, measured on its
// nearest existing ancestor. Errors: "no existing parent for {}",
// "could not read the free space of {}: {}".
Result<uint64_t> free_space(const std::filesystem::path& path);

// The name with which write_atomic's temporary sibling begins: the last
// extension replaced by "tmp" followed by `pid` in decimal (settings.json ->
// settings.tmp812; a name without extension gets ".tmp812" added). The
// sibling itself adds "-" and random letters, so that no other process can
// prepare a file or link under its name.
std::filesystem::path write_atomic_temp_path(const std::filesystem::path& target, long pid);

// Writes `bytes` to `target` so that it always holds either its old content
// or the whole new content: creates the missing parent folders (for this user
// alone), refuses a folder that another user owns or may write to, creates
// the temporary sibling exclusively (never through a link), writes and
// flushes it, renames it over the target and flushes the folder. A failure
// removes the temporary file. The error is the operating system's error text
// of the failed step, unchanged, or the folder check's text; callers wrap it
// into their own message, e.g. "could not write the secrets: {}".
// `permission` is that of the new file.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          platform::FilePermission permission = platform::FilePermission::standard);

// Prefix of the temporary web-view folders ("HalvikBot-webview-<pid>").
inline constexpr std::string_view kWebviewDirPrefix = "HalvikBot-webview-";

// The web view's user-data folder: <data>/cache/webview when there is a data
// folder (resolved as data_dir does), else <temp>/HalvikBot-webview-<pid>.
// Nothing is created here.
std::filesystem::path webview_data_dir(const std::filesystem::path& location_path);
std::filesystem::path webview_data_dir(const std::filesystem::path& location_path,
                                       const std::filesystem::path& temp_dir);

// Name of the lock file that a running copy holds inside its temporary
// web-view folder.
inline constexpr std::string_view kWebviewLockName = ".halvik-webview.lock";

// Claims a temporary web-view folder for this process: creates it (for the
// user alone) and holds an exclusive lock on the lock file inside it for as
// long as the returned lock lives (keep it for the life of the process).
// remove_stale_webview_dirs of any copy leaves a claimed folder alone. A
// folder that exists already is used only when it is a folder (not a link)
// of this user that nobody else may use: "the web-view folder cannot be
// used: {}" otherwise.
Result<platform::FileLock> claim_webview_dir(const std::filesystem::path& dir);

// A claimed temporary web-view folder and the lock that keeps it claimed.
struct WebviewClaim {
  std::filesystem::path dir;
  platform::FileLock lock;
};

// Claims a new temporary web-view folder under `temp_dir` that nobody else
// can have prepared: "HalvikBot-webview-<pid>-<random letters>", made by this
// call for the user alone. For when the usual folder cannot be claimed.
Result<WebviewClaim> claim_fresh_webview_dir(const std::filesystem::path& temp_dir);

// Removes every entry of `temp_dir` whose name begins with
// "HalvikBot-webview-", except folders that a running copy has claimed.
// Links are removed as links and never followed. Failures are ignored.
void remove_stale_webview_dirs(const std::filesystem::path& temp_dir);

}  // namespace halvik::core
