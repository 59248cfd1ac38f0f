/*
 * Lets the conversation act on Discord through two ports whose methods fill in the core and pass
 * the call on to the playback functions or the worker link. A chat answer takes two steps:
 * request_chat_reply puts the question to the worker, and post_chat_answer later starts a task
 * that posts the text. new_conversation builds the state around the voice port and then adds the
 * chat port, both sharing one core.
 */
#include "discord/conversation_ports.hpp"

#include <string>
#include <utility>
#include <vector>

#include "discord/chat.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/playback.hpp"
#include "discord/services.hpp"

namespace halvik::discord {
namespace {

using conversation::TurnTimes;

// Several methods share their name with the free function they call, so the discord:: qualifier is
// what keeps them from calling themselves.
class DiscordVoicePort : public conversation::VoicePort {
 public:
  explicit DiscordVoicePort(std::shared_ptr<DiscordCore> core) : core_(std::move(core)) {}
  std::vector<std::pair<uint64_t, std::string>> voice_members() override {
    return discord::voice_members(*core_);
  }
  uint64_t stop_speaking() override { return discord::stop_speaking(*core_); }
  std::optional<std::string> queue_answer(uint64_t user, const std::string& text,
                                          TurnTimes times) override {
    return discord::queue_answer(*core_, user, text, times);
  }
  void cancel_answer(const std::string& id) override { discord::cancel_answer(*core_, id); }
  std::optional<std::string> queue_clip() override { return discord::queue_clip(*core_); }
  bool send_addressed(const std::string& id, uint64_t user, const std::string& text,
                      uint64_t people, uint64_t callers) override {
    return worker::send_addressed(*core_->worker_link, id, user, text, people, callers);
  }
  bool send_prepare(uint64_t user, const std::string& text) override {
    return worker::send_prepare(*core_->worker_link, user, text);
  }
  bool send_rank(const std::string& id,
                 const std::vector<worker::RankCandidate>& candidates) override {
    return worker::send_rank(*core_->worker_link, id, candidates);
  }

 private:
  std::shared_ptr<DiscordCore> core_;
};

class DiscordChatPort : public conversation::ChatPort {
 public:
  explicit DiscordChatPort(std::shared_ptr<DiscordCore> core) : core_(std::move(core)) {}

  // The user's notes go along only when the feature is on, a notes file is set and the notes
  // service exists. Otherwise the request is still sent, with an empty list.
  bool request_chat_reply(const std::string& id, uint64_t user, uint64_t channel,
                          const std::string& text) override {
    std::vector<std::string> notes;
    const auto* notes_file = core_->notes_file.get();
    if (core_->settings.features.notes && notes_file && *notes_file && core_->notes_and_schedules) {
      notes = core_->notes_and_schedules->notes_for_user(**notes_file, user);
    }
    return worker::send_reply(*core_->worker_link, id, user, text, "chat", false, channel, notes);
  }
  void send_reply_delivered(const std::string& id, bool ok) override {
    (void)worker::send_reply_delivered(*core_->worker_link, id, ok);
  }
  void post_chat_answer(const std::string& id, uint64_t channel, uint64_t message,
                        const std::string& text) override {
    // Returns without waiting for the post. The arguments are references into the caller, so the
    // lambda copies them, and chat_answer_task takes its strings by value to own them while it
    // waits.
    core_->runtime->spawn("chat answer", [core = core_, id, channel, message, text] {
      return discord::chat_answer_task(core, id, channel, message, text);
    });
  }

 private:
  std::shared_ptr<DiscordCore> core_;
};

}  // namespace

std::shared_ptr<conversation::VoicePort> discord_voice_port(std::shared_ptr<DiscordCore> core) {
  return std::make_shared<DiscordVoicePort>(std::move(core));
}

std::shared_ptr<conversation::ChatPort> discord_chat_port(std::shared_ptr<DiscordCore> core) {
  return std::make_shared<DiscordChatPort>(std::move(core));
}

conversation::ConversationState new_conversation(std::shared_ptr<DiscordCore> core,
                                                 conversation::CallSettings voice_settings,
                                                 conversation::ResponseSettings response) {
  const base::Clock& clock = core->clock;
  // The core is copied here because it is needed once more below; the qualifier selects the
  // conversation's function, not this one.
  conversation::ConversationState state = conversation::new_conversation(
      discord_voice_port(core), clock, std::move(voice_settings), std::move(response));
  // The last use of core, hence the move; it must stay behind the call above, which still reads
  // the clock.
  state.chat = discord_chat_port(std::move(core));
  return state;
}

}  // namespace halvik::discord
