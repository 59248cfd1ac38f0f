// Voice gateway messages of the wrong shape are ignored; the connection goes
// on with the next message.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "discord_client/fake_voice_server.hpp"
#include "discord_client/voice_manager.hpp"

namespace discord_client {
namespace {

namespace asio = boost::asio;
using fake::FakeMainGateway;
using fake::FakeVoiceServer;
using nlohmann::json;

constexpr std::uint64_t kGuild = 82000000000000001;
constexpr std::uint64_t kBot = 82000000000000002;
constexpr std::uint64_t kChannel = 82000000000000010;
constexpr std::uint64_t kAlice = 82000000000000100;

class VoiceOutsideInput : public ::testing::Test {
 protected:
  VoiceOutsideInput() : work_(asio::make_work_guard(io_)) {
    gateway = std::make_shared<FakeMainGateway>(server, kGuild, kBot);
    VoiceManagerOptions options;
    options.user_id = kBot;
    options.endpoint_scheme = "ws";
    manager = std::make_unique<VoiceManager>(io_, gateway, options);
    gateway->bind(manager.get());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~VoiceOutsideInput() override {
    gateway->bind(nullptr);
    manager.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<VoiceConnection> join() {
    auto conn = asio::co_spawn(io_, manager->join(kGuild, kChannel), asio::use_future).get();
    EXPECT_TRUE(conn) << conn.error().text;
    return conn ? *conn : nullptr;
  }

  std::vector<SpeakingStateUpdate> speaking() {
    std::lock_guard lock(mu_);
    return speaking_;
  }
  void record_speaking(VoiceConnection& c) {
    auto h = make_voice_event_handler([this](const VoiceEvent& e) {
      if (auto* s = std::get_if<SpeakingStateUpdate>(&e)) {
        std::lock_guard lock(mu_);
        speaking_.push_back(*s);
      }
    });
    c.add_global_event(VoiceEventKind::kSpeakingStateUpdate, h);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<SpeakingStateUpdate> speaking_;

 public:
  FakeVoiceServer server;
  std::shared_ptr<FakeMainGateway> gateway;
  std::unique_ptr<VoiceManager> manager;
};

TEST_F(VoiceOutsideInput, SpeakingUpdatesWithNumbersOutOfRangeAreIgnored) {
  auto conn = join();
  ASSERT_TRUE(conn);
  record_speaking(*conn);
  const std::vector<std::pair<const char*, json>> bad = {
      {"ssrc a huge float", {{"ssrc", 1e300}, {"speaking", 1}, {"user_id", "1"}}},
      {"ssrc a fraction", {{"ssrc", 5.5}, {"speaking", 1}, {"user_id", "1"}}},
      {"ssrc negative", {{"ssrc", -1}, {"speaking", 1}, {"user_id", "1"}}},
      {"ssrc beyond 32 bits", {{"ssrc", 4294967296ull}, {"speaking", 1}, {"user_id", "1"}}},
      {"ssrc a string", {{"ssrc", "7"}, {"speaking", 1}, {"user_id", "1"}}},
      {"speaking negative fraction", {{"ssrc", 7}, {"speaking", -1.5}, {"user_id", "1"}}},
      {"speaking an object", {{"ssrc", 7}, {"speaking", json::object()}, {"user_id", "1"}}},
  };
  for (const auto& c : bad) server.send_json(5, c.second);
  server.announce_speaker(kAlice, 111);
  ASSERT_TRUE(server.wait_for([&] { return !speaking().empty(); }));
  // The messages arrive in order: the good one came after every bad one.
  auto seen = speaking();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ssrc, 111u);
  EXPECT_EQ(seen[0].user_id, kAlice);
  EXPECT_TRUE(conn->is_connected());
}

}  // namespace
}  // namespace discord_client
