/*
 * Turns the folder text of the first-run wizard into a checked absolute folder, records the
 * choice, and keeps the wizard's progress in a JSON object inside that folder. folder_check and
 * folder_choose both pass their text through wizard_folder, so a path that one refuses as text the
 * other refuses too. wizard_step and wizard_finish need a chosen folder and change one key of the
 * stored object by reading it, editing it and writing it back. app_status reads that object too,
 * or answers with first-run values while no folder is chosen. pc_check stands apart: a coroutine
 * that moves its slow hardware queries off to blocking workers.
 */
#include "admin/setup_commands.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "admin/admin_api.hpp"
#include "base/blocking.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "engine/system.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace halvik::admin {

namespace {

using base::Json;

std::filesystem::path setup_path(const std::filesystem::path& data) {
  return data / "config" / "setup.json";
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '\\' || c == '/'; }

// A non-negative whole JSON number (no fraction, no sign).
bool is_non_negative_integer(const Json& v) {
  // 3 passes and -1 and 3.0 fail; the second test is for a value built from a signed C++ integer,
  // which is held as signed even when it is not negative.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string full_path_error() {
  return "전체 경로를 적어 주세요 (예: " + std::string(kFolderExample) + ")";
}

}  // namespace

std::filesystem::path suggested_data_dir() {
  auto home = platform::home_dir();
  // Without a home folder the suggestion is the literal example text, with its "~" not expanded.
  return home ? *home / "HalvikBot" : std::filesystem::path(std::string(kFolderExample));
}

Result<std::filesystem::path> wizard_folder(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string path(text);
  // Only "~" itself and "~/..." are expanded; "~kim/x" stays as typed and fails the full-path test
  // below. substr(1) keeps the slash, so with the home folder /home/u the text "~/bots" becomes
  // /home/u/bots.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    HALVIK_TRY_ASSIGN(auto home, platform::home_dir());
    path = platform::path_text(home) + path.substr(1);
  }
  // The second test narrows the first: D:\bots has a full Windows form but is not absolute on a
  // POSIX system, so it is refused there.
  if (!is_full_folder_path(path) || !std::filesystem::path(path).is_absolute()) {
    return Error(full_path_error());
  }
  // Dots are resolved before the root and owner checks, which would otherwise judge the wrong
  // folder: "/home/u/../.." becomes "/" and is refused. This works on the text alone and follows
  // no symbolic links.
  std::filesystem::path folder = std::filesystem::path(path).lexically_normal();
  // "/x/" and "/x" name the same folder.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  if (!folder.has_relative_path()) {
    std::string root = platform::path_text(folder);
    // "//" and "///" name the same root as "/".
    if (root.find_first_not_of('/') == std::string::npos) root = "/";
    return Error("파일 시스템의 맨 위(" + root +
                 ")에는 데이터 폴더를 둘 수 없습니다. 홈 폴더 아래의 폴더를 골라 주세요");
  }
  if (auto owner = platform::other_users_folder(folder)) {
    return Error("다른 사용자(" + *owner +
                 ")의 폴더에는 데이터 폴더를 둘 수 없습니다. 내 홈 폴더 아래의 폴더를 골라 주세요");
  }
  return folder;
}

Json read_setup_progress(const std::filesystem::path& data) {
  std::ifstream in(setup_path(data), std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    auto value = base::parse_json(ss.str());
    if (value && value->is_object()) return *value;
  }
  // A folder without usable progress therefore starts at step 1, while app_status reports 0 when
  // no folder is chosen or the stored step is not a whole number.
  return Json{{"done", false}, {"step", 1}};
}

Result<void> write_setup_progress(const std::filesystem::path& data, const Json& progress) {
  auto written = core::write_atomic(setup_path(data), base::write_json(progress));
  if (!written) return Error("설정 진행 상황을 저장하지 못했습니다: " + written.error());
  return Ok();
}

bool is_full_folder_path(std::string_view path) {
  // D:\folder
  if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_separator(path[2])) {
    // The separator after the colon is required, since "D:bots" is relative to the drive's current
    // folder.
    return true;
  }
  // \\server\share\folder
  if (path.size() >= 5 && path[0] == '\\' && path[1] == '\\') {
    size_t server_end = path.find('\\', 2);
    return server_end != std::string_view::npos && server_end > 2 && server_end + 1 < path.size();
  }
  // This system's own rooted paths.
  return !path.empty() && path[0] == '/';
}

Result<Json> app_status(AdminApi& api, const Json&) {
  auto folder = api.chosen_folder();
  Json reply = {{"version", std::string(kAppVersion)},
                {"dataDir", nullptr},
                {"tokenSet", false},
                {"firstRun", true},
                {"wizardStep", 0},
                {"suggestedDir", platform::path_text(suggested_data_dir())}};
  // The secrets and the progress file live in the data folder, so without one the defaults above
  // are the whole answer.
  if (!folder) return reply;
  auto token = core::get_secret(core::secret_store(core::secrets_path(*folder)), "discordToken");
  Json progress = read_setup_progress(*folder);
  reply["dataDir"] = platform::path_text(*folder);
  // A failed lookup and a store without the token both read as false, so the status reply still
  // succeeds.
  reply["tokenSet"] = token && token->has_value();
  auto done = progress.find("done");
  // Only a stored boolean true ends the first run; a missing key or the text "true" leaves
  // firstRun on.
  reply["firstRun"] = !(done != progress.end() && done->is_boolean() && done->get<bool>());
  auto step = progress.find("step");
  reply["wizardStep"] = step != progress.end() && is_non_negative_integer(*step) ? *step : Json(0);
  return reply;
}

Result<Json> folder_check(AdminApi&, const Json& args) {
  HALVIK_TRY_ASSIGN(auto path, required_text(args, "path"));
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, wizard_folder(path));
  HALVIK_TRY_ASSIGN(auto free, core::free_space(folder));
  std::error_code ec;
  // The error_code overload makes a failed lookup read as not existing instead of throwing. A
  // plain file counts as existing here; folder_choose is the one that refuses it.
  bool exists = std::filesystem::exists(folder, ec);
  return Json{{"exists", exists},
              {"freeBytes", free},
              {"recommendedBytes", kRecommendedBytes},
              {"enough", free >= kRecommendedBytes}};
}

Result<Json> folder_choose(AdminApi& api, const Json& args) {
  HALVIK_TRY_ASSIGN(auto path, required_text(args, "path"));
  HALVIK_TRY_ASSIGN(std::filesystem::path folder, wizard_folder(path));
  std::error_code ec;
  const auto type = std::filesystem::status(folder, ec).type();
  // A path that does not exist yet passes, and so does one whose status cannot be read (none);
  // choose_data_dir then has the last word.
  if (type != std::filesystem::file_type::not_found &&
      type != std::filesystem::file_type::directory && type != std::filesystem::file_type::none) {
    return Error("같은 이름의 파일이 있어 폴더로 쓸 수 없습니다: " + platform::path_text(folder));
  }
  // This comes first because it can fail: on an error the logger and the api still hold the
  // earlier folder.
  HALVIK_TRY(core::choose_data_dir(folder, api.location_path()));
  core::set_log_dir(api.logger(), core::logs_dir(folder));
  core::set_secret_values(api.logger(),
                          core::secret_values(core::secret_store(core::secrets_path(folder))));
  api.set_chosen_folder(folder);
  api.forget_folder_handles();
  core::log_to(api.logger(), core::LogLevel::info, "admin", "data folder chosen");
  return Json{{"dataDir", platform::path_text(folder)}};
}

Result<Json> wizard_step(AdminApi& api, const Json& args) {
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  HALVIK_TRY_ASSIGN(auto step, required_arg(args, "step"));
  if (!is_non_negative_integer(step)) return Error("step은 숫자여야 합니다");
  // The object is read again so that its other keys survive: {"done":true,"step":4} with step 2
  // becomes {"done":true,"step":2}. The step has no upper limit here.
  Json progress = read_setup_progress(folder);
  progress["step"] = step;
  HALVIK_TRY(write_setup_progress(folder, progress));
  return progress;
}

Result<Json> wizard_finish(AdminApi& api, const Json&) {
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  // Setup cannot finish without a saved token. Just the success of the call counts, and on an
  // error the progress file stays as it was.
  HALVIK_TRY(api.saved_bot_token());
  Json progress = read_setup_progress(folder);
  progress["done"] = true;
  HALVIK_TRY(write_setup_progress(folder, progress));
  core::log_to(api.logger(), core::LogLevel::info, "admin", "first-run setup finished");
  return progress;
}

boost::asio::awaitable<Result<Json>> pc_check(AdminApi& api, const Json&) {
  // The blocking steps are named before they are awaited: g++ 12 destroys a
  // lambda temporary written inside a co_await expression twice.
  std::shared_ptr<const engine::SystemSource> probe = api.system_probe();
  // The lambda holds its own shared_ptr, so the probe lives as long as the worker uses it.
  auto read_memory = [probe] { return probe->memory(); };
  auto memory = co_await base::run_blocking(std::move(read_memory));
  auto gpus = co_await engine::query_gpus(*probe);
  auto read_driver = [probe] {
    return probe->nvidia_smi({"--query-gpu=driver_version", "--format=csv,noheader"},
                             std::chrono::seconds(2));
  };
  auto driver_out = co_await base::run_blocking(std::move(read_driver));
  std::optional<std::string> driver;
  // If the query fails, the driver stays empty and is reported as null; the check goes on with the
  // other values.
  if (driver_out) driver = engine::driver_version_from_output(*driver_out);
  unsigned threads = probe->logical_processors();

  // Stays null both when no folder is chosen and when its free space cannot be read.
  Json disk = nullptr;
  if (auto folder = api.chosen_folder()) {
    auto read_free = [f = *folder] { return core::free_space(f); };
    auto free = co_await base::run_blocking(std::move(read_free));
    if (free) disk = *free;
  }
  Json gpu_list = Json::array();
  for (const auto& g : gpus) gpu_list.push_back(engine::gpu_json(g));
  co_return Json{{"os", "linux"},
                 {"cpuThreads", threads ? Json(threads) : Json(nullptr)},
                 {"ramTotalMb", memory.ram_total_mb ? Json(*memory.ram_total_mb) : Json(nullptr)},
                 {"gpus", gpu_list},
                 {"driver", driver ? Json(*driver) : Json(nullptr)},
                 {"driverOk", driver && engine::leading_version_number(*driver)},
                 {"minDriver", 580},
                 {"diskFreeBytes", disk}};
}

}  // namespace halvik::admin
