#include "services/services.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/oneshot.hpp"
#include "base/queue.hpp"
#include "base/task.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "conversation/conversation_task.hpp"
#include "core/activity.hpp"
#include "core/data_dir.hpp"
#include "core/features.hpp"
#include "core/log_mask.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "discord/chat.hpp"
#include "discord/chat_actions.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/gateway_events.hpp"
#include "discord/schedule_delivery.hpp"
#include "discord/services.hpp"
#include "discord/voice_driver.hpp"
#include "discord/voice_join.hpp"
#include "discord_client/events.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/rest.hpp"
#include "install/runtime_layout.hpp"
#include "platform/env.hpp"
#include "schedule/collect.hpp"
#include "schedule/collect_notify.hpp"
#include "schedule/notes.hpp"
#include "schedule/schedule.hpp"
#include "schedule/schedule_runner.hpp"
#include "schedule/schedule_sink.hpp"
#include "services/performance.hpp"
#include "worker/worker_client.hpp"
#include "worker/worker_process.hpp"
#include "worker/worker_start.hpp"

namespace halvik::services {

namespace asio = boost::asio;
namespace dc = discord_client;
using base::Json;
using core::LogLevel;

void CancelHook::set(std::function<void()> action) {
  std::lock_guard lock(mu_);
  action_ = std::move(action);
}

void CancelHook::fire() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    action = action_;
  }
  if (action) action();
}

Result<std::string> no_token_error(const std::optional<std::string>& env_value) {
  if (!env_value || !base::is_valid_utf8(*env_value)) {
    return Error("no bot token: set it in the app or HALVIK_DISCORD_TOKEN");
  }
  return *env_value;
}

Json browser_status_json(const BrowserSlot& slot) {
  auto note = [](const std::optional<std::string>& n) { return n ? Json(*n) : Json(nullptr); };
  if (const auto* off = std::get_if<BrowserOff>(&slot)) {
    return Json{{"state", "off"}, {"note", note(off->note)}};
  }
  if (const auto* failed = std::get_if<BrowserFailed>(&slot)) {
    return Json{{"state", "failed"}, {"note", failed->error}};
  }
  const auto& running = std::get<BrowserRunning>(slot);
  bool alive = running.browser && running.browser->running();
  return Json{{"state", alive ? "ready" : "exited"}, {"note", note(running.note)}};
}

std::vector<std::string> masking_values(const std::string& token, const Json& mcp_env) {
  std::vector<std::string> values{token};
  if (mcp_env.is_object()) {
    for (const auto& [server, entry] : mcp_env.items()) {
      if (!entry.is_object()) continue;
      for (const auto& [name, value] : entry.items()) {
        if (value.is_string()) values.push_back(value.get<std::string>());
      }
    }
  }
  return values;
}

Json stt_settings(const core::Settings& settings) {
  Json stt = settings.voice.stt.is_object() ? settings.voice.stt : Json::object();
  stt["hotwords"] = settings.voice.wake_words;
  return stt;
}

std::map<std::string, std::string> worker_environment(const WorkerEnvInputs& in) {
  std::map<std::string, std::string> env;
  if (in.settings_installed) worker::extend_env(install::child_env(in.data_dir), env);
  env["HALVIK_CONFIG_PATH"] = base::to_valid_utf8(in.brain_path.string());
  env["HALVIK_MCP_ENV"] = base::write_json(in.mcp_env.is_object() ? in.mcp_env : Json::object());
  if (in.browser_cdp) env["HALVIK_BROWSER_CDP"] = *in.browser_cdp;
  if (auto rec = worker::recordings_dir(in.data_dir, *in.settings)) {
    env["HALVIK_RECORDINGS_DIR"] = base::to_valid_utf8(rec->string());
  }
  return env;
}

Json slash_command(const core::Settings& settings) {
  auto sub = [](const char* name, const char* description) {
    return Json{{"type", 1}, {"name", name}, {"description", description}};
  };
  return Json{{"name", settings.discord.command_name},
              {"description", "할비크 음성 비서"},
              {"type", 1},
              {"contexts", Json::array({0})},
              {"integration_types", Json::array({0})},
              {"options", Json::array({sub("join", "내가 있는 음성 채널로 할비크를 부릅니다"),
                                       sub("leave", "할비크를 음성 채널에서 내보냅니다"),
                                       sub("stop", "할비크가 하던 말을 멈춥니다")})}};
}

bool message_content_allowed(std::optional<uint64_t> flags) {
  return flags && (*flags & ((1u << 18) | (1u << 19))) != 0;
}

uint64_t gateway_intents(bool readable_chat_channel, bool message_content) {
  uint64_t intents = dc::intents::guilds | dc::intents::guild_voice_states;
  if (readable_chat_channel) {
    intents |= dc::intents::guild_messages;
    if (message_content) intents |= dc::intents::message_content;
  }
  return intents;
}

Json voice_members_json(const std::vector<std::pair<uint64_t, std::string>>& members) {
  Json out = Json::array();
  for (const auto& [id, name] : members)
    out.push_back(Json{{"id", std::to_string(id)}, {"name", name}});
  return out;
}

namespace {

const base::Clock& clock_of(const ServicesEnvironment& env) {
  return env.clock ? *env.clock : base::system_clock();
}

// A task slot that the stop takes the handle out of once.
struct TaskSlot {
  std::mutex mu;
  base::TaskHandle<void> task;
  base::TaskHandle<void> take() {
    std::lock_guard lock(mu);
    return std::exchange(task, {});
  }
};

asio::awaitable<void> end_task(TaskSlot& slot) {
  base::TaskHandle<void> task = slot.take();
  if (!task.valid()) co_return;
  task.abort();
  (void)co_await task.join();
}

// The game watcher's stop joins its thread: it runs on the blocking pool.
asio::awaitable<void> stop_watcher(std::shared_ptr<GameWatcher> watcher) {
  if (!watcher) co_return;
  auto job = [watcher] { watcher->stop(); };
  co_await base::run_blocking(std::move(job));
}

// The tasks the Discord core started, ended and awaited.
asio::awaitable<void> end_core_tasks(std::shared_ptr<discord::DiscordCore> core) {
  if (!core || !core->runtime) co_return;
  core->runtime->abort_all();
  for (auto& task : discord::core_tasks(*core)) (void)co_await task.join();
}

// What the login wait hears.
struct LoginReady {
  dc::User user;
};
struct LoginFailed {
  std::string text;
};
struct LoginClosed {};
struct LoginTimedOut {};
struct LoginCancelled {};
using LoginEvent =
    std::variant<LoginReady, LoginFailed, LoginClosed, LoginTimedOut, LoginCancelled>;

asio::awaitable<void> gateway_task(std::shared_ptr<dc::Gateway> gateway,
                                   base::UnboundedQueue<LoginEvent> errors,
                                   base::OneShot<bool> ended) {
  auto ran = co_await gateway->run();
  if (!ran) {
    errors.send(LoginFailed{ran.error().text});
  } else {
    errors.send(LoginClosed{});
  }
  ended.send(true);
}

// The longest wait for the gateway's shards to close at a stop.
constexpr std::chrono::seconds kGatewayCloseWait{10};

// Shuts the gateway's shards down and waits until its task has ended (at
// most kGatewayCloseWait), so that nothing of Discord is still closing when
// the next step of a stop begins.
asio::awaitable<void> close_gateway(discord::DiscordCore& core, base::OneShot<bool> ended,
                                    const base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  discord::shutdown_gateway(core);
  (void)co_await (ended.recv() || base::sleep_for(clock, kGatewayCloseWait));
}

asio::awaitable<void> login_timer(const base::Clock* clock, std::chrono::nanoseconds limit,
                                  base::UnboundedQueue<LoginEvent> queue) {
  co_await base::sleep_for(*clock, limit);
  queue.send(LoginTimedOut{});
}

// The record of one started run; its stop is the stop sequence.
class Run : public RunningServices {
 public:
  worker::WorkerProcess process;
  BrowserSlot browser;
  std::shared_ptr<discord::DiscordCore> core;
  worker::WorkerClientRef client;
  std::shared_ptr<conversation::MissedRequests> missed;
  engine::LlmEngineRef engine;
  std::shared_ptr<GameWatcher> game;
  TaskSlot performance;
  TaskSlot schedules;
  TaskSlot news;
  // The worker link, conversation and gateway tasks of the run.
  std::unique_ptr<base::TaskScope> tasks;
  // Sent when the gateway task has ended.
  base::OneShot<bool> gateway_ended;
  bool gateway_started = false;
  const base::Clock* clock = nullptr;
  std::shared_ptr<PcSide> pc;

  asio::awaitable<Result<void>> stop() override {
    co_await end_task(performance);
    co_await end_task(schedules);
    co_await end_task(news);
    co_await stop_watcher(game);
    if (core) {
      (void)co_await discord::leave_voice(core, "shutdown");
      if (gateway_started) co_await close_gateway(*core, gateway_ended, *clock);
    }
    if (client) worker::stop_worker_client(*client);
    if (process.shared) co_await worker::stop_worker_process(process);
    if (auto* running = std::get_if<BrowserRunning>(&browser)) {
      if (running->browser) co_await running->browser->stop();
      pc->virtual_monitor_off();
    }
    Result<void> stopped = co_await engine::stop_llm(engine);
    // What the run started and does not name a step of its own.
    if (tasks) co_await tasks->close();
    co_await end_core_tasks(core);
    co_return stopped;
  }

  Json status(std::chrono::steady_clock::time_point now) override {
    Json out = Json::object();
    Json worker{{"connected", false},
                {"sttReady", nullptr},
                {"ttsReady", nullptr},
                {"restarts", process.shared ? worker::worker_restarts(process) : 0}};
    if (client) {
      if (auto st = worker::worker_status(*client)) {
        worker["connected"] = true;
        worker["sttReady"] = st->stt_ready;
        worker["ttsReady"] = st->tts_ready;
      }
    }
    out["worker"] = std::move(worker);
    out["voiceMembers"] = core ? voice_members_json(discord::voice_members(*core)) : Json::array();
    std::vector<conversation::MissedRequest> copy;
    if (missed) {
      std::lock_guard lock(missed->mutex);
      copy.assign(missed->list.begin(), missed->list.end());
    }
    out["missed"] = missed_json(copy, now);
    out["browser"] = browser_status_json(browser);
    out["game"] = game ? game->game_status_json() : Json(nullptr);
    out["performance"] = engine::performance_status_json(*engine);
    return out;
  }

  void set_tts_speed(double speed) override {
    if (client) worker::send_tts_speed(*client, speed);
  }

  static Json missed_json(const std::vector<conversation::MissedRequest>& list,
                          std::chrono::steady_clock::time_point now);
};

Json Run::missed_json(const std::vector<conversation::MissedRequest>& list,
                      std::chrono::steady_clock::time_point now) {
  Json out = Json::array();
  size_t taken = 0;
  for (auto it = list.rbegin(); it != list.rend() && taken < 20; ++it, ++taken) {
    auto ago =
        now > it->at ? std::chrono::duration_cast<std::chrono::seconds>(now - it->at).count() : 0;
    out.push_back(Json{{"speaker", std::to_string(it->speaker)},
                       {"reason", std::string(conversation::skip_reason_name(it->reason))},
                       {"secondsAgo", ago},
                       {"chars", it->chars}});
  }
  return out;
}

// What the undo of a failed start releases.
struct Partial {
  std::shared_ptr<GameWatcher> game;
  BrowserSlot browser = BrowserOff{};
  std::shared_ptr<PcSide> pc;
  engine::LlmEngineRef engine;
};

asio::awaitable<std::string> with_context(std::string error, engine::LlmEngineRef engine) {
  auto stopped = co_await engine::stop_llm(engine);
  if (!stopped) co_return error + " (" + stopped.error() + ")";
  co_return error;
}

asio::awaitable<std::string> undo_partial_start(std::string error, Partial& partial) {
  if (auto* running = std::get_if<BrowserRunning>(&partial.browser)) {
    if (running->browser) co_await running->browser->stop();
    partial.pc->virtual_monitor_off();
  }
  co_return co_await with_context(std::move(error), partial.engine);
}

// The bot browser phase; fills the slot, never fails.
asio::awaitable<BrowserSlot> start_browser(const std::filesystem::path& data,
                                           const core::Settings& settings, PcSide& pc) {
  pc.virtual_monitor_off();
  if (!settings.features.browser) co_return BrowserOff{};
  if (!pc.is_step_done(data, "browser")) {
    core::log(LogLevel::warn, "browser", "the bot browser is not installed");
    co_return BrowserOff{"설치되지 않음"};
  }
  BrowserConfig config{install::chrome_exe_path(data), browser_profile_dir(data), std::nullopt};
  std::optional<std::string> note;
  if (settings.features.browser_share) {
    std::optional<std::string> failure;
    auto monitor = pc.virtual_monitor_on();
    if (monitor) {
      BrowserConfig on_monitor = config;
      on_monitor.monitor = *monitor;
      auto started = co_await pc.start_bot_browser(std::move(on_monitor));
      if (started) co_return BrowserRunning{*started, std::nullopt};
      failure = started.error();
    } else {
      failure = monitor.error();
    }
    pc.virtual_monitor_off();
    core::log(LogLevel::warn, "browser",
              "Warning: no virtual monitor for the bot browser: " + *failure);
    note = "가상 모니터 없이 실행: " + *failure;
  }
  auto started = co_await pc.start_bot_browser(config);
  if (started) co_return BrowserRunning{*started, note};
  core::log(LogLevel::warn, "browser",
            "Warning: the bot browser did not start: " + started.error());
  co_return BrowserFailed{started.error()};
}

// The Discord phase: token check, gateway client, login wait, slash
// command, voice auto-join.
asio::awaitable<Result<void>> start_discord(std::shared_ptr<discord::DiscordCore> core,
                                            const ServicesEnvironment& env, base::TaskScope& tasks,
                                            install::CancelFlag cancel, Run& run) {
  auto executor = co_await asio::this_coro::executor;
  dc::RestOptions rest_options;
  rest_options.base_url = env.discord_api;
  rest_options.token = core->bot_token;
  auto rest = std::make_shared<dc::RestClient>(executor, rest_options);
  auto app = co_await rest->get_current_application();
  if (!app) co_return Error("could not reach Discord: " + app.error().text);

  const bool content = message_content_allowed(app->flags);
  core->message_content.store(content);
  const bool readable = discord::any_readable_chat_channel(core->chat_registry);
  if (readable && !content) {
    core::log(LogLevel::error, "discord",
              "Message Content Intent is off for this bot; chat channels cannot be read. Turn it "
              "on in the Discord Developer Portal (Bot > Privileged Gateway Intents).");
  }

  base::UnboundedQueue<LoginEvent> login;
  dc::GatewayOptions options;
  options.url = env.discord_gateway;
  options.token = core->bot_token;
  options.intents = gateway_intents(readable, content);
  // Where to connect and how many session starts are left today.
  auto fetched = discord::with_gateway_bot(rest, std::move(options));
  options = co_await std::move(fetched);
  auto handler = std::make_shared<discord::BotEventHandler>(
      core, [login](const dc::Ready& ready) { login.send(LoginReady{ready.user}); });
  std::shared_ptr<dc::Gateway> gateway;
  try {
    gateway = std::make_shared<dc::Gateway>(executor, options, handler);
  } catch (const std::exception& e) {
    co_return Error(std::string("could not create the Discord client: ") + e.what());
  }
  auto client_rest = std::make_shared<dc::RestClient>(executor, rest_options);
  discord::bind_gateway_client(*core, client_rest, gateway);
  run.gateway_started = true;
  tasks.spawn("discord gateway", [gateway, login, ended = run.gateway_ended] {
    return gateway_task(gateway, login, ended);
  });

  // The login wait: bounded in time, and ended at once by a stop.
  const base::Clock* clock = &clock_of(env);
  auto timer = base::spawn_task(executor, [clock, limit = env.login_limit, login] {
    return login_timer(clock, limit, login);
  });
  if (env.cancel_hook) env.cancel_hook->set([login] { login.send(LoginCancelled{}); });
  if (cancel && cancel->load()) login.send(LoginCancelled{});
  std::optional<LoginEvent> event = co_await login.recv();
  if (env.cancel_hook) env.cancel_hook->set({});
  timer.abort();
  (void)co_await timer.join();
  if (!event) co_return Error(std::string("gateway closed before ready"));
  if (auto* failed = std::get_if<LoginFailed>(&*event)) {
    co_return Error("could not log in: " + failed->text);
  }
  if (std::holds_alternative<LoginClosed>(*event))
    co_return Error(std::string("could not log in: "));
  if (std::holds_alternative<LoginTimedOut>(*event)) {
    co_return Error(std::string("could not log in: timed out"));
  }
  if (std::holds_alternative<LoginCancelled>(*event)) co_return Error(std::string("cancelled"));

  const dc::User bot = std::get<LoginReady>(*event).user;
  discord::gateway_ready(*core, bot);

  if (!core->settings.discord.guild_id) {
    core::log(LogLevel::error, "discord",
              "discord.guildId is not set; the slash command is not registered");
  } else {
    const uint64_t guild = *core->settings.discord.guild_id;
    Json command = slash_command(core->settings);
    auto registered_rest = discord::discord_core(*core);
    if (!registered_rest) {
      core::log(LogLevel::error, "discord",
                "could not register the slash command: " + registered_rest.error());
    } else {
      (*registered_rest)->set_application_id(app->id);
      Json commands = Json::array();
      commands.push_back(std::move(command));
      auto done = co_await (*registered_rest)->bulk_overwrite_guild_commands(guild, commands);
      if (!done) {
        core::log(LogLevel::error, "discord",
                  "could not register the slash command: create command: " + done.error().text);
      } else {
        core::log_debug("discord", [&] {
          return fmt::format("slash command /{} registered in {}",
                             core->settings.discord.command_name, guild);
        });
      }
    }
  }

  if (auto channel = core->settings.discord.voice_channel_id) {
    auto joined = co_await discord::join_voice(core, *channel);
    if (!joined) {
      core::log(LogLevel::error, "voice",
                fmt::format("auto-join {} failed: {}", *channel, joined.error()));
    }
  }
  co_return Ok();
}

}  // namespace

asio::awaitable<Result<StartedRun>> start_all_services(std::filesystem::path data,
                                                       engine::LlmEngineRef engine,
                                                       ServicesEnvironment env) {
  auto executor = co_await asio::this_coro::executor;
  const base::Clock& clock = clock_of(env);
  if (!env.pc) env.pc = system_pc_side();
  Partial partial;
  partial.pc = env.pc;
  partial.engine = engine;

  // 1. Settings.
  HALVIK_CO_TRY_ASSIGN(core::Settings settings, core::load_settings(core::settings_path(data)));
  const core::Settings perf_settings = settings;

  // 2. Game watcher.
  partial.game = env.pc->start_game_watcher(settings.game);
  engine::set_game_running(*engine,
                           partial.game->is_game_mode_on() || partial.game->first_scan_found());
  // Every failure from here on releases the watcher (its stop joins a thread).
  auto fail_released = [&partial](std::string text) -> asio::awaitable<Result<StartedRun>> {
    co_await stop_watcher(partial.game);
    co_return Error(std::move(text));
  };

  // 3-5. Token and MCP environment values.
  const auto store = core::secret_store(core::secrets_path(data));
  auto saved = core::get_secret(store, "discordToken");
  if (!saved) co_return co_await fail_released(saved.error());
  auto mcp_env = core::mcp_env_values(store, settings.mcp_servers);
  if (!mcp_env) co_return co_await fail_released(mcp_env.error());
  std::string token;
  if (*saved) {
    token = **saved;
  } else {
    auto env_value = env.token_env ? env.token_env() : platform::env_utf8("HALVIK_DISCORD_TOKEN");
    auto found = no_token_error(env_value);
    if (!found) co_return co_await fail_released(found.error());
    token = *found;
  }

  // 6. Masking values.
  if (auto logger = core::installed_logger()) {
    core::set_extra_secrets(*logger, masking_values(token, *mcp_env));
  }

  // 7. Engine, in the normal stage.
  auto endpoint = co_await engine::start_llm(engine, settings);
  if (!endpoint) co_return co_await fail_released(endpoint.error());

  // 8. Brain settings.
  auto brain = engine::write_brain_settings(data, endpoint->base_url, endpoint->model_id, settings);
  if (!brain) {
    std::string text =
        co_await with_context("could not write the brain settings: " + brain.error(), engine);
    co_return co_await fail_released(std::move(text));
  }

  // 9. Bot browser.
  partial.browser = co_await start_browser(data, settings, *env.pc);

  // 10. Voice worker.
  auto process = worker::new_worker_process(settings.voice_worker.python, settings.voice_worker.cwd,
                                            core::worker_args_with_speed(settings));
  process.clock = &clock;
  std::optional<std::string> browser_cdp;
  if (auto* running = std::get_if<BrowserRunning>(&partial.browser)) {
    if (running->browser) browser_cdp = running->browser->cdp_url();
  }
  process.env = worker_environment(WorkerEnvInputs{
      data, &settings, env.pc->is_step_done(data, "settings"), *brain, *mcp_env, browser_cdp});
  auto collect = schedule::write_collect_config(data, settings);
  if (!collect) {
    std::string text = co_await undo_partial_start(
        "could not write the collection settings: " + collect.error(), partial);
    co_return co_await fail_released(std::move(text));
  }
  process.env["HALVIK_COLLECT_PATH"] = base::to_valid_utf8(collect->string());
  auto prepared = worker::prepare_worker_process(std::move(process));
  if (!prepared) {
    std::string text = co_await undo_partial_start(prepared.error(), partial);
    co_return co_await fail_released(std::move(text));
  }
  auto run = std::make_shared<Run>();
  run->process = std::move(*prepared);
  run->tasks = std::make_unique<base::TaskScope>(executor);
  auto announcements = worker::subscribe_process_events(run->process);
  worker::start_worker_process(run->process, executor);
  worker::WorkerClientConfig link;
  link.url = worker::worker_url(run->process);
  link.token = run->process.run_token;
  link.stt = stt_settings(settings);
  link.memory = settings.memory;
  link.verify_listener = worker::worker_listener_check(run->process);
  auto started_link = worker::start_worker_client(std::move(link), clock);
  run->client = started_link.client;
  {
    auto client = run->client;
    base::TaskScope* scope = run->tasks.get();
    auto body = [events = std::move(announcements), client, scope]() mutable {
      return worker::worker_link_task(std::move(events), client, *scope);
    };
    run->tasks->spawn("worker link", std::move(body));
  }

  // 11. Discord side and conversation.
  const std::optional<uint64_t> chat_channel = settings.schedule_chat_channel;
  auto news_settings = std::make_shared<const core::Settings>(settings);
  discord::DiscordCoreServices core_services;
  core_services.voice_driver =
      discord::new_voice_driver(*env.io, discord::VoiceDriverOptions{env.voice_scheme});
  core_services.notes_and_schedules = discord::schedule_files(clock);
  core_services.action_tasks = discord::discord_action_tasks();
  core_services.screen_control = env.screen_control;
  auto made = discord::new_discord_core(*env.io, clock, settings, token, run->client,
                                        std::move(started_link.events), core_services);
  run->core = made.core;
  auto schedules = std::make_shared<const schedule::ScheduleStore>(schedule::schedules_path(data));
  discord::set_schedule_store(*run->core,
                              std::make_shared<const std::filesystem::path>(schedules->path));
  auto journal = core::activity_dir(data);
  discord::set_activity_log(*run->core, journal);
  discord::set_notes_store(
      *run->core, std::make_shared<const std::filesystem::path>(schedule::notes_path(data)));
  auto service_channel = discord::make_channel<conversation::ConversationEvent>();
  auto service_tx = std::move(service_channel.first);
  auto service_rx = std::move(service_channel.second);
  auto state = conversation::new_conversation(run->core, settings.call, settings.response);
  conversation::set_call_settings(state, conversation::call_settings_from(settings));
  run->missed = state.missed;
  {
    auto body = [state = std::move(state), events = std::move(made.events),
                 tx = std::move(service_tx)]() mutable {
      return conversation::conversation_task(std::move(state), std::move(events), std::move(tx));
    };
    run->tasks->spawn("conversation", std::move(body));
  }
  run->engine = engine;
  run->pc = env.pc;
  run->browser = partial.browser;
  run->game = partial.game;

  // 12. Discord start.
  run->clock = &clock;
  auto discord_started = co_await start_discord(run->core, env, *run->tasks, engine->cancel, *run);
  if (!discord_started) {
    worker::stop_worker_client(*run->client);
    co_await worker::stop_worker_process(run->process);
    std::string text = co_await undo_partial_start(discord_started.error(), partial);
    // The tasks that began with the Discord side end with it.
    discord::shutdown_gateway(*run->core);
    co_await run->tasks->close();
    co_await end_core_tasks(run->core);
    co_return co_await fail_released(std::move(text));
  }

  // 13. Hand-over.
  core::log(LogLevel::info, "app", "services started");
  std::shared_ptr<schedule::ScheduleSink> sink =
      env.schedule_sink ? env.schedule_sink(run->core) : discord::core_schedule_sink(run->core);
  {
    const base::Clock* c = &clock;
    auto body = [chat_channel, schedules, journal, sink, c] {
      return schedule::schedule_runner(chat_channel, schedules, journal, sink, *c);
    };
    run->schedules.task = base::spawn_task(executor, std::move(body));
  }
  {
    const base::Clock* c = &clock;
    auto body = [data, news_settings, sink, journal, c] {
      return schedule::collect_notify_task(data, news_settings, sink, journal, *c);
    };
    run->news.task = base::spawn_task(executor, std::move(body));
  }
  {
    PerformanceInputs inputs;
    inputs.settings = perf_settings;
    inputs.engine = engine;
    inputs.notifier = worker::new_llm_notifier(run->client);
    auto game = run->game;
    inputs.game_detected = [game] { return game->game_detected(); };
    inputs.clock = &clock;
    auto body = [inputs = std::move(inputs)]() mutable {
      return performance_task(std::move(inputs));
    };
    run->performance.task = base::spawn_task(executor, std::move(body));
  }
  co_return StartedRun{run, std::move(service_rx)};
}

AppLauncher::AppLauncher(std::filesystem::path data_dir, engine::LlmEngineRef engine,
                         ServicesEnvironment env)
    : data_dir_(std::move(data_dir)), engine_(std::move(engine)), env_(std::move(env)) {
  if (!env_.cancel_hook) env_.cancel_hook = std::make_shared<CancelHook>();
}

asio::awaitable<Result<StartedRun>> AppLauncher::start() {
  auto started = co_await start_all_services(data_dir_, engine_, env_);
  if (!started) co_return Error(started.error());
  auto channel = discord::make_channel<conversation::ConversationEvent>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  auto body = [from = std::move(started->events), to = std::move(tx)]() mutable {
    return forward_events(std::move(from), std::move(to));
  };
  // A task of the run: it ends with the conversation task, or at the stop.
  auto* run = static_cast<Run*>(started->run.get());
  run->tasks->spawn("event forwarding", std::move(body));
  co_return StartedRun{std::move(started->run), std::move(rx)};
}

std::vector<std::string> AppLauncher::secret_values() {
  return core::secret_values(core::secret_store(core::secrets_path(data_dir_)));
}

void AppLauncher::clear_cancel() { engine::clear_cancel(*engine_); }

void AppLauncher::cancel() {
  engine::cancel(*engine_);
  env_.cancel_hook->fire();
}

Json AppLauncher::llm_status() { return engine::llm_status_json(engine::llm_status(*engine_)); }

asio::awaitable<Result<void>> AppLauncher::cleanup() {
  if (engine::llm_status(*engine_).state != engine::LlmState::failed) co_return Ok();
  co_return co_await engine::stop_llm(engine_);
}

}  // namespace halvik::services
