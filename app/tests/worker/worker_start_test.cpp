/*
 * Covers the steps around starting the worker: merging environment lists, choosing the recordings
 * folder and holding the client link back until the process reports ready. The link tests feed
 * process events through a broadcast channel into worker_link_task and then look at the task scope
 * and the fake clock to see whether the link was started.
 */
#include "worker/worker_start.hpp"

#include <gtest/gtest.h>

#include "base/task_scope.hpp"
#include "core/settings.hpp"
#include "worker/worker_test_support.hpp"

namespace halvik::worker {
namespace {

using namespace std::chrono_literals;

TEST(WorkerStartTest, ExtendEnvReplacesInListOrder) {
  std::map<std::string, std::string> env = {{"A", "0"}, {"Z", "z"}};
  // A is set to 1 and then to 3, so the later entry wins; Z is not listed and stays.
  extend_env({{"A", "1"}, {"B", "2"}, {"A", "3"}}, env);
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "3"}, {"B", "2"}, {"Z", "z"}}));
}

TEST(WorkerStartTest, RecordingsFolderOnlyWhenRecording) {
  core::Settings settings;
  EXPECT_EQ(recordings_dir("/data", settings), std::nullopt);
  settings.voice.record = true;
  EXPECT_EQ(recordings_dir("/data", settings), std::filesystem::path("/data") / "recordings");
}

class WorkerLinkTaskTest : public ::testing::Test {
 protected:
  WorkerLinkTaskTest() {
    WorkerClientConfig cfg;
    cfg.url = "not an address";  // every session fails at once, then waits
    auto started = start_worker_client(cfg, clock);
    client = started.client;
  }
  // The client is stopped first so that a link task waiting to reconnect can end before the scope
  // is closed.
  ~WorkerLinkTaskTest() override {
    stop_worker_client(*client);
    io.run(tasks.close());
  }

  base::FakeClock clock;  // outlives the tasks that sleep on it
  testing::IoThreads io;
  base::TaskScope tasks{io.executor()};
  base::Broadcast<WorkerProcessEvent> channel{64};
  WorkerClientRef client;
};

TEST_F(WorkerLinkTaskTest, StartsTheLinkOnTheFirstReadyAfterExitsAndLostEvents) {
  auto events = channel.subscribe();
  // The channel holds 64 events, so the receiver has lost some before it reads. The task must
  // carry on past that gap to reach Ready.
  for (int i = 0; i < 70; ++i) channel.send(Exited{1});  // more than the receiver keeps
  channel.send(Ready{});
  io.run(worker_link_task(std::move(events), client, tasks));
  // The link task runs in the scope: its first session failed and it waits
  // to reconnect.
  EXPECT_TRUE(testing::eventually([&] { return clock.waiter_count() == 1; }));
  EXPECT_EQ(tasks.children(), std::vector<std::string>{"worker link"});
}

TEST_F(WorkerLinkTaskTest, EndsWithoutTheLinkWhenTheChannelCloses) {
  auto events = channel.subscribe();
  channel.send(Exited{std::nullopt});
  channel.close();
  io.run(worker_link_task(std::move(events), client, tasks));
  // Nothing signals that a link was not started, so this watches for 100 ms of real time.
  EXPECT_FALSE(testing::eventually([&] { return clock.waiter_count() > 0; }, 100ms));
  EXPECT_TRUE(tasks.children().empty());
}

}  // namespace
}  // namespace halvik::worker
