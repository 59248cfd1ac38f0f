#pragma once

// Whole runs of the services through the administration interface, with
// nothing faked but the outside world:
//  * the fake Discord (gateway and REST); a thread of the fixture plays
//    Discord's part in a voice join (each Update Voice State of the bot is
//    answered with its voice state and the fake voice server's address) and
//    sends the server's guild after each login;
//  * the fake voice server;
//  * the fake voice worker program, named in the settings as a user names
//    the real one;
//  * the fake engine, installed where the engine's command belongs.
// A real AdminApi over a temporary data folder runs the real controller on a
// shared io_context, exactly as the application does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_api.hpp"
#include "admin/application.hpp"
#include "admin/service_commands.hpp"
#include "base/json.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "discord_client/fake_discord.hpp"
#include "discord_client/fake_voice_server.hpp"
#include "discord_side.hpp"
#include "engine/engine_fixture.hpp"
#include "platform/process.hpp"
#include "testing/temp_dir.hpp"
#include "worker/fake_worker.hpp"
#include "worker/worker_test_support.hpp"

namespace halvik::integration {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

inline constexpr uint64_t kRunGuild = 1180000000000000011ull;
inline constexpr uint64_t kRunChannel = 1190000000000000014ull;
inline constexpr uint64_t kRunBot = 1090000000000000030ull;
inline constexpr uint64_t kRunSpeaker = 1090000000000000031ull;
inline constexpr const char* kRunToken =
    "MTA5MDAwMDAwMDAwMDAwMDAzMA.GxYzAb.run-token-for-the-fake-discord";

inline uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

using platform::process_alive;

// The processes whose parent is this test process (zombies included).
inline std::vector<std::string> child_processes() {
  std::vector<std::string> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while the folder is listed is not a child left.
    auto st = platform::process_status(std::atoi(name.c_str()));
    if (st && st->parent == self) out.push_back(name + " (" + st->name + ") " + st->state);
  }
  return out;
}

// Its members are open to the tables of cases that arrange a run.
class RunFixture : public ::testing::Test {
 public:
  explicit RunFixture(discord_client::fake::FakeVoiceServerOptions voice_options = {})
      : engine_install(data), voice(std::move(voice_options)) {}

  // False: the test drives the administration interface from outside.
  virtual bool with_api() const { return true; }
  fs::path location() const { return tmp / "appdata" / "HalvikBot" / "location.json"; }

  // The administration interface over the fake Discord's gateway and the
  // given REST address; built again, it finds the folder chosen before.
  void build_api(const std::string& rest_base) {
    admin::AdminDependencies dependencies;
    dependencies.discord_api_base = rest_base;
    dependencies.discord_gateway_url = discord.gateway_url();
    admin::RealServicesOptions options;
    options.login_limit = login_limit;
    dependencies.services = admin::real_services_factory(io.context(), dependencies, options);
    api = admin::new_admin_api(location(), core::installed_logger(), std::move(dependencies));
  }

  void SetUp() override {
    ::setenv("APPDATA", (tmp / "appdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp / "appdata").c_str(), 1);
    ::unsetenv("HALVIK_DATA_DIR");
    ::unsetenv("HALVIK_DISCORD_TOKEN");
    worker::testing::test_logger();
    if (with_api()) {
      build_api(discord.rest_url());
      auto chosen = call("folder_choose", {{"path", data.string()}});
      ASSERT_TRUE(chosen) << chosen.error();
    }

    settings = {
        {"discord",
         {{"guildId", std::to_string(kRunGuild)}, {"voiceChannelId", std::to_string(kRunChannel)}}},
        {"voiceWorker",
         {{"python", worker::testing::FakeWorker::program()},
          {"cwd", fake_worker.dir().string()},
          {"args", Json::array({"--fake-dir", fake_worker.dir().string()})}}},
        {"llm", {{"port", engine_port}}},
        {"features", {{"browser", false}}}};
    fs::create_directories(core::secrets_path(data).parent_path());
    ASSERT_TRUE(
        core::set_secret(core::secret_store(core::secrets_path(data)), "discordToken", kRunToken));
    engine_install.set_control(Json::object());

    discord.set_ready_user({{"id", std::to_string(kRunBot)},
                            {"username", "halvik"},
                            {"discriminator", "0"},
                            {"bot", true}});
    discord.set_ready_guilds(
        Json::array({{{"id", std::to_string(kRunGuild)}, {"unavailable", true}}}));
    discord.set_rest_reply("GET", "/oauth2/applications/@me",
                           {200, {{"id", "2000"}, {"flags", 0}}});
    discord.set_rest_reply("GET", "/gateway/bot",
                           {200,
                            {{"url", discord.gateway_url()},
                             {"shards", 1},
                             {"session_start_limit",
                              {{"total", 1000},
                               {"remaining", 999},
                               {"reset_after", 14400000},
                               {"max_concurrency", 1}}}}});
    discord.set_rest_reply("GET", "/channels/" + std::to_string(kRunChannel),
                           {200,
                            {{"id", std::to_string(kRunChannel)},
                             {"type", 2},
                             {"guild_id", std::to_string(kRunGuild)},
                             {"name", "회의실"}}});
    discord.set_rest_reply("PUT",
                           "/applications/2000/guilds/" + std::to_string(kRunGuild) + "/commands",
                           {200, Json::array()});
    // The worker answers the bot's voice join with one person's partial
    // transcript; its records carry monotonic times.
    fake_worker.set_connections(
        Json::array({{{"on", {{"voice_join", Json::array({speech_start(1), partial(1)})}}}}}),
        {{"stamp_records", true}});
    responder = std::thread([this] { play_discord(); });
  }

  void TearDown() override {
    if (api && !left_running) {
      auto state = dashboard().value("state", "");
      if (state == "running" || state == "starting") (void)call("service_stop");
      (void)io.run(api->stop_everything(), std::chrono::seconds(200));
    }
    stopping = true;
    if (responder.joinable()) responder.join();
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  static Json speech_start(int utt) {
    return {{"json",
             {{"type", "speech_start"}, {"speaker", std::to_string(kRunSpeaker)}, {"utt", utt}}}};
  }
  static Json partial(int utt) {
    return {{"json",
             {{"type", "partial"},
              {"speaker", std::to_string(kRunSpeaker)},
              {"utt", utt},
              {"text", "할비크 오늘 날씨 알려 줘"}}}};
  }

  void write_settings() {
    fs::create_directories(core::settings_path(data).parent_path());
    std::ofstream(core::settings_path(data), std::ios::binary) << settings.dump(2);
  }

  Result<Json> call(std::string command, Json args = Json::object()) {
    return io.run(api->call(std::move(command), std::move(args)), std::chrono::seconds(120));
  }
  Json dashboard() {
    auto d = call("dashboard");
    EXPECT_TRUE(d) << d.error();
    return d ? *d : Json::object();
  }
  // Polls the dashboard until `cond` holds (or `limit` passes); the last one.
  template <class F>
  Json dashboard_until(F cond, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Json d = dashboard();
    while (!cond(d) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      d = dashboard();
    }
    return d;
  }
  // The dashboard once the services are at rest (neither starting nor
  // stopping).
  Json at_rest(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return dashboard_until(
        [](const Json& d) { return d["state"] != "starting" && d["state"] != "stopping"; }, limit);
  }
  // The dashboard once the start has ended.
  Json started() {
    return dashboard_until([](const Json& d) { return d.value("state", "") != "starting"; });
  }

  // The engine's commands, each as "launch" or "stop", with their times.
  std::vector<std::pair<std::string, uint64_t>> engine_commands() const {
    std::vector<std::pair<std::string, uint64_t>> out;
    std::istringstream in(engine::testing::read_text(engine_install.bin() / "commands.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      const auto args = j.value("args", std::vector<std::string>{});
      const bool stop = std::find(args.begin(), args.end(), "--stop") != args.end();
      out.emplace_back(stop ? "stop" : "launch", j.value("ns", uint64_t{0}));
    }
    return out;
  }
  std::vector<std::string> engine_command_names() const {
    std::vector<std::string> out;
    for (const auto& [name, at] : engine_commands()) out.push_back(name);
    return out;
  }
  // The engine servers that are still alive.
  std::vector<int> engine_servers() const {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(engine_install.bin(), ec)) {
      if (e.path().filename().string().rfind("server-", 0) != 0) continue;
      const int pid = std::atoi(engine::testing::read_text(e.path()).c_str());
      if (process_alive(pid)) out.push_back(pid);
    }
    return out;
  }
  // The process ids of every start of the worker.
  std::vector<int> worker_pids() const {
    std::vector<int> out;
    for (const auto& r : fake_worker.records_of("start")) out.push_back(r.value("pid", 0));
    return out;
  }
  std::vector<int> live_worker_pids() const {
    std::vector<int> out;
    for (int pid : worker_pids()) {
      if (process_alive(pid)) out.push_back(pid);
    }
    return out;
  }

  // The worker processes the supervisor started (by its log), also those
  // that ended before the program could record its start.
  static std::vector<int> supervised_worker_pids(const worker::testing::LogCapture& log) {
    std::vector<int> out;
    const std::string start = "INFO voice worker started pid=Some(";
    for (const auto& l : log.lines()) {
      if (l.rfind(start, 0) == 0) out.push_back(std::atoi(l.c_str() + start.size()));
    }
    return out;
  }

  // Nothing of a run is left: no child process, no engine server, no worker.
  void expect_nothing_left(const std::string& where) {
    EXPECT_TRUE(worker::testing::eventually([&] { return child_processes().empty(); }, 5000ms))
        << where << ": children left: " << ::testing::PrintToString(child_processes());
    EXPECT_EQ(live_worker_pids(), std::vector<int>{}) << where;
    EXPECT_EQ(engine_servers(), std::vector<int>{}) << where;
  }

  // Discord's side of the run: the guild after each login and the answers
  // to the bot's voice state requests.
  void play_discord() {
    size_t identifies = 0, answered = 0;
    while (!stopping) {
      const size_t seen = discord.received_op(2).size();
      for (; identifies < seen; ++identifies) {
        if (send_guild) discord.dispatch("GUILD_CREATE", run_guild());
      }
      auto requests = discord.received_op(4);
      for (; answered < requests.size(); ++answered) {
        const Json& d = requests[answered].d;
        if (hold_voice && !d["channel_id"].is_null()) continue;
        answer_voice_state_request(discord, d, answered + 1, kRunBot, voice.endpoint());
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // The server the fake Discord sends after each login.
  virtual Json run_guild() const { return guild(); }
  static Json guild() {
    Json g = {{"id", std::to_string(kRunGuild)}, {"name", "집"}};
    g["members"] = Json::array();
    for (auto [id, name] : {std::pair{kRunBot, "halvik"}, std::pair{kRunSpeaker, "스피커"}}) {
      g["members"].push_back(
          {{"user", {{"id", std::to_string(id)}, {"username", name}, {"bot", id == kRunBot}}}});
    }
    g["voice_states"] = Json::array({{{"user_id", std::to_string(kRunSpeaker)},
                                      {"channel_id", std::to_string(kRunChannel)},
                                      {"session_id", "s"}}});
    return g;
  }

  // Which of the log lines since the capture contain `part`.
  static bool logged(const worker::testing::LogCapture& log, const std::string& line) {
    for (const auto& l : log.lines()) {
      if (l == line) return true;
    }
    return false;
  }

  std::chrono::nanoseconds login_limit = std::chrono::seconds(60);
  halvik::testing::TempDir tmp;
  fs::path data = tmp / "data";
  engine::testing::ReservedPort engine_reserved;
  uint16_t engine_port = engine_reserved.port();
  engine::testing::FakeInstall engine_install;
  discord_client::fake::FakeDiscord discord;
  discord_client::fake::FakeVoiceServer voice;
  worker::testing::FakeWorker fake_worker;
  worker::testing::IoThreads io{4};
  std::shared_ptr<admin::AdminApi> api;
  Json settings;
  std::thread responder;
  std::atomic<bool> stopping{false};
  std::atomic<bool> send_guild{true};
  std::atomic<bool> hold_voice{false};  // voice joins go unanswered
  bool left_running = false;
};

}  // namespace halvik::integration
