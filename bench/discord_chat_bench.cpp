// Chat on the Discord side:
//  - a chat message from the fake Discord's gateway socket until the fake
//    voice worker has read its chat_message from the worker link's socket
//    (both stamped with CLOCK_MONOTONIC; goal: median under 1 ms);
//  - split_message of a 100,000-character answer (goal: under 1 ms).
// The fake worker program is looked for beside this benchmark, then in
// $HALVIK_FAKE_VOICE_WORKER (it is built with the tests).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "discord/chat.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/gateway_events.hpp"
#include "discord_client/fake_discord.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/rest.hpp"
#include "testing/temp_dir.hpp"
#include "testing/worker/fake_worker_link.hpp"
#include "worker/worker_client.hpp"

namespace {

namespace asio = boost::asio;
namespace dc = discord_client;
using namespace halvik;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr uint64_t kGuild = 1180000000000000001ull;
constexpr uint64_t kChat = 1200000000000000001ull;
constexpr uint64_t kBot = 1090000000000000020ull;

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

// The fake Discord, the fake worker, and a Discord core between them.
struct ChatPath {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  testing::TempDir dir;
  dc::fake::FakeDiscord discord;
  testing::FakeWorkerLink worker{io.get_executor()};
  worker::WorkerClientRef client;
  discord::DiscordCoreRef core;
  std::optional<discord::ConversationEvents> conversation;
  std::shared_ptr<dc::Gateway> gateway;
  base::TaskHandle<void> gateway_task;
  std::string error;
  size_t record_offset = 0;

  ChatPath() {
    auto program = testing::fake_worker_program_near_self();
    if (!program) {
      error = program.error();
      return;
    }
    std::ofstream(dir / "script.json") << R"({"runs":[{"stamp_records":true,"connections":[{}]}]})";
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    if (auto started = worker.start(testing::fake_worker_process(*program, dir.path())); !started) {
      error = started.error();
      return;
    }
    client = worker.client();
    worker.connect();

    core::Settings settings;
    settings.discord.guild_id = kGuild;
    core::ChatChannelEntry chat;
    chat.id = kChat;
    settings.chat_channels = {chat};
    auto made = discord::new_discord_core(io, base::system_clock(), settings, "bench-token", client,
                                          worker.take_events());
    core = made.core;
    conversation.emplace(std::move(made.events));
    core->message_content = true;
    discord.set_ready_user({{"id", std::to_string(kBot)},
                            {"username", "halvik"},
                            {"discriminator", "0"},
                            {"bot", true}});
    dc::GatewayOptions options;
    options.url = discord.gateway_url();
    options.token = "bench-token";
    options.intents = 0x8281;
    auto handler = std::make_shared<discord::BotEventHandler>(
        core, [c = core](const dc::Ready& r) { discord::gateway_ready(*c, r.user); });
    gateway = std::make_shared<dc::Gateway>(io.get_executor(), options, handler);
    dc::RestOptions rest;
    rest.base_url = discord.rest_url();
    rest.token = "bench-token";
    discord::bind_gateway_client(*core, std::make_shared<dc::RestClient>(io.get_executor(), rest),
                                 gateway);
    gateway_task = base::spawn_task(
        io.get_executor(), [g = gateway]() -> asio::awaitable<void> { (void)co_await g->run(); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until &&
           !(core->bot_user_id.filled() && worker::worker_status(*client))) {
      std::this_thread::sleep_for(5ms);
    }
    if (!core->bot_user_id.filled() || !worker::worker_status(*client)) {
      error = "the gateway or the worker link did not come up";
    }
  }

  // The stamp of the worker's record of the chat_message with `text`.
  std::optional<uint64_t> worker_read_at(const std::string& text) {
    std::ifstream in(dir / "record.jsonl");
    in.seekg(static_cast<std::streamoff>(record_offset));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      record_offset += line.size() + 1;
      Json r = Json::parse(line, nullptr, false);
      if (!r.is_object() || r.value("event", "") != "text") continue;
      Json m = Json::parse(r.value("data", ""), nullptr, false);
      if (m.is_object() && m.value("type", "") == "chat_message" && m.value("text", "") == text) {
        return r.value("ns", uint64_t{0});
      }
    }
    return std::nullopt;
  }

  ~ChatPath() {
    if (core) discord::shutdown_gateway(*core);
    if (gateway_task.valid()) {
      asio::co_spawn(io, gateway_task.join(), asio::use_future).wait_for(10s);
    }
    gateway.reset();
    core.reset();
    worker.stop();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

void BM_ChatMessageToWorker(benchmark::State& state) {
  ChatPath path;
  if (!path.error.empty()) {
    state.SkipWithError(path.error.c_str());
    return;
  }
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string text = fmt::format("할비크 벤치 메시지 {}", ++n);
    const uint64_t sent_at = monotonic_ns();
    path.discord.dispatch("MESSAGE_CREATE",
                          {{"id", std::to_string(1300000000000000000ull + n)},
                           {"channel_id", std::to_string(kChat)},
                           {"guild_id", std::to_string(kGuild)},
                           {"author", {{"id", "1090000000000000022"}, {"username", "hana"}}},
                           {"content", text},
                           {"timestamp", "2025-03-07T07:26:40.000000+00:00"}});
    std::optional<uint64_t> read_at;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!read_at && std::chrono::steady_clock::now() < until) {
      read_at = path.worker_read_at(text);
      if (!read_at) std::this_thread::sleep_for(100us);
    }
    if (!read_at) {
      state.SkipWithError("the worker never read the chat message");
      return;
    }
    state.SetIterationTime(static_cast<double>(*read_at - sent_at) / 1e9);
    while (path.conversation->try_recv()) {
    }
  }
}
BENCHMARK(BM_ChatMessageToWorker)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

std::string long_answer() {
  std::string out;
  size_t chars = 0;
  for (int i = 0; chars < 100000; ++i) {
    std::string piece = i % 9 == 8 ? "\n" : (i % 2 ? "대답의 한 부분 " : "word ");
    out += piece;
    chars += i % 9 == 8 ? 1 : (i % 2 ? 9 : 5);
  }
  return out;
}

void BM_SplitLongAnswer(benchmark::State& state) {
  const std::string text = long_answer();
  for (auto _ : state) {
    auto parts = discord::split_message(text, 2000);
    benchmark::DoNotOptimize(parts);
  }
}
BENCHMARK(BM_SplitLongAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
