#pragma once

// The first-run wizard's commands: app_status, folder_check, folder_choose,
// wizard_step, wizard_finish and pc_check, and the setup progress file
// config/setup.json ({"done": bool, "step": n}).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::admin {

class AdminApi;

// Free space the wizard recommends for the data folder (200 GB).
inline constexpr uint64_t kRecommendedBytes = 200000000000ULL;

// The setup progress object; {"done": false, "step": 1} when the file is
// missing, unreadable, not JSON or not an object. Never fails.
base::Json read_setup_progress(const std::filesystem::path& data);
// Writes the object compact through write_atomic.
Result<void> write_setup_progress(const std::filesystem::path& data, const base::Json& progress);

// Whether `path` is absolute in the Windows sense (D:\x, \\server\share\x) or
// a rooted path of this system ("/x").
bool is_full_folder_path(std::string_view path);

// The example of a full path in the wizard's texts, and the folder it
// suggests: HalvikBot in the user's home folder.
inline constexpr std::string_view kFolderExample = "~/HalvikBot";
std::filesystem::path suggested_data_dir();

// The data folder a wizard text names: spaces around it trimmed, a leading
// "~" the home folder, and then a full path that is neither the file
// system's root nor a folder of another user.
Result<std::filesystem::path> wizard_folder(std::string_view text);

Result<base::Json> app_status(AdminApi& api, const base::Json& args);
Result<base::Json> folder_check(AdminApi& api, const base::Json& args);
Result<base::Json> folder_choose(AdminApi& api, const base::Json& args);
Result<base::Json> wizard_step(AdminApi& api, const base::Json& args);
Result<base::Json> wizard_finish(AdminApi& api, const base::Json& args);
boost::asio::awaitable<Result<base::Json>> pc_check(AdminApi& api, const base::Json& args);

}  // namespace halvik::admin
