/*
 * Brings a whole run of the bot up and down as a fixed table of stages. AppLauncher::start calls
 * start_all_services, which builds a Run; its Sequencer starts the stages in table order, and they
 * leave their results in members of Run that later stages read, such as the token, the engine's
 * endpoint and the worker client. A failure or a stop ends the started stages, mostly backwards.
 * The Discord login runs in start_discord, where gateway, timer and cancel hook race through one
 * queue. The functions at the top build the JSON, environment and intents that the stages pass on.
 */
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
#include "discord/conversation_ports.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/gateway_events.hpp"
#include "discord/schedule_delivery.hpp"
#include "discord/services.hpp"
#include "discord/slash_command.hpp"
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

// The action is copied under the lock and called outside it, so that it may itself call set()
// without a deadlock. An action copied just before set({}) can therefore still run after it, so it
// must own what it uses; the login's action holds its queue by value.
void CancelHook::fire() {
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    action = action_;
  }
  if (action) action();
}

// Despite its name, this answers the token itself when the value is present and valid UTF-8; the
// error is for the other cases.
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
  // Relies on BrowserRunning being the one alternative left; with another in the variant, std::get
  // would throw.
  const auto& running = std::get<BrowserRunning>(slot);
  // Asked anew at each report, so a browser that ends by itself shows as "exited" while the slot
  // still holds it.
  bool alive = running.browser && running.browser->running();
  return Json{{"state", alive ? "ready" : "exited"}, {"note", note(running.note)}};
}

// Collects what the log masks: the bot token first, then the string values two levels down in
// mcp_env. {"files": {"KEY": "abc", "PORT": 80}} adds "abc" but not 80, and a server whose entry
// is not an object is skipped.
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
  // The installer's entries go in first: the assignments below replace an entry of the same name.
  if (in.settings_installed) worker::extend_env(install::child_env(in.data_dir), env);
  env["HALVIK_CONFIG_PATH"] = base::to_valid_utf8(in.brain_path.string());
  env["HALVIK_MCP_ENV"] = base::write_json(in.mcp_env.is_object() ? in.mcp_env : Json::object());
  // Left out when there is no running browser, rather than set to an empty value.
  if (in.browser_cdp) env["HALVIK_BROWSER_CDP"] = *in.browser_cdp;
  if (auto rec = worker::recordings_dir(in.data_dir, *in.settings)) {
    env["HALVIK_RECORDINGS_DIR"] = base::to_valid_utf8(rec->string());
  }
  return env;
}

// Either bit is enough: 1u << 18 (262144) or 1u << 19 (524288) gives true, flags with neither give
// false, and so do absent flags.
bool message_content_allowed(std::optional<uint64_t> flags) {
  return flags && (*flags & ((1u << 18) | (1u << 19))) != 0;
}

// message_content is asked for only with a readable channel and the permission, since Discord
// closes a session that asks for a privileged intent the bot may not use. Without a readable
// channel the bot subscribes to guilds and voice states alone.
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
  // Ids go out as strings: they can exceed 2^53, beyond which a JSON reader that keeps numbers as
  // doubles would round them.
  for (const auto& [id, name] : members)
    out.push_back(Json{{"id", std::to_string(id)}, {"name", name}});
  return out;
}

namespace {

const base::Clock& clock_of(const ServicesEnvironment& env) {
  return env.clock ? *env.clock : base::system_clock();
}

// The game watcher's stop joins its thread: it runs on the blocking pool.
asio::awaitable<void> stop_watcher(std::shared_ptr<GameWatcher> watcher) {
  if (!watcher) co_return;
  auto job = [watcher] { watcher->stop(); };
  co_await base::run_blocking(std::move(job));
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

// Runs the gateway to its end. The outcome goes into the login queue, where it ends a login that
// still waits; after the login nobody reads it, and the unbounded queue takes it without blocking.
// `ended` comes last, and close_gateway waits for it.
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
  // Without this request the wait below could run its full ten seconds, as the task ends only when
  // the gateway's run() returns.
  discord::shutdown_gateway(core);
  (void)co_await (ended.recv() || base::sleep_for(clock, kGatewayCloseWait));
}

asio::awaitable<void> login_timer(const base::Clock* clock, std::chrono::nanoseconds limit,
                                  base::UnboundedQueue<LoginEvent> queue) {
  co_await base::sleep_for(*clock, limit);
  queue.send(LoginTimedOut{});
}

// The bot browser phase; fills the slot, never fails.
asio::awaitable<BrowserSlot> start_browser(const std::filesystem::path& data,
                                           const core::Settings& settings, PcSide& pc) {
  // Each run begins with the monitor off, whatever its state was before, also when the browser
  // feature is off.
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
    // Reached when either the monitor or the browser on it failed; in both cases `failure` is set,
    // which the dereferences below rely on. The monitor is turned off so that it does not stay
    // behind for a browser that now starts without it.
    pc.virtual_monitor_off();
    core::log(LogLevel::warn, "browser",
              "Warning: no virtual monitor for the bot browser: " + *failure);
    // The note travels with the slot into the status report, so that a browser that runs without
    // its monitor says why.
    note = "가상 모니터 없이 실행: " + *failure;
  }
  auto started = co_await pc.start_bot_browser(config);
  if (started) co_return BrowserRunning{*started, note};
  core::log(LogLevel::warn, "browser",
            "Warning: the bot browser did not start: " + started.error());
  co_return BrowserFailed{started.error()};
}

// The start's text for a failed token check: a refusal of the token is
// said as one, another answer of Discord's as an answer, and a failure to
// reach Discord carries its prefix once.
std::string token_check_error(const dc::Error& e) {
  constexpr std::string_view kUnreachable = "could not reach Discord";
  constexpr std::string_view kRefused = "Discord refused the bot token";
  if (e.http_status == 401) {
    // rfind with position 0 matches only at the start of the text, which keeps a prefix already
    // there from being doubled.
    if (e.text.rfind(kRefused, 0) == 0) return e.text;
    return std::string(kRefused) + ": " + e.text;
  }
  // Status 0 is taken as no HTTP answer; another number, such as 503, is an answer of Discord's.
  if (e.http_status != 0) return "Discord did not accept the token check: " + e.text;
  if (e.text.rfind(kUnreachable, 0) == 0) return e.text;
  return std::string(kUnreachable) + ": " + e.text;
}

class Run;
asio::awaitable<Result<void>> start_discord(std::shared_ptr<discord::DiscordCore> core,
                                            const ServicesEnvironment& env, base::TaskScope& tasks,
                                            install::CancelFlag cancel, Run& run);

// One stage of a run: its name, what it starts and what stops it again.
struct Stage {
  const char* name;
  std::function<asio::awaitable<Result<void>>()> start;
  // Empty: the stage leaves nothing that a stop would end.
  std::function<asio::awaitable<Result<void>>()> stop;
  // When the stage of this name has started, this one stops right after it
  // instead of in the reverse of the start order.
  const char* stops_after = nullptr;
};

// Runs the starts of a table of stages in order, and the stops of the
// stages that started on a failure of a later start or on a stop: in the
// reverse of the start order, except where a stage names the one it stops
// after. A failed start has undone its own part before it answers. Every
// stop runs whatever the ones before it answered, and runs once.
class Sequencer {
 public:
  explicit Sequencer(std::vector<Stage> stages) : stages_(std::move(stages)) {}

  // On a failure, the stages that started are stopped and the failure's
  // text comes back with the text of each stop that failed in parentheses.
  asio::awaitable<Result<void>> start() {
    // started_ counts only finished starts: when stages_[4] fails it is still 4, and stop_started
    // ends the stages 3 to 0.
    for (; started_ < stages_.size(); ++started_) {
      Result<void> begun = co_await stages_[started_].start();
      if (begun) continue;
      std::string text = begun.error();
      std::vector<std::string> failed = co_await stop_started();
      for (const std::string& f : failed) text += " (" + f + ")";
      co_return Error(std::move(text));
    }
    co_return Ok();
  }

  // The stops of the started stages; the error of the last one that failed.
  asio::awaitable<Result<void>> stop() {
    std::vector<std::string> failed = co_await stop_started();
    if (failed.empty()) co_return Ok();
    co_return Error(failed.back());
  }

 private:
  // Works out the order from the number of started stages. With all eleven stages of Run started,
  // the plain reverse is 10 down to 0; the game watcher, 1, names the background tasks, 10, so the
  // order becomes 10, 1, 9, 8 and on down to 2, then 0. If the background tasks have not started,
  // the watcher keeps its reversed place.
  std::vector<size_t> stop_order() const {
    std::vector<size_t> order;
    for (size_t i = started_; i-- > 0;) order.push_back(i);
    auto position = [&](std::string_view name) {
      return std::find_if(order.begin(), order.end(),
                          [&](size_t j) { return stages_[j].name == name; });
    };
    for (size_t i = 0; i < started_; ++i) {
      if (stages_[i].stops_after == nullptr || position(stages_[i].stops_after) == order.end()) {
        continue;
      }
      order.erase(std::find(order.begin(), order.end(), i));
      // Looked up again, since the erase has moved entries and made earlier iterators invalid.
      order.insert(position(stages_[i].stops_after) + 1, i);
    }
    return order;
  }

  asio::awaitable<std::vector<std::string>> stop_started() {
    const std::vector<size_t> order = stop_order();
    // Cleared before the first wait: a second stop, even one that begins while this one is still
    // waiting, finds nothing to do and answers at once.
    started_ = 0;
    std::vector<std::string> failed;
    for (size_t i : order) {
      if (!stages_[i].stop) continue;
      Result<void> stopped = co_await stages_[i].stop();
      if (!stopped) failed.push_back(stopped.error());
    }
    co_return failed;
  }

  std::vector<Stage> stages_;
  size_t started_ = 0;
};

// The tasks of one stage, ended together by the stage's stop.
asio::awaitable<void> close_scope(const std::unique_ptr<base::TaskScope>& scope) {
  if (scope) co_await scope->close();
}

// One run: its stages, what they built, and the status report of it.
class Run : public RunningServices {
 public:
  // Members initialise in the order of their declaration, not of this list: env is declared before
  // clock and pc, which read it, and executor before the scopes. The steps in `stages` capture
  // `this`, so a Run must stay at its address; start_all_services keeps it behind a shared_ptr.
  Run(std::filesystem::path data_dir, engine::LlmEngineRef engine_ref, ServicesEnvironment env_in,
      asio::any_io_executor ex)
      : data(std::move(data_dir)),
        engine(std::move(engine_ref)),
        env(std::move(env_in)),
        executor(std::move(ex)),
        clock(&clock_of(env)),
        pc(env.pc),
        worker_tasks(std::make_unique<base::TaskScope>(executor)),
        discord_tasks(std::make_unique<base::TaskScope>(executor)),
        gateway_tasks(std::make_unique<base::TaskScope>(executor)),
        performance(std::make_unique<base::TaskScope>(executor)),
        schedules(std::make_unique<base::TaskScope>(executor)),
        news(std::make_unique<base::TaskScope>(executor)),
        stages(table()) {}

  // The whole start sequence.
  asio::awaitable<Result<void>> start() { return stages.start(); }

  asio::awaitable<Result<void>> stop() override { return stages.stop(); }

  // Copes with a run whose stages have not all been built: process.shared, client, core, missed
  // and game are each tested and otherwise give defaults, an empty array or null.
  Json status(std::chrono::steady_clock::time_point now) override {
    Json out = Json::object();
    Json worker{{"connected", false},
                {"sttReady", nullptr},
                {"ttsReady", nullptr},
                {"restarts", process.shared ? worker::worker_restarts(process) : 0},
                {"problem", nullptr}};
    if (process.shared) {
      if (auto problem = worker::worker_start_problem(process)) worker["problem"] = *problem;
    }
    if (client) {
      // Without an answer here the worker counts as not connected and the two ready fields stay
      // null, which is different from false.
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
    out["discordNote"] = chat_unreadable ? Json(kMessageContentOffNote) : Json(nullptr);
    return out;
  }

  void set_tts_speed(double speed) override {
    if (client) worker::send_tts_speed(*client, speed);
  }

  static Json missed_json(const std::vector<conversation::MissedRequest>& list,
                          std::chrono::steady_clock::time_point now);

  // The run's services' events (the conversation task passes them on).
  ServiceEvents events;
  // Set by the Discord stage.
  base::OneShot<bool> gateway_ended;
  // Tells stop_discord_login whether a gateway task was spawned that will send gateway_ended.
  bool gateway_started = false;
  // A chat channel is to be read but Discord withholds message content.
  bool chat_unreadable = false;

 private:
  // The stages in their start order; the game watcher, started second,
  // stops right after the background tasks.
  std::vector<Stage> table() {
    auto step = [this](asio::awaitable<Result<void>> (Run::*f)()) {
      return [this, f] { return (this->*f)(); };
    };
    // The order carries the data: masking needs the token, the brain settings need the engine's
    // endpoint, the worker needs the brain file and the browser's address, and the Discord side
    // needs the worker's client. Moving a stage up would make it read a member that is still
    // empty.
    return {
        {"settings", step(&Run::start_settings), {}},
        {"game watcher", step(&Run::start_game), step(&Run::stop_game), "background tasks"},
        {"bot token", step(&Run::start_token), {}},
        {"masking values", step(&Run::start_masking), {}},
        {"engine", step(&Run::start_engine), step(&Run::stop_engine)},
        {"brain settings", step(&Run::start_brain), {}},
        {"bot browser", step(&Run::start_bot_browser), step(&Run::stop_bot_browser)},
        {"voice worker", step(&Run::start_worker), step(&Run::stop_worker)},
        {"discord side", step(&Run::start_discord_side), step(&Run::stop_discord_side)},
        {"discord", step(&Run::start_discord_login), step(&Run::stop_discord_login)},
        {"background tasks", step(&Run::start_background), step(&Run::stop_background)},
    };
  }

  asio::awaitable<Result<void>> start_settings() {
    HALVIK_CO_TRY_ASSIGN(core::Settings loaded, core::load_settings(core::settings_path(data)));
    settings = std::move(loaded);
    co_return Ok();
  }

  asio::awaitable<Result<void>> start_game() {
    game = pc->start_game_watcher(settings.game);
    // Either sign counts as a running game. The engine is told here, before the engine stage
    // starts the LLM.
    engine::set_game_running(*engine, game->is_game_mode_on() || game->first_scan_found());
    co_return Ok();
  }
  // The watcher's stop joins its thread: it runs on the blocking pool.
  asio::awaitable<Result<void>> stop_game() {
    co_await stop_watcher(game);
    co_return Ok();
  }

  asio::awaitable<Result<void>> start_token() {
    const auto store = core::secret_store(core::secrets_path(data));
    auto saved = core::get_secret(store, "discordToken");
    if (!saved) co_return Error(saved.error());
    // Read before the saved token is looked at, because the masking and worker stages need these
    // values whichever way the token comes.
    auto values = core::mcp_env_values(store, settings.mcp_servers);
    if (!values) co_return Error(values.error());
    mcp_env = std::move(*values);
    // A saved token wins: the environment is consulted only when the store has none. A store that
    // cannot be read fails the start instead of falling back to the environment.
    if (*saved) {
      token = **saved;
      co_return Ok();
    }
    auto env_value = env.token_env ? env.token_env() : platform::env_utf8("HALVIK_DISCORD_TOKEN");
    auto found = no_token_error(env_value);
    if (!found) co_return Error(found.error());
    token = std::move(*found);
    co_return Ok();
  }

  asio::awaitable<Result<void>> start_masking() {
    // Runs before the engine, the worker and Discord start, so that the secrets are set before
    // those stages log.
    if (auto logger = core::installed_logger()) {
      core::set_extra_secrets(*logger, masking_values(token, mcp_env));
    }
    co_return Ok();
  }

  // Always in the normal stage here; a failed engine start has cleaned up
  // after itself.
  asio::awaitable<Result<void>> start_engine() {
    auto reached = co_await engine::start_llm(engine, settings);
    if (!reached) co_return Error(reached.error());
    endpoint = std::move(*reached);
    co_return Ok();
  }
  asio::awaitable<Result<void>> stop_engine() { return engine::stop_llm(engine); }

  asio::awaitable<Result<void>> start_brain() {
    auto written =
        engine::write_brain_settings(data, endpoint.base_url, endpoint.model_id, settings);
    if (!written) co_return Error("could not write the brain settings: " + written.error());
    brain = std::move(*written);
    co_return Ok();
  }

  asio::awaitable<Result<void>> start_bot_browser() {
    // Answers Ok whatever the slot holds: without a browser the run goes on, and the status report
    // shows the slot's state.
    browser = co_await start_browser(data, settings, *pc);
    co_return Ok();
  }
  asio::awaitable<Result<void>> stop_bot_browser() {
    if (auto* running = std::get_if<BrowserRunning>(&browser)) {
      // The browser goes first, since it may be showing on the monitor that is turned off next.
      if (running->browser) co_await running->browser->stop();
      pc->virtual_monitor_off();
    }
    co_return Ok();
  }

  asio::awaitable<Result<void>> start_worker() {
    auto made = worker::new_worker_process(settings.voice_worker.python, settings.voice_worker.cwd,
                                           core::worker_args_with_speed(settings));
    made.clock = clock;
    std::optional<std::string> browser_cdp;
    if (auto* running = std::get_if<BrowserRunning>(&browser)) {
      if (running->browser) browser_cdp = running->browser->cdp_url();
    }
    made.env = worker_environment(WorkerEnvInputs{
        data, &settings, pc->is_step_done(data, "settings"), brain, mcp_env, browser_cdp});
    // Written before the process is prepared, as the worker learns the path through its
    // environment. A failure here leaves no process to undo, because none has been started yet.
    auto collect = schedule::write_collect_config(data, settings);
    if (!collect) co_return Error("could not write the collection settings: " + collect.error());
    made.env["HALVIK_COLLECT_PATH"] = base::to_valid_utf8(collect->string());
    HALVIK_CO_TRY_ASSIGN(process, worker::prepare_worker_process(std::move(made)));
    // Subscribed before the process starts, so that the link task can get its first announcements
    // too.
    auto announcements = worker::subscribe_process_events(process);
    worker::start_worker_process(process, executor);
    worker::WorkerClientConfig link;
    link.url = worker::worker_url(process);
    link.token = process.run_token;
    link.stt = stt_settings(settings);
    link.memory = settings.memory;
    link.verify_listener = worker::worker_listener_check(process);
    auto started_link = worker::start_worker_client(std::move(link), *clock);
    client = started_link.client;
    worker_events.emplace(std::move(started_link.events));
    base::TaskScope* scope = worker_tasks.get();
    auto body = [events = std::move(announcements), c = client, scope]() mutable {
      return worker::worker_link_task(std::move(events), c, *scope);
    };
    worker_tasks->spawn("worker link", std::move(body));
    co_return Ok();
  }
  asio::awaitable<Result<void>> stop_worker() {
    // The client is stopped first, then the process it talks to, and last the link task between
    // them.
    if (client) worker::stop_worker_client(*client);
    if (process.shared) co_await worker::stop_worker_process(process);
    co_await close_scope(worker_tasks);
    co_return Ok();
  }

  asio::awaitable<Result<void>> start_discord_side() {
    chat_channel = settings.schedule_chat_channel;
    news_settings = std::make_shared<const core::Settings>(settings);
    discord::DiscordCoreServices core_services;
    core_services.voice_driver =
        discord::new_voice_driver(*env.io, discord::VoiceDriverOptions{env.voice_scheme});
    core_services.notes_and_schedules = discord::schedule_files(*clock);
    core_services.action_tasks = discord::discord_action_tasks();
    core_services.screen_control = env.screen_control;
    auto made = discord::new_discord_core(*env.io, *clock, settings, token, client,
                                          std::move(*worker_events), core_services);
    worker_events.reset();
    core = made.core;
    schedule_store =
        std::make_shared<const schedule::ScheduleStore>(schedule::schedules_path(data));
    discord::set_schedule_store(
        *core, std::make_shared<const std::filesystem::path>(schedule_store->path));
    journal = core::activity_dir(data);
    discord::set_activity_log(*core, journal);
    discord::set_notes_store(
        *core, std::make_shared<const std::filesystem::path>(schedule::notes_path(data)));
    // The sending half goes into the conversation task; the receiving half stays in `events` until
    // start_all_services hands it to the caller.
    auto service_channel = base::make_channel<conversation::ConversationEvent>();
    events = std::move(service_channel.second);
    auto state = discord::new_conversation(core, settings.call, settings.response);
    conversation::set_call_settings(state, conversation::call_settings_from(settings));
    // Taken before the state moves into the task; status() reads the list through this pointer,
    // under its mutex.
    missed = state.missed;
    auto body = [state = std::move(state), from = std::move(made.events),
                 tx = std::move(service_channel.first)]() mutable {
      return conversation::conversation_task(std::move(state), std::move(from), std::move(tx));
    };
    discord_tasks->spawn("conversation", std::move(body));
    co_return Ok();
  }
  // The conversation task and the tasks the Discord core started.
  asio::awaitable<Result<void>> stop_discord_side() {
    // The conversation task ends first, so that it is no longer running while the core's own tasks
    // are closed.
    co_await close_scope(discord_tasks);
    if (core) co_await discord::close_core_tasks(*core);
    co_return Ok();
  }

  asio::awaitable<Result<void>> start_discord_login() {
    Result<void> started = co_await start_discord(core, env, *gateway_tasks, engine->cancel, *this);
    if (started) co_return Ok();
    // Nothing of the gateway outlives a failed login.
    discord::shutdown_gateway(*core);
    // The sequencer calls no stop for a stage whose start failed, so the scope with the gateway
    // task is closed here.
    co_await close_scope(gateway_tasks);
    co_return started;
  }
  asio::awaitable<Result<void>> stop_discord_login() {
    (void)co_await discord::leave_voice(core, "shutdown");
    // Voice has been left above while the gateway is still up, because leaving a Discord voice
    // channel is announced over the gateway.
    if (gateway_started) co_await close_gateway(*core, gateway_ended, *clock);
    co_await close_scope(gateway_tasks);
    co_return Ok();
  }

  // They begin only after "services started", so that a failed start
  // leaves none behind.
  asio::awaitable<Result<void>> start_background() {
    core::log(LogLevel::info, "app", "services started");
    std::shared_ptr<schedule::ScheduleSink> sink =
        env.schedule_sink ? env.schedule_sink(core) : discord::core_schedule_sink(core);
    const base::Clock* c = clock;
    {
      auto body = [chat = chat_channel, store = schedule_store, log = journal, sink, c] {
        return schedule::schedule_runner(chat, store, log, sink, *c);
      };
      schedules->spawn("schedule runner", std::move(body));
    }
    {
      auto body = [d = data, s = news_settings, sink, log = journal, c] {
        return schedule::collect_notify_task(d, s, sink, log, *c);
      };
      news->spawn("news notices", std::move(body));
    }
    PerformanceInputs inputs;
    inputs.settings = settings;
    inputs.engine = engine;
    inputs.notifier = worker::new_llm_notifier(client);
    // The performance task asks this watcher at each pass; the watcher's stop follows that of the
    // background tasks, so a stopped one is not asked.
    auto watcher = game;
    inputs.game_detected = [watcher] { return watcher->game_detected(); };
    inputs.clock = c;
    auto body = [inputs = std::move(inputs)]() mutable {
      return performance_task(std::move(inputs));
    };
    performance->spawn("performance stage", std::move(body));
    co_return Ok();
  }
  // One at a time, each ended before the next.
  asio::awaitable<Result<void>> stop_background() {
    // With this task ended, no stage switch can begin while the later stops bring the worker and
    // the engine down.
    co_await close_scope(performance);
    co_await close_scope(schedules);
    co_await close_scope(news);
    co_return Ok();
  }

  const std::filesystem::path data;
  const engine::LlmEngineRef engine;
  ServicesEnvironment env;
  const asio::any_io_executor executor;
  const base::Clock* const clock;
  const std::shared_ptr<PcSide> pc;

  // What the stages built, in their order.
  core::Settings settings;
  std::shared_ptr<GameWatcher> game;
  std::string token;
  Json mcp_env = Json::object();
  engine::LlmEndpoint endpoint;
  std::filesystem::path brain;
  // Off until the bot browser stage fills it, so that status() has a slot to report from the
  // start.
  BrowserSlot browser = BrowserOff{};
  worker::WorkerProcess process;
  worker::WorkerClientRef client;
  // Holds the receiver only between the worker stage and the Discord side stage, which moves it
  // into the core.
  std::optional<worker::WorkerEventReceiver> worker_events;
  std::shared_ptr<discord::DiscordCore> core;
  std::shared_ptr<conversation::MissedRequests> missed;
  std::optional<uint64_t> chat_channel;
  std::shared_ptr<const core::Settings> news_settings;
  std::shared_ptr<const schedule::ScheduleStore> schedule_store;
  decltype(core::activity_dir(std::filesystem::path())) journal;

  // The run's tasks, by the stage that starts them.
  std::unique_ptr<base::TaskScope> worker_tasks, discord_tasks, gateway_tasks;
  std::unique_ptr<base::TaskScope> performance, schedules, news;

  Sequencer stages;
};

// Walks the list from its end and takes at most 20 entries: of 25, those at index 24 down to 5.
Json Run::missed_json(const std::vector<conversation::MissedRequest>& list,
                      std::chrono::steady_clock::time_point now) {
  Json out = Json::array();
  size_t taken = 0;
  for (auto it = list.rbegin(); it != list.rend() && taken < 20; ++it, ++taken) {
    // An entry stamped after `now` counts as 0 seconds instead of a negative number; fractions are
    // cut, so 2.9 s gives 2.
    auto ago =
        now > it->at ? std::chrono::duration_cast<std::chrono::seconds>(now - it->at).count() : 0;
    out.push_back(Json{{"speaker", std::to_string(it->speaker)},
                       {"reason", std::string(conversation::skip_reason_name(it->reason))},
                       {"secondsAgo", ago},
                       {"chars", it->chars}});
  }
  return out;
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
  // This first request checks the token too: a refused one ends the start here, before a gateway
  // exists.
  auto app = co_await rest->get_current_application();
  if (!app) co_return Error(token_check_error(app.error()));

  const bool content = message_content_allowed(app->flags);
  core->message_content.store(content);
  const bool readable = discord::any_readable_chat_channel(core->chat_registry);
  run.chat_unreadable = readable && !content;
  if (readable && !content) {
    core::log(LogLevel::error, "discord",
              "Message Content Intent is off for this bot; chat channels cannot be read. Turn it "
              "on in the Discord Developer Portal (Bot > Privileged Gateway Intents).");
  }

  // One queue for what can end the login: the ready handler, the gateway task, the timer and a
  // cancel. The first event decides; later ones stay unread.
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
  // An exception that left this coroutine would also pass the sequencer by, and the stages already
  // started would not be stopped; as an Error it takes the normal way back.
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
  // The flag is checked after the hook is set: a cancel that came earlier found no hook of this
  // login to fire, and without this check the login would wait on until another event or its
  // limit.
  if (cancel && cancel->load()) login.send(LoginCancelled{});
  std::optional<LoginEvent> event = co_await login.recv();
  // Cleared once the wait is over, so that a later cancel does not feed a queue nobody reads.
  if (env.cancel_hook) env.cancel_hook->set({});
  // Aborted and joined before the event is looked at, so that the timer has ended on each path
  // below, errors included.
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

  // From here on errors are logged and do not fail the start: the bot runs on without its slash
  // command or its auto-join.
  if (!core->settings.discord.guild_id) {
    core::log(LogLevel::error, "discord",
              "discord.guildId is not set; the slash command is not registered");
  } else {
    const uint64_t guild = *core->settings.discord.guild_id;
    Json command = discord::slash_command_json(core->settings);
    // In spite of its name, the call gives the REST client used for the registration, or an error.
    auto registered_rest = discord::discord_core(*core);
    if (!registered_rest) {
      core::log(LogLevel::error, "discord",
                "could not register the slash command: " + registered_rest.error());
    } else {
      (*registered_rest)->set_application_id(app->id);
      Json commands = Json::array();
      commands.push_back(std::move(command));
      // The overwrite replaces the bot's whole command list in this guild, so a command left from
      // an earlier name goes away and repeated starts add no duplicates.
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
  // Filled in before Run copies the pointer into its own member; the game and browser stages use
  // it without a test.
  if (!env.pc) env.pc = system_pc_side();
  auto run = std::make_shared<Run>(std::move(data), std::move(engine), std::move(env), executor);
  Result<void> started = co_await run->start();
  // The sequencer has already stopped the stages that started, so the run can simply be dropped.
  if (!started) co_return Error(started.error());
  ServiceEvents events = std::move(run->events);
  co_return StartedRun{std::move(run), std::move(events)};
}

AppLauncher::AppLauncher(std::filesystem::path data_dir, engine::LlmEngineRef engine,
                         ServicesEnvironment env)
    : data_dir_(std::move(data_dir)), engine_(std::move(engine)), env_(std::move(env)) {
  // Made here, before the first start: every start gets a copy of env_ with the same hook, which
  // is the one cancel() fires.
  if (!env_.cancel_hook) env_.cancel_hook = std::make_shared<CancelHook>();
}

asio::awaitable<Result<StartedRun>> AppLauncher::start() {
  // The members are copied into the call, not moved, so that start() can be called again on the
  // same launcher.
  return start_all_services(data_dir_, engine_, env_);
}

std::vector<std::string> AppLauncher::secret_values() {
  return core::secret_values(core::secret_store(core::secrets_path(data_dir_)));
}

// Belongs before a start that follows a cancel: with the engine's flag still set, start_discord
// would answer "cancelled".
void AppLauncher::clear_cancel() { engine::clear_cancel(*engine_); }

void AppLauncher::cancel() {
  // The engine comes first, the hook second: a login that sets its hook only after fire() still
  // finds the engine's cancel flag in its own check.
  engine::cancel(*engine_);
  env_.cancel_hook->fire();
}

Json AppLauncher::llm_status() { return engine::llm_status_json(engine::llm_status(*engine_)); }

asio::awaitable<Result<void>> AppLauncher::cleanup() {
  // Acts only on an engine left in the failed state; one in another state is not touched and the
  // answer is Ok.
  if (engine::llm_status(*engine_).state != engine::LlmState::failed) co_return Ok();
  co_return co_await engine::stop_llm(engine_);
}

}  // namespace halvik::services
