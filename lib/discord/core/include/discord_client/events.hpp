#pragma once

// The gateway events this client decodes, delivered to one handler, and the
// dispatcher that decodes them, keeps the cache current and calls the
// handler. Handlers are called on the gateway's strand, one event at a time
// and in the gateway's order; a handler that has slow work to do starts its
// own task.

#include <cstddef>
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
  // the decoded objects' `raw`). When it does not, the gateway decodes the
  // hot events (fast_events.hpp) straight from their text, without a JSON
  // tree: `raw` stays null and on_dispatch is not called for them.
  virtual bool wants_dispatch_json(std::string_view name) const { return true; }
  // Something went wrong that the gateway recovers from by itself (a bad
  // event, a lost connection); the text is for the log.
  virtual void on_warning(std::string_view text) {}
};

// A hot dispatch decoded straight from its text (fast_events.hpp): one of
// the two is set.
struct DecodedDispatch {
  std::optional<Result<Message>> message;       // MESSAGE_CREATE
  std::optional<Result<MessageUpdate>> update;  // MESSAGE_UPDATE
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

  // Whether `name`'s events are taken decoded from their text: they are
  // among the hot ones and the handler reads no JSON of them.
  bool takes_text(std::string_view name) const;
  // Whether any hot event is.
  bool takes_any_text() const;
  // Hands on a dispatch decoded from its text: the cache and the handler
  // see it as dispatch() shows them the same event; a refusal is reported
  // to on_warning in the same words.
  void dispatch_decoded(DecodedDispatch& decoded);

  const std::shared_ptr<Cache>& cache() const { return cache_; }

 private:
  void message_decoded(const Message& message);
  void update_decoded(const MessageUpdate& update);

  std::shared_ptr<Cache> cache_;
  std::shared_ptr<EventHandler> handler_;
  std::unique_ptr<FastDecoder> fast_;  // for dispatch_text, made on its first use
};

}  // namespace discord_client
