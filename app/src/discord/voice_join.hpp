#pragma once

// Joining and leaving the voice channel (the bot is in at most one), and the
// clean-up after a connection the voice driver lost. Around each the other
// parties are told: the voice worker (voice_join, member_join, speaker_leave,
// voice_leave), the conversation task (VoiceJoined; Stop, then Reset), the
// playback task (SetCall) and the people in the channel (the transcription
// notice, once per join). Joins, leaves and the clean-up are serialized by
// the core's voice lock.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "discord/records.hpp"

namespace halvik::discord {

struct DiscordCore;
struct ReceiveState;

// Joins `channel` (moving away from another one when needed); succeeds at
// once when the bot is already there.
boost::asio::awaitable<Result<void>> join_voice(std::shared_ptr<DiscordCore> core,
                                                uint64_t channel);
// Leaves the voice channel with `reason`; false when the bot was in none.
boost::asio::awaitable<bool> leave_voice(std::shared_ptr<DiscordCore> core, std::string reason);
// The end of a connection taken out of current_voice; callers hold the
// voice lock.
boost::asio::awaitable<void> leave_cleanup(std::shared_ptr<DiscordCore> core, CurrentVoice value,
                                           std::string reason, bool remove);
// The clean-up after a driver disconnect that this side did not ask for;
// does nothing when the connection of `receive` has since been left.
boost::asio::awaitable<void> driver_disconnect_task(std::shared_ptr<DiscordCore> core,
                                                    std::shared_ptr<ReceiveState> receive);

// Tells the worker the current channel and its members. Never waits.
void report_voice(DiscordCore& core);
// Queues the transcription notice when it is owed and the worker is
// connected. Never waits.
void speak_join_notice(DiscordCore& core);
// Removes every speech request; returns how many.
uint64_t stop_on_leave(DiscordCore& core);

}  // namespace halvik::discord
