#include "conversation/chat_requests.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "conversation/conversation_task.hpp"
#include "core/log.hpp"
#include "discord/chat.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/services.hpp"

namespace halvik::conversation {
namespace {

class DiscordChatPort : public ChatPort {
 public:
  explicit DiscordChatPort(std::shared_ptr<discord::DiscordCore> core) : core_(std::move(core)) {}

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
    core_->runtime->spawn([core = core_, id, channel, message, text] {
      return discord::chat_answer_task(core, id, channel, message, text);
    });
  }

 private:
  std::shared_ptr<discord::DiscordCore> core_;
};

}  // namespace

std::shared_ptr<ChatPort> discord_chat_port(std::shared_ptr<discord::DiscordCore> core) {
  return std::make_shared<DiscordChatPort>(std::move(core));
}

ChatCallSettings call_settings_from(const core::Settings& settings) {
  ChatCallSettings out;
  out.call = settings.call;
  if (settings.chat_wake_words) out.call.wake_words = *settings.chat_wake_words;
  for (const auto& entry : settings.chat_channels) {
    out.chat_channels.insert_or_assign(entry.id, ChatChannelMode{entry.answer, entry.send});
  }
  return out;
}

void set_call_settings(ConversationState& state, ChatCallSettings chat_settings) {
  state.chat_settings = std::move(chat_settings);
}

void on_chat_message(ConversationState& state, const ChatMessage& message, Instant now) {
  if (message.bot || message.own) return;
  const auto& channels = state.chat_settings.chat_channels;
  auto it = channels.find(message.channel);
  if (it == channels.end() || !it->second.send) return;
  CallSettings settings = state.chat_settings.call;
  settings.mode = it->second.answer == core::AnswerMode::kEverything ? CallMode::kEverything
                                                                     : CallMode::kWakeWord;
  const Call call = classify_call(settings, message.author, message.text);
  core::log_debug("conversation", [&] {
    return fmt::format("chat {} in {} from {} call={}", message.message_id, message.channel,
                       message.author, call_text(call));
  });
  if (call.kind != Call::Kind::Request) return;
  std::erase_if(state.chat_requests,
                [&](const auto& item) { return item.second.asked_at + kChatAnswerLate <= now; });
  state.counter += 1;
  const std::string id = fmt::format("c{}", state.counter);
  if (!state.chat ||
      !state.chat->request_chat_reply(id, message.author, message.channel, message.text)) {
    return;
  }
  state.chat_requests[id] = ChatRequest{message.channel, message.message_id, now};
}

void on_reply_text(ConversationState& state, const ReplyText& reply, Instant now) {
  auto it = state.chat_requests.find(reply.id);
  if (it == state.chat_requests.end()) return;
  const ChatRequest request = it->second;
  state.chat_requests.erase(it);
  const bool late = now >= request.asked_at + kChatAnswerLate;
  core::log_debug("conversation", [&] {
    return fmt::format("chat answer {} chars={} failed={} late={}", reply.id,
                       base::count_scalars(reply.text), reply.failed, late);
  });
  if (!state.chat) return;
  if (reply.failed || late || base::trim_white_space(reply.text).empty()) {
    state.chat->send_reply_delivered(reply.id, false);
    return;
  }
  state.chat->post_chat_answer(reply.id, request.channel, request.message, reply.text);
}

}  // namespace halvik::conversation
