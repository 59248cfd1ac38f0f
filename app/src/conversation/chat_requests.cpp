#include "conversation/chat_requests.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "conversation/conversation_task.hpp"
#include "core/log.hpp"

namespace halvik::conversation {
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
