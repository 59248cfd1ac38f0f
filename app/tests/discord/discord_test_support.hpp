#pragma once

// What the Discord side's tests share: a voice driver of our own in place of
// lib/discord's (connections whose handlers the test drives and whose tracks
// the test ends), a fixture with a Discord core on a worker link whose
// session is live without a socket, and readers of what the worker was sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "conversation/events.hpp"
#include "core/settings.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/services.hpp"
#include "discord/voice_driver.hpp"
#include "discord/voice_receive.hpp"
#include "discord_client/cache.hpp"
#include "worker/worker_test_support.hpp"

namespace halvik::discord::testing {

using worker::testing::eventually;
using worker::testing::IoThreads;
using worker::testing::LiveClient;
using worker::testing::LogCapture;

class FakeTrack : public Track {
 public:
  explicit FakeTrack(std::vector<uint8_t> wav) : wav(std::move(wav)) {}
  // As a real track does, a handler added after its event was raised hears it
  // at once: the playback task adds its handlers after the track is listed.
  void add_event(TrackEvent event, std::shared_ptr<TrackEventHandler> handler) override {
    {
      std::lock_guard lock(mu);
      handlers.emplace_back(event, handler);
      if (std::find(raised.begin(), raised.end(), event) == raised.end()) return;
    }
    handler->on_track_event(event, "");
  }
  void stop() override {
    {
      std::lock_guard lock(mu);
      stops += 1;
    }
    raise(TrackEvent::kEnd);
  }
  // Calls the handlers registered for `event`.
  void raise(TrackEvent event) {
    std::vector<std::shared_ptr<TrackEventHandler>> list;
    {
      std::lock_guard lock(mu);
      raised.push_back(event);
      for (auto& [e, h] : handlers)
        if (e == event) list.push_back(h);
    }
    for (auto& h : list) h->on_track_event(event, "");
  }
  int stop_count() {
    std::lock_guard lock(mu);
    return stops;
  }
  size_t handler_count() {
    std::lock_guard lock(mu);
    return handlers.size();
  }

  const std::vector<uint8_t> wav;

 private:
  std::mutex mu;
  std::vector<std::pair<TrackEvent, std::shared_ptr<TrackEventHandler>>> handlers;
  std::vector<TrackEvent> raised;
  int stops = 0;
};

class FakeConnection : public VoiceConnection {
 public:
  explicit FakeConnection(uint64_t guild) : guild_(guild) {}
  uint64_t guild_id() const override { return guild_; }
  boost::asio::awaitable<VoiceConnectionGuard> lock() override {
    auto held = std::make_shared<base::AsyncMutex::Guard>(co_await mutex.lock());
    co_return VoiceConnectionGuard(held);
  }
  void add_global_event(VoiceEventKind kind, std::shared_ptr<VoiceEventHandler> handler) override {
    std::lock_guard lock(mu_);
    handlers_[kind].push_back(std::move(handler));
  }
  void remove_all_global_events() override {
    std::lock_guard lock(mu_);
    handlers_.clear();
  }
  std::shared_ptr<Track> play(std::vector<uint8_t> wav) override {
    auto track = std::make_shared<FakeTrack>(std::move(wav));
    std::lock_guard lock(mu_);
    tracks_.push_back(track);
    return track;
  }

  // Delivers an event to the handlers of its kind, as the driver's strand does.
  void emit(const VoiceEvent& event) {
    VoiceEventKind kind = static_cast<VoiceEventKind>(event.index());
    std::vector<std::shared_ptr<VoiceEventHandler>> list;
    {
      std::lock_guard lock(mu_);
      list = handlers_[kind];
    }
    for (auto& h : list) h->on_voice_event(event);
  }
  size_t handler_count(VoiceEventKind kind) {
    std::lock_guard lock(mu_);
    return handlers_[kind].size();
  }
  std::vector<std::shared_ptr<FakeTrack>> tracks() {
    std::lock_guard lock(mu_);
    return tracks_;
  }

  base::AsyncMutex mutex;
  uint64_t channel = 0;

 private:
  uint64_t guild_;
  std::mutex mu_;
  std::map<VoiceEventKind, std::vector<std::shared_ptr<VoiceEventHandler>>> handlers_;
  std::vector<std::shared_ptr<FakeTrack>> tracks_;
};

class FakeVoiceDriver : public VoiceDriver {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<VoiceConnection>>> join(uint64_t guild,
                                                                        uint64_t channel) override {
    std::lock_guard lock(mu_);
    calls_.push_back("join " + std::to_string(guild) + " " + std::to_string(channel));
    if (fail_next_) {
      fail_next_ = false;
      co_return Error("the voice server did not answer");
    }
    auto& conn = connections_[guild];
    if (!conn) conn = std::make_shared<FakeConnection>(guild);
    conn->channel = channel;
    co_return std::shared_ptr<VoiceConnection>(conn);
  }
  std::shared_ptr<VoiceConnection> get(uint64_t guild) override { return connection(guild); }
  boost::asio::awaitable<Result<void>> remove(uint64_t guild) override {
    std::lock_guard lock(mu_);
    calls_.push_back("remove " + std::to_string(guild));
    if (connections_.erase(guild) == 0) co_return Error("no connection");
    co_return Ok();
  }

  std::shared_ptr<FakeConnection> connection(uint64_t guild) {
    std::lock_guard lock(mu_);
    auto it = connections_.find(guild);
    return it == connections_.end() ? nullptr : it->second;
  }
  void fail_next_join() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<FakeConnection>> connections_;
  std::vector<std::string> calls_;
  bool fail_next_ = false;
};

// Settings with the defaults and no chat channels.
inline core::Settings test_settings() { return core::Settings{}; }

// A Discord core on a worker link that is live without a socket, the fake
// voice driver, and its conversation events.
class CoreFixture {
 public:
  explicit CoreFixture(core::Settings settings = test_settings(), DiscordCoreServices services = {},
                       bool worker_live = true)
      : driver(std::make_shared<FakeVoiceDriver>()) {
    if (worker_live) link.go_live();
    if (!services.voice_driver) services.voice_driver = driver;
    auto made = new_discord_core(io.context(), clock, std::move(settings), "secret-token",
                                 link.client, std::move(*link.events), std::move(services));
    core = std::move(made.core);
    events = std::move(made.events);
  }
  // As a run's stop does before it lets the core go: every task of the
  // core is ended and awaited.
  ~CoreFixture() {
    if (core) run(close_core_tasks(*core));
  }
  CoreFixture(const CoreFixture&) = delete;
  CoreFixture& operator=(const CoreFixture&) = delete;

  // The conversation events sent so far.
  std::vector<conversation::ConversationEvent> conversation() {
    std::vector<conversation::ConversationEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Waits until at least `count` conversation events have been sent since
  // the last take, for events a task sends on another thread; returns them
  // (fewer on a time-out, which the caller's check reports).
  std::vector<conversation::ConversationEvent> conversation_eventually(size_t count) {
    std::vector<conversation::ConversationEvent> got;
    eventually([&] {
      for (auto& e : conversation()) got.push_back(std::move(e));
      return got.size() >= count;
    });
    return got;
  }
  // Takes what the worker was sent off the wire: texts and audio frames.
  void drain() {
    while (auto m = link.wire.try_recv()) {
      if (m->kind == worker::WsMessage::Kind::text) {
        texts.push_back(nlohmann::json::parse(m->data));
      } else {
        binaries.push_back(m->data);
      }
    }
  }
  // The worker's text messages sent since the last call, parsed.
  std::vector<nlohmann::json> sent_json() {
    drain();
    return std::exchange(texts, {});
  }
  // Waits until at least `count` text messages have been sent since the last
  // take, for messages a task sends on another thread; returns them (fewer on
  // a time-out, which the caller's size check reports).
  std::vector<nlohmann::json> sent_json_eventually(size_t count) {
    std::vector<nlohmann::json> got;
    eventually([&] {
      for (auto& j : sent_json()) got.push_back(std::move(j));
      return got.size() >= count;
    });
    return got;
  }
  // The audio frames sent since the last call.
  std::vector<std::string> audio() {
    drain();
    return std::exchange(binaries, {});
  }
  // The "type" of each text message sent so far, with the id, user, speaker
  // or channel it names: "voice_join 5", "tts_played r1", ...
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& j : sent_json()) {
      std::string line = j.value("type", "?");
      for (const char* key : {"id", "speaker", "user", "channel"}) {
        if (j.contains(key) && j[key].is_string()) line += " " + j[key].get<std::string>();
      }
      out.push_back(line);
    }
    return out;
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return io.run(std::move(a));
  }

  base::FakeClock clock;  // outlives the tasks that sleep on it
  IoThreads io{2};
  LiveClient link;
  std::shared_ptr<FakeVoiceDriver> driver;
  DiscordCoreRef core;
  ConversationEvents events;
  std::vector<nlohmann::json> texts;  // not yet taken by sent_json
  std::vector<std::string> binaries;  // not yet taken by audio
};

// Puts the bot in a voice channel as a join leaves it (without the driver).
inline std::shared_ptr<ReceiveState> enter_voice(DiscordCore& core, uint64_t guild,
                                                 uint64_t channel) {
  auto receive = std::make_shared<ReceiveState>();
  core.current_voice.with([&](std::optional<CurrentVoice>& v) {
    v = CurrentVoice{receive, std::make_shared<std::atomic<bool>>(true), guild, channel};
  });
  return receive;
}

// The kind of an event, as its type is named.
inline std::string event_name(const conversation::ConversationEvent& e) {
  static const char* const kNames[] = {
      "BotIdentity", "VoiceJoined", "Reset",           "SpeechStart", "SpeakingEnd",
      "Partial",     "Final",       "AnswerStarted",   "AnswerDone",  "Stop",
      "ChatMessage", "ReplyText",   "AddressedResult", "RankResult",  "WorkerDisconnected",
      "AnswerQueued"};
  return kNames[e.index()];
}
inline std::vector<std::string> event_names(
    const std::vector<conversation::ConversationEvent>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(event_name(e));
  return out;
}

}  // namespace halvik::discord::testing
