/*
 * Turns a command name and its JSON arguments into a JSON value or an error: `call` looks the name
 * up in a fixed table and awaits its handler, with plain functions wrapped as coroutines so that
 * both kinds fit one pointer type. Handlers receive the AdminApi itself and reach the chosen
 * folder, the stored secrets and the dependencies through it. A core is constructed without a
 * folder; new_admin_api or set_chosen_folder supplies one, and until then data_folder and what
 * builds on it answer an error. The chosen folder and the display-driver mark are each guarded by
 * a mutex of their own.
 */
#include "admin/admin_api.hpp"

#include <algorithm>
#include <array>

#include "admin/discord_commands.hpp"
#include "admin/display_driver_commands.hpp"
#include "admin/history_commands.hpp"
#include "admin/install_commands.hpp"
#include "admin/service_commands.hpp"
#include "admin/services_port.hpp"
#include "admin/settings_commands.hpp"
#include "admin/setup_commands.hpp"
#include "admin/store_commands.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "engine/system.hpp"
#include "install/installer.hpp"
#include "install/update.hpp"
#include "pc/vdisplay.hpp"
#include "platform/env.hpp"

namespace halvik::admin {

namespace {

using base::Json;
using Handler = boost::asio::awaitable<Result<Json>> (*)(AdminApi&, const Json&);

// Wraps a plain function as a coroutine, with F fixed at compile time so that each instance is an
// ordinary function pointer. F runs on the awaiting thread without suspending, so a slow F holds
// that thread.
template <Result<Json> (*F)(AdminApi&, const Json&)>
boost::asio::awaitable<Result<Json>> sync(AdminApi& api, const Json& args) {
  co_return F(api, args);
}

struct Command {
  std::string_view name;
  Handler handler;
};

// Every administration command, in the order of the command table.
const std::array<Command, 47>& command_table() {
  // The size is part of the type: an entry beyond it does not compile, while a missing one leaves
  // an empty name with a null handler at the end. Raise it, here and in the return type, together
  // with each new command.
  static const std::array<Command, 47> table = {{
      {"app_status", &sync<app_status>},
      {"folder_check", &sync<folder_check>},
      {"folder_choose", &sync<folder_choose>},
      {"wizard_step", &sync<wizard_step>},
      {"wizard_finish", &sync<wizard_finish>},
      {"pc_check", &pc_check},
      {"install_status", &install_status_command},
      {"install_start", &install_start_command},
      {"install_cancel", &install_cancel_command},
      {"token_check", &token_check_command},
      {"token_save", &sync<token_save_command>},
      {"token_status", &sync<token_status_command>},
      {"discord_guilds", &discord_guilds_command},
      {"discord_channels", &discord_channels_command},
      {"discord_channel_info", &discord_channel_info_command},
      {"channel_sync_status", &sync<channel_sync_status_command>},
      {"settings_fields", &sync<settings_fields_command>},
      {"settings_view", &sync<settings_view_command>},
      {"settings_apply", &settings_apply_command},
      {"mcp_env_status", &sync<mcp_env_status_command>},
      {"mcp_env_set", &sync<mcp_env_set_command>},
      {"notes_list", &sync<notes_list_command>},
      {"note_update", &sync<note_update_command>},
      {"note_delete", &sync<note_delete_command>},
      {"schedules_list", &sync<schedules_list_command>},
      {"schedule_delete", &sync<schedule_delete_command>},
      {"collect_results", &sync<collect_results_command>},
      {"activity_list", &sync<activity_list_command>},
      {"service_start", &service_start_command},
      {"service_stop", &service_stop_command},
      {"service_restart", &service_restart_command},
      {"dashboard", &dashboard_command},
      {"logs_query", &sync<logs_query_command>},
      {"logs_save_text", &sync<logs_save_text_command>},
      {"logs_export", &sync<logs_export_command>},
      {"logs_error_report", &sync<logs_error_report_command>},
      {"history_stamp", &history_stamp_command},
      {"history_query", &history_query_command},
      {"history_export", &history_export_command},
      {"voice_export", &voice_export_command},
      {"update_check", &update_check_command},
      {"update_status", &update_status_command},
      {"update_download", &update_download_command},
      {"update_install", &update_install_command},
      {"display_driver_status", &display_driver_status_command},
      {"display_driver_install", &display_driver_install_command},
      {"display_driver_uninstall", &display_driver_uninstall_command},
  }};
  return table;
}

// The handler of `name`: selected by length first, then by the bytes.
Handler find_handler(std::string_view name) {
  // The bounds are the shortest and longest names in the table: "pc_check" has 8 bytes and
  // "display_driver_uninstall" has 24. A new name outside them is not found until they are
  // widened.
  if (name.size() < 8 || name.size() > 24) return nullptr;
  for (const auto& c : command_table()) {
    if (c.name.size() == name.size() && c.name == name) return c.handler;
  }
  return nullptr;
}

std::string missing(std::string_view key) { return std::string(key) + "이(가) 필요합니다"; }

// The dependencies with this system's own in place of the empty members.
AdminDependencies completed(AdminDependencies deps) {
  // Only these three members are filled in here. An empty display_system, services,
  // install_components or channel_sync stays empty and is replaced where it is used.
  if (!deps.system_probe) {
    deps.system_probe = std::make_shared<engine::SystemSource>(engine::real_system_source());
  }
  if (!deps.installer_launcher) deps.installer_launcher = &install::run_installer;
  if (!deps.driver_runner) deps.driver_runner = &run_driver_action;
  return deps;
}

}  // namespace

// deps_ is const, so the defaults have to be in place before it is initialised. The folder is left
// unset here; new_admin_api looks it up.
AdminApi::AdminApi(std::filesystem::path location_path, std::shared_ptr<core::Logger> logger,
                   AdminDependencies dependencies)
    : location_path_(std::move(location_path)),
      logger_(std::move(logger)),
      deps_(completed(std::move(dependencies))) {}

AdminApi::~AdminApi() = default;

std::shared_ptr<AdminApi> new_admin_api(std::filesystem::path location_path,
                                        std::shared_ptr<core::Logger> logger,
                                        AdminDependencies dependencies) {
  auto api = std::make_shared<AdminApi>(std::move(location_path), std::move(logger),
                                        std::move(dependencies));
  // With no folder found the core is still returned, and commands that need one answer an error
  // until the wizard chooses. The path is moved only in the last step, after the secrets path has
  // been derived from it.
  if (auto folder = core::data_dir(api->location_path())) {
    auto values = core::secret_values(core::secret_store(core::secrets_path(*folder)));
    core::set_secret_values(api->logger(), std::move(values));
    api->set_chosen_folder(std::move(*folder));
  }
  return api;
}

// Both parameters are taken by value so that they live in this coroutine's frame: handlers get
// `args` by reference and may suspend while still using it. Only the name is logged, not the
// arguments.
boost::asio::awaitable<Result<Json>> AdminApi::call(std::string command, Json args) {
  if (command != "history_stamp") {
    core::log_debug("admin", [&] { return "command " + command; });
  }
  Handler handler = find_handler(command);
  if (!handler) co_return Error("알 수 없는 명령: " + command);
  co_return co_await handler(*this, args);
}

// Returns a copy, so the caller holds no lock and keeps a stable path even if another folder is
// chosen meanwhile.
std::optional<std::filesystem::path> AdminApi::chosen_folder() const {
  std::lock_guard lock(folder_mutex_);
  return chosen_folder_;
}

Result<std::filesystem::path> AdminApi::data_folder() const {
  auto folder = chosen_folder();
  if (!folder) return Error("데이터 폴더를 먼저 골라 주세요");
  return *folder;
}

Result<std::filesystem::path> AdminApi::secrets_file() const {
  HALVIK_TRY_ASSIGN(auto folder, data_folder());
  return core::secrets_path(folder);
}

// Three failures stay distinct: no folder chosen, an error from the secrets store, and a store
// that simply has no token.
Result<std::string> AdminApi::saved_bot_token() const {
  HALVIK_TRY_ASSIGN(auto file, secrets_file());
  HALVIK_TRY_ASSIGN(auto token, core::get_secret(core::secret_store(file), "discordToken"));
  if (!token) return Error("봇 토큰을 먼저 저장해 주세요");
  return *token;
}

// The mutex stays held while the settings load, so a folder change waits for it. It is not
// recursive: calling chosen_folder() or data_folder() from here would deadlock.
bool AdminApi::close_to_tray() const {
  std::lock_guard lock(folder_mutex_);
  if (!chosen_folder_) return false;
  auto settings = core::load_settings(core::settings_path(*chosen_folder_));
  return settings && settings->close_to_tray;
}

// The check and the mark happen under one lock, so two jobs cannot both pass. A refusal leaves the
// mark as it was; call end_display_driver_job only after a success.
Result<void> AdminApi::begin_display_driver_job() {
  std::lock_guard lock(display_driver_mutex_);
  if (display_driver_busy_) return Error("가상 모니터 드라이버 작업이 이미 진행 중입니다");
  // The services handle's mutex is taken inside the job mutex, and a start
  // takes the job mutex too: no start begins while this looks.
  if (auto services = existing_services_controller()) {
    // A controller that was not made yet counts as no running service, and none is made just to
    // ask.
    auto state = services->run_state();
    if (state == ServiceRunState::kStarting || state == ServiceRunState::kRunning ||
        state == ServiceRunState::kStopping) {
      return Error("서비스를 정지한 뒤에 가상 모니터 드라이버를 설치하거나 제거해 주세요");
    }
  }
  display_driver_busy_ = true;
  return Ok();
}

// Clears the mark without checking who set it, so a caller that was refused would end another
// caller's job by calling this.
void AdminApi::end_display_driver_job() {
  std::lock_guard lock(display_driver_mutex_);
  display_driver_busy_ = false;
}

// A display system given in the dependencies is borrowed, not owned: it must outlive the core.
pc::DisplaySystem& AdminApi::display_system() const {
  return deps_.display_system ? *deps_.display_system : pc::system_display_system();
}

DriverRunner AdminApi::driver_action_runner() const { return deps_.driver_runner; }

// Does not compare with the previous folder: choosing the same one again also drops its handles,
// and the next commands make new ones.
void AdminApi::set_chosen_folder(std::filesystem::path folder) {
  {
    std::lock_guard lock(folder_mutex_);
    chosen_folder_ = std::move(folder);
  }
  // The folder's mutex is let go before the handles' is taken.
  forget_folder_handles();
}

// Only presence is checked: {"id": null} yields the null value, while a missing key or arguments
// that are no object give the "required" error.
Result<Json> required_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return Error(missing(key));
  auto it = args.find(key);
  if (it == args.end()) return Error(missing(key));
  return *it;
}

// An empty string is accepted and nothing is trimmed; a present null fails with the type message,
// not the "required" one.
Result<std::string> required_text(const Json& args, std::string_view key) {
  HALVIK_TRY_ASSIGN(auto value, required_arg(args, key));
  if (!value.is_string()) return Error(std::string(key) + "은(는) 글자여야 합니다");
  return value.get<std::string>();
}

// Parsing serves only as a check: the caller gets the original text back, not a date value.
Result<std::string> required_date(const Json& args, std::string_view key) {
  HALVIK_TRY_ASSIGN(auto text, required_text(args, key));
  if (!base::parse_date(text)) return Error(std::string(key) + "는 YYYY-MM-DD 날짜여야 합니다");
  return text;
}

// The lenient reader: a missing key, a value of another type and blank text all become nullopt,
// with no error to tell them apart. "  abc " gives "abc".
std::optional<std::string> text_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string trimmed = base::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Built once from the table, so the two cannot drift apart. The views point at string literals and
// stay valid for the whole run.
const std::vector<std::string_view>& admin_command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& c : command_table()) v.push_back(c.name);
    return v;
  }();
  return names;
}

}  // namespace halvik::admin
