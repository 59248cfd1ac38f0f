/*
 * Lists, shows and saves settings, and keeps the values for MCP servers' environment variables in
 * the secret store. Saving runs in a fixed order: check the chat channels, write the file, then
 * bring the rest in line, namely secrets, log masking, channel sync and speech speed. An error
 * after the write leaves the new settings in the file. Replies that carry `restartNeeded` take it
 * from the services' run state.
 */
#include "admin/settings_commands.hpp"

#include <fmt/format.h>

#include "admin/admin_api.hpp"
#include "admin/channel_sync_port.hpp"
#include "admin/command_args.hpp"
#include "admin/services_port.hpp"
#include "admin/settings_edit.hpp"
#include "admin/settings_fields.hpp"
#include "base/text.hpp"
#include "core/data_dir.hpp"
#include "core/features.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"

namespace halvik::admin {

namespace {

using base::Json;

// Hands every stored secret value to the Logger for masking.
void refresh_masking(AdminApi& api, const std::filesystem::path& secrets) {
  // The whole list is read again from the store, so this has to follow each change to the secrets.
  core::set_secret_values(api.logger(), core::secret_values(core::secret_store(secrets)));
}

// True exactly when the services run now.
Result<bool> services_running(AdminApi& api) {
  HALVIK_TRY_ASSIGN(auto services, api.services_controller());
  return services->run_state() == ServiceRunState::kRunning;
}

}  // namespace

Result<Json> settings_fields_command(AdminApi&, const Json&) {
  Json list = Json::array();
  for (const auto& field : setting_field_table()) list.push_back(setting_field_json(field));
  return list;
}

// Fields missing from the file appear with their defaults, so the view has an entry for every
// field in the table.
Result<Json> settings_view_command(AdminApi& api, const Json&) {
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  return setting_values(core::settings_path(folder));
}

boost::asio::awaitable<Result<Json>> settings_apply_command(AdminApi& api, const Json& args) {
  HALVIK_CO_TRY_ASSIGN(Json changes, required_arg(args, "changes"));
  if (!changes.is_object()) co_return Error("changes는 객체여야 합니다");
  HALVIK_CO_TRY_ASSIGN(auto folder, api.data_folder());
  const auto settings_file = core::settings_path(folder);
  const auto secrets_file = core::secrets_path(folder);

  const bool has_channels = changes.contains("chatChannels");
  if (has_channels) {
    // The proposed channels are parsed on their own so that an overlong topic is refused before
    // the file is touched.
    Json alone = {{"chatChannels", changes["chatChannels"]}};
    HALVIK_CO_TRY_ASSIGN(core::Settings proposed, core::parse_settings(alone));
    if (auto too_long = check_topic_lengths(proposed.chat_channels)) co_return Error(*too_long);
  }

  // One read of the file: the chat channels before the save come from the
  // same reading that the save edits.
  HALVIK_CO_TRY_ASSIGN(SettingsSaved written,
                       save_setting_changes(settings_file, changes, has_channels));
  // Refers into `written`, which stays in the coroutine's frame across the awaits below.
  const core::Settings& saved = written.after;

  // Pruning works from the server list as saved, and the masking list is reloaded afterwards to
  // match what the store still holds.
  if (changes.contains("mcpServers")) {
    HALVIK_CO_TRY(core::prune_mcp_secrets(core::secret_store(secrets_file), saved.mcp_servers));
    refresh_masking(api, secrets_file);
  }

  Json sync = Json::array();
  if (has_channels) {
    // `before` is filled because has_channels was passed as want_before; without that flag this
    // would dereference an empty optional.
    const std::vector<core::ChatChannelEntry>& old_list = written.before->chat_channels;
    auto push = discord::channels_to_push(old_list, saved.chat_channels);
    // The sync handle is requested only when some channel needs a push, so other saves do not
    // depend on it.
    if (!push.empty()) {
      HALVIK_CO_TRY_ASSIGN(std::shared_ptr<ChannelSyncHandle> channel_sync,
                           api.channel_sync_handle());
      auto pushing = channel_sync->sync_channels(std::move(push), old_list);
      std::vector<std::pair<uint64_t, SyncState>> pushed = co_await std::move(pushing);
      for (auto& [id, state] : pushed) {
        Json item = discord::sync_status_json(state);
        // The ID goes out as a string, the form the settings use for IDs too.
        item["id"] = std::to_string(id);
        sync.push_back(std::move(item));
      }
    }
  }

  if (changes.contains("voice.tts.speed")) {
    HALVIK_CO_TRY_ASSIGN(auto services, api.services_controller());
    // Read from the parsed settings rather than from `changes`, so the services get the value as
    // validated.
    services->set_tts_speed(saved.voice.tts_speed);
  }

  // Speech speed was handed over above and the close button never asks for a restart. Any other
  // key does, if the services run: {"voice.tts.speed": 1.2} alone gives false, while adding
  // "call.mode" gives the result of services_running. One such key settles it, hence the break.
  bool restart = false;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it.key() != "voice.tts.speed" && it.key() != "app.closeButton") {
      HALVIK_CO_TRY_ASSIGN(restart, services_running(api));
      break;
    }
  }
  co_return Json{{"saved", changes.size()}, {"restartNeeded", restart}, {"sync", std::move(sync)}};
}

Result<Json> mcp_env_status_command(AdminApi& api, const Json&) {
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  // The servers come from the saved settings, so edits not yet saved on a screen do not show in
  // the reply.
  HALVIK_TRY_ASSIGN(core::Settings settings, core::load_settings(core::settings_path(folder)));
  HALVIK_TRY_ASSIGN(auto secrets, api.secrets_file());
  return core::mcp_env_status_reply(core::secret_store(secrets), settings.mcp_servers);
}

Result<Json> mcp_env_set_command(AdminApi& api, const Json& args) {
  HALVIK_TRY_ASSIGN(std::string server, required_text(args, "server"));
  HALVIK_TRY_ASSIGN(std::string name, required_text(args, "name"));
  HALVIK_TRY_ASSIGN(std::string value, required_text(args, "value"));
  // A value of nothing but white space becomes empty here and so removes the secret below.
  value = base::trim_white_space(value);
  HALVIK_TRY_ASSIGN(auto folder, api.data_folder());
  HALVIK_TRY_ASSIGN(core::Settings settings, core::load_settings(core::settings_path(folder)));
  bool known = false;
  for (const auto& s : settings.mcp_servers) {
    // The variable has to be listed under this very server; the same name under another server
    // does not count.
    if (s.name != server) continue;
    for (const auto& env : s.env) known = known || env == name;
  }
  if (!known)
    return Error("저장된 MCP 서버의 환경 변수가 아닙니다. 서버 목록을 먼저 저장해 주세요");
  HALVIK_TRY_ASSIGN(auto secrets, api.secrets_file());
  auto store = core::secret_store(secrets);
  std::string secret = core::mcp_secret_name(server, name);
  const bool set = !value.empty();
  if (set) {
    HALVIK_TRY(core::set_secret(store, secret, value));
  } else {
    HALVIK_TRY(core::delete_secret(store, secret));
  }
  // Needed after a removal as well as after a save, since both change the stored values.
  refresh_masking(api, secrets);
  // Names the server and the action but leaves the value out of the log.
  log_admin(api, core::LogLevel::info,
            fmt::format("mcp value {} for {}", set ? "saved" : "removed", server));
  HALVIK_TRY_ASSIGN(bool restart, services_running(api));
  return Json{{"set", set}, {"restartNeeded", restart}};
}

}  // namespace halvik::admin
