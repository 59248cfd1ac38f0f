#pragma once

// One run of the services: the start sequence that brings the engine, the
// bot browser, the voice worker, the Discord side, the conversation task and
// the background tasks up in a fixed order; the stop sequence that takes
// them down again in a fixed order; the status report of a run; and the
// application's ServiceLauncher around them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/settings.hpp"
#include "engine/orvane.hpp"
#include "services/control.hpp"
#include "services/pc_port.hpp"

namespace boost::asio {
class io_context;
}
namespace halvik::base {
class Clock;
}
namespace halvik::discord {
struct DiscordCore;
class ScreenControl;
}  // namespace halvik::discord
namespace halvik::schedule {
class ScheduleSink;
}

namespace halvik::services {

inline constexpr std::chrono::seconds kLoginLimit{60};

// The dashboard's note on a run whose chat channels cannot be read.
inline constexpr const char* kMessageContentOffNote =
    "Message Content Intent가 꺼져 있어 채팅 채널의 메시지를 읽지 못합니다. Discord Developer "
    "Portal의 Bot > Privileged Gateway Intents에서 켜 주세요";

// Lets a stop during Starting reach the waits of a start that the engine's
// cancel flag does not reach (the Discord login).
class CancelHook {
 public:
  // Sets the action of the wait under way; empty when none waits.
  void set(std::function<void()> action);
  // Runs the action of the wait under way, if any.
  void fire();

 private:
  std::mutex mu_;
  std::function<void()> action_;
};

// What a run needs of the application around it.
struct ServicesEnvironment {
  boost::asio::io_context* io = nullptr;
  const base::Clock* clock = nullptr;  // null: the system clock
  std::shared_ptr<PcSide> pc;          // null: system_pc_side()
  // Discord's REST API (version 10) and gateway addresses.
  std::string discord_api = "https://discord.com/api/v10";
  std::string discord_gateway = "wss://gateway.discord.gg";
  // "wss" for Discord's voice servers; "ws" for a loopback one.
  std::string voice_scheme = "wss";
  // The longest wait for the Discord login.
  std::chrono::nanoseconds login_limit = kLoginLimit;
  // HALVIK_DISCORD_TOKEN; empty: the process environment.
  std::function<std::optional<std::string>()> token_env;
  // The schedule runner's and news notices' way to Discord; empty: a sink
  // over the Discord core.
  std::function<std::shared_ptr<schedule::ScheduleSink>(std::shared_ptr<discord::DiscordCore>)>
      schedule_sink;
  // The PC control's screen work for the worker's screen actions; empty:
  // every screen action fails.
  std::shared_ptr<discord::ScreenControl> screen_control;
  // Set by the launcher: its cancel reaches the login wait through it.
  std::shared_ptr<CancelHook> cancel_hook;
};

// "no bot token: set it in the app or HALVIK_DISCORD_TOKEN" without a value.
Result<std::string> no_token_error(const std::optional<std::string>& env_value);

// The bot browser slot of a run.
struct BrowserRunning {
  std::shared_ptr<BotBrowser> browser;
  std::optional<std::string> note;
};
struct BrowserOff {
  std::optional<std::string> note;
};
struct BrowserFailed {
  std::string error;
};
using BrowserSlot = std::variant<BrowserOff, BrowserRunning, BrowserFailed>;

// {"note", "state"}: off, ready (exited once Chrome has ended) or failed.
base::Json browser_status_json(const BrowserSlot& slot);

// The masking values: the token first, then every text one level down in
// the MCP environment values.
std::vector<std::string> masking_values(const std::string& token, const base::Json& mcp_env);

// The voice worker's environment entries of a run, in their order.
struct WorkerEnvInputs {
  std::filesystem::path data_dir;
  const core::Settings* settings = nullptr;
  bool settings_installed = false;
  std::filesystem::path brain_path;
  base::Json mcp_env = base::Json::object();
  std::optional<std::string> browser_cdp;
};
std::map<std::string, std::string> worker_environment(const WorkerEnvInputs& in);

// voice.stt with "hotwords" set to the wake words.
base::Json stt_settings(const core::Settings& settings);

// The gateway intents: 0x81, GUILD_MESSAGES with a readable chat channel,
// MESSAGE_CONTENT too when the application may read message content.
uint64_t gateway_intents(bool readable_chat_channel, bool message_content);
bool message_content_allowed(std::optional<uint64_t> application_flags);

// {"id": decimal text, "name"} for each (user, name).
base::Json voice_members_json(const std::vector<std::pair<uint64_t, std::string>>& members);

// The whole start sequence; the record of the started run, or the error.
boost::asio::awaitable<Result<StartedRun>> start_all_services(std::filesystem::path data_dir,
                                                              engine::LlmEngineRef engine,
                                                              ServicesEnvironment env);

// The application's launcher: the data folder, the engine handle and the
// environment of the runs.
class AppLauncher : public ServiceLauncher {
 public:
  AppLauncher(std::filesystem::path data_dir, engine::LlmEngineRef engine, ServicesEnvironment env);
  boost::asio::awaitable<Result<StartedRun>> start() override;
  std::vector<std::string> secret_values() override;
  void clear_cancel() override;
  void cancel() override;
  base::Json llm_status() override;
  boost::asio::awaitable<Result<void>> cleanup() override;

  const engine::LlmEngineRef& engine() const { return engine_; }

 private:
  std::filesystem::path data_dir_;
  engine::LlmEngineRef engine_;
  ServicesEnvironment env_;
};

}  // namespace halvik::services
