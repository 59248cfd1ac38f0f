// Voice gateway messages, on a real voice connection to our loopback voice
// server: the first byte is the opcode, the rest the message's "d" (JSON
// text). After each message the
// server announces a speaker of its own and the target waits for that event,
// so every message has been handled before the next; a connection the
// messages ended (or that has taken many of them) is joined again. The
// end-to-end session takes the end-to-end opcodes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "discord_client/dave/voice_e2ee.hpp"
#include "discord_client/fake_voice_server.hpp"
#include "discord_client/voice_manager.hpp"
#include "fuzz_input.hpp"

namespace {

namespace asio = boost::asio;
using namespace discord_client;
using nlohmann::json;

constexpr std::uint64_t kGuild = 83000000000000001;
constexpr std::uint64_t kBot = 83000000000000002;
constexpr std::uint64_t kChannel = 83000000000000010;
constexpr std::uint64_t kMarker = 83000000000000100;

class World {
 public:
  World() : work_(asio::make_work_guard(io_)) {
    gateway_ = std::make_shared<fake::FakeMainGateway>(server, kGuild, kBot);
    VoiceManagerOptions options;
    options.user_id = kBot;
    options.endpoint_scheme = "ws";
    options.ip_discovery_timeout = std::chrono::milliseconds(5);
    options.max_dave_protocol_version = dave::kMaxProtocolVersion;
    options.e2ee = dave::make_voice_e2ee_factory();
    manager_ = std::make_unique<VoiceManager>(io_, gateway_, options);
    gateway_->bind(manager_.get());
    thread_ = std::thread([this] { io_.run(); });
  }

  // A connected connection, joined again when needed.
  bool ready() {
    if (conn_ && conn_->is_connected() && !lost_ && ++uses_ < 500) return true;
    lost_ = false;
    uses_ = 0;
    if (conn_) {
      conn_->remove_all_global_events();
      (void)asio::co_spawn(io_, manager_->remove(kGuild), asio::use_future).get();
      conn_.reset();
    }
    auto joined = asio::co_spawn(io_, manager_->join(kGuild, kChannel), asio::use_future).get();
    if (!joined) return false;
    conn_ = *joined;
    auto h = make_voice_event_handler([this](const VoiceEvent& e) {
      if (auto* s = std::get_if<SpeakingStateUpdate>(&e); s && s->user_id == kMarker) {
        std::lock_guard lock(mu_);
        seen_ = std::max(seen_, s->ssrc);
        cv_.notify_all();
      }
    });
    conn_->add_global_event(VoiceEventKind::kSpeakingStateUpdate, h);
    return true;
  }

  // Waits until the messages sent so far have been handled.
  void settle() {
    const std::uint32_t marker = ++marker_;
    server.announce_speaker(kMarker, marker);
    std::unique_lock lock(mu_);
    // A connection busy resuming (or gone) is joined again for the next message.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return seen_ >= marker; }))
      lost_ = true;
  }

  fake::FakeVoiceServer server;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<fake::FakeMainGateway> gateway_;
  std::unique_ptr<VoiceManager> manager_;
  std::thread thread_;
  std::shared_ptr<VoiceConnection> conn_;
  int uses_ = 0;
  bool lost_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t seen_ = 0;
  std::uint32_t marker_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lives for the whole run: the fuzzer ends the process with exit().
  static World* world = new World();
  if (!world->ready()) return 0;
  halvik::fuzz::Input in(data, size);
  const int op = in.byte();
  const std::string text = in.rest();
  json d = json::parse(text, nullptr, false);
  if (d.is_discarded()) return 0;  // the server writes JSON only
  world->server.send_json(op, std::move(d));
  world->settle();
  return 0;
}
