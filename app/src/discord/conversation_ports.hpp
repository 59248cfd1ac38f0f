#pragma once

// The conversation task's ways out, over the Discord core: its voice port
// (the speech queue, the voice members and the worker link's questions), its
// chat port (replies posted in the chat channels) and its initial state with
// both.

#include <memory>

#include "conversation/chat_requests.hpp"
#include "conversation/conversation_task.hpp"

namespace halvik::discord {

struct DiscordCore;

// The Discord core behind each port (held strongly).
std::shared_ptr<conversation::VoicePort> discord_voice_port(std::shared_ptr<DiscordCore> core);
std::shared_ptr<conversation::ChatPort> discord_chat_port(std::shared_ptr<DiscordCore> core);

// The conversation's initial state on the Discord core, on the core's clock.
conversation::ConversationState new_conversation(std::shared_ptr<DiscordCore> core,
                                                 conversation::CallSettings voice_settings,
                                                 conversation::ResponseSettings response);

}  // namespace halvik::discord
