#pragma once

// The chat road through the conversation task. A chat message in a
// registered channel whose send flag is on is judged under the chat call
// settings; one that calls the assistant goes straight to the voice worker
// as a reply request "c{}" (numbered from the task's counter, shared with
// voice requests) and is not queued under the response policy. Its answer is
// posted in the channel as a reply to the asking message, unless it failed,
// is blank or came 300 s or more after the request; the worker is then told
// that it was not delivered.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "conversation/calls.hpp"
#include "conversation/events.hpp"
#include "core/settings.hpp"

namespace halvik::conversation {

struct ConversationState;

// How one registered channel answers.
struct ChatChannelMode {
  core::AnswerMode answer = core::AnswerMode::kWakeWord;
  bool send = true;
};

// The call settings for chat messages, with the registered channels.
struct ChatCallSettings {
  CallSettings call;
  std::map<uint64_t, ChatChannelMode> chat_channels;
};

// An open chat request, keyed by its reply id.
struct ChatRequest {
  uint64_t channel = 0;
  uint64_t message = 0;  // the message that asked
  Instant asked_at;      // when the reply request was sent
};

inline constexpr std::chrono::seconds kChatAnswerLate{300};

// What the chat road uses of the Discord side and the worker link.
class ChatPort {
 public:
  virtual ~ChatPort() = default;
  // Sends the worker's reply request (via "chat", with the person's notes);
  // true when it was handed to a live connection.
  virtual bool request_chat_reply(const std::string& id, uint64_t user, uint64_t channel,
                                  const std::string& text) = 0;
  virtual void send_reply_delivered(const std::string& id, bool ok) = 0;
  // Starts the posting of the answer and returns at once; the posting tells
  // the worker its outcome.
  virtual void post_chat_answer(const std::string& id, uint64_t channel, uint64_t message,
                                const std::string& text) = 0;
};

// The chat call settings of the settings: call.chatWakeWords (when set) in
// place of the wake words, and every chat channel's answer mode and send flag.
ChatCallSettings call_settings_from(const core::Settings& settings);

void set_call_settings(ConversationState& state, ChatCallSettings chat_settings);

// The two event steps of the chat road, at `now`.
void on_chat_message(ConversationState& state, const ChatMessage& message, Instant now);
void on_reply_text(ConversationState& state, const ReplyText& reply, Instant now);

}  // namespace halvik::conversation
