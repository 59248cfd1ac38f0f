#pragma once

// The gateway events this client decodes, delivered to one handler, and the
// dispatcher that decodes them, keeps the cache current and calls the
// handler. Handlers are called on the gateway's strand, one event at a time
// and in the gateway's order; a handler that has slow work to do starts its
// own task.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "discord_client/cache.hpp"
#include "discord_client/fast_events.hpp"
#include "discord_client/types.hpp"

namespace discord_client {

class EventHandler {
 public:
  virtual ~EventHandler() = default;

  virtual void on_ready(const Ready& ready) {}
  virtual void on_resumed() {}
  virtual void on_guild_create(const Guild& guild) {}
  virtual void on_message(const Message& message) {}
  virtual void on_message_update(const MessageUpdate& update) {}
  virtual void on_message_delete(const MessageDelete& deleted) {}
  virtual void on_message_delete_bulk(const MessageDeleteBulk& deleted) {}
  // `old` is the user's previous state in that guild from the cache.
  virtual void on_voice_state_update(const std::optional<VoiceState>& old,
                                     const VoiceState& state) {}
  virtual void on_voice_server_update(const VoiceServerUpdate& update) {}
  virtual void on_interaction(const Interaction& interaction) {}
  // Every dispatch, decoded or not, after the calls above.
  virtual void on_dispatch(std::string_view name, const nlohmann::json& data) {}
  // Whether this handler reads the JSON of `name`'s events (on_dispatch and
  // the decoded objects' `raw`). When it does not, dispatch_text decodes
  // the hot events straight from their text, without a JSON tree: `raw`
  // stays null and on_dispatch is not called for them.
  virtual bool wants_dispatch_json(std::string_view name) const { return true; }
  // Something went wrong that the gateway recovers from by itself (a bad
  // event, a lost connection); the text is for the log.
  virtual void on_warning(std::string_view text) {}
};

class EventDispatcher {
 public:
  EventDispatcher(std::shared_ptr<Cache> cache, std::shared_ptr<EventHandler> handler);
  ~EventDispatcher();

  // Decodes one dispatch (op 0) and hands it on. An event that cannot be
  // decoded is reported to on_warning and skipped.
  void dispatch(std::string_view name, const nlohmann::json& data);
  // The same from the JSON text of the dispatch's data (readable for
  // `readable` bytes from its first, see fast_events.hpp).
  void dispatch_text(std::string_view name, std::string_view data, std::size_t readable);

  const std::shared_ptr<Cache>& cache() const { return cache_; }

 private:
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<EventHandler> handler_;
  std::unique_ptr<FastDecoder> fast_;  // none where the processor lacks what it needs
};

}  // namespace discord_client
