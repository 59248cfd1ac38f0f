// The Discord side's use of the link, through a small stand-in: voice goes
// out through send_audio named by the user ID, and speech chunks of queued
// requests are kept ordered by chunk number.

#include <gtest/gtest.h>

#include <map>

#include "base/task.hpp"
#include "base/task_scope.hpp"
#include "worker/fake_worker.hpp"
#include "worker/worker_start.hpp"

namespace halvik::worker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;

class DiscordSideDouble {
 public:
  explicit DiscordSideDouble(WorkerClientRef client) : client_(std::move(client)) {}

  void queue_speech(const std::string& id) { queued_[id]; }

  // One decoded block of a speaker's PCM.
  void on_voice_event(uint64_t user, std::span<const int16_t> pcm) {
    send_audio(*client_, std::to_string(user), pcm);
  }

  void on_worker_event(const WorkerEvent& event) {
    if (const auto* audio = std::get_if<TtsAudio>(&event)) {
      auto it = queued_.find(audio->id);
      if (it == queued_.end()) return;  // no queued request: dropped
      it->second[audio->chunk] = audio->payload;
      ++said_;
    }
    if (const auto* done = std::get_if<TtsDone>(&event)) done_.push_back(*done);
  }

  const std::map<uint32_t, std::string>& chunks(const std::string& id) { return queued_[id]; }
  int said() const { return said_; }
  const std::vector<TtsDone>& done() const { return done_; }

 private:
  WorkerClientRef client_;
  std::map<std::string, std::map<uint32_t, std::string>> queued_;
  int said_ = 0;
  std::vector<TtsDone> done_;
};

TEST(DiscordSideTest, VoiceOutAndSpeechChunksIn) {
  base::FakeClock clock;  // outlives the tasks that sleep on it
  testing::IoThreads io{3};
  testing::FakeWorker fake;
  auto chunk = [](const char* id, int n, const char* hex) {
    return Json{{"speech", {{"id", id}, {"chunk", n}, {"hex", hex}}}};
  };
  fake.set_connections(Json::array({{{"on",
                                      {{"tts", Json::array({chunk("$id", 2, "02"),
                                                            chunk("$id", 0, "00"),
                                                            chunk("$id", 1, "01"),
                                                            chunk("$id", 1, "11"),
                                                            chunk("other", 0, "ff"),
                                                            {{"json",
                                                              {{"type", "tts_done"},
                                                               {"id", "$id"},
                                                               {"chunks", 3},
                                                               {"cancelled", false},
                                                               {"failed", false}}}}})}}}}}));
  auto prepared = prepare_worker_process(fake.process(clock));
  ASSERT_TRUE(prepared);
  WorkerProcess proc = std::move(*prepared);
  auto proc_events = subscribe_process_events(proc);
  start_worker_process(proc, io.executor());

  WorkerClientConfig cfg;
  cfg.url = worker_url(proc);
  cfg.token = proc.run_token;
  cfg.verify_listener = worker_listener_check(proc);
  auto started = start_worker_client(cfg, clock);
  // The services start the link on the first Ready.
  base::TaskScope services(io.executor());
  auto starter =
      base::spawn_task(io.executor(), [e = proc_events, c = started.client, &services]() mutable {
        return worker_link_task(std::move(e), c, services);
      });
  DiscordSideDouble discord(started.client);

  auto next = [&]() -> WorkerEvent {
    auto f = asio::co_spawn(io.context(), started.events.recv(), asio::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    auto e = f.get();
    EXPECT_TRUE(e.has_value());
    return e ? *e : WorkerEvent(Disconnected{});
  };
  EXPECT_TRUE(std::holds_alternative<Connected>(next()));
  EXPECT_TRUE(io.run(starter.join()));

  const int16_t pcm[] = {256, -2};
  discord.on_voice_event(123456789012345678ull, pcm);
  ASSERT_TRUE(fake.wait_event("binary"));
  EXPECT_EQ(fake.records_of("binary")[0]["hex"],
            "0112313233343536373839303132333435363738"
            "0001feff");

  discord.queue_speech("r1");
  ASSERT_TRUE(send_tts(*started.client, "r1", "말", false));
  while (discord.done().empty()) discord.on_worker_event(next());
  EXPECT_EQ(discord.said(), 4);
  std::map<uint32_t, std::string> expected = {{0, "\x00"s}, {1, "\x11"}, {2, "\x02"}};
  EXPECT_EQ(discord.chunks("r1"), expected);
  EXPECT_EQ(discord.done()[0], (TtsDone{"r1", 3, false, false}));

  stop_worker_client(*started.client);
  io.run(services.close());
  io.run(stop_worker_process(proc));
}

}  // namespace
}  // namespace halvik::worker
