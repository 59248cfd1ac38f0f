#pragma once

// The voice worker's chat actions and screen actions, each run as a task of
// its own that holds the Discord core, answers the worker itself and notes
// the action in the activity journal.
//
// Chat actions post, edit (the bot's own messages only), react to, delete,
// pin and unpin messages of the registered chat channels, each under the
// channel's permission. Screen actions run the PC control's screen work on
// the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "discord/services.hpp"
#include "worker/worker_records.hpp"

namespace halvik::discord {

struct DiscordCore;

boost::asio::awaitable<void> chat_action_task(std::shared_ptr<DiscordCore> core,
                                              worker::ChatAction action);
boost::asio::awaitable<void> screen_action_task(std::shared_ptr<DiscordCore> core,
                                                worker::ScreenAction action);

// The text itself when it is 1 to 20 ASCII digits, else "(잘못된 ID)".
std::string safe_id_text(std::string_view text);
// "채널 {} 메시지 {}" when a message ID is given (even an empty one), else
// "채널 {}"; each ID through safe_id_text.
std::string action_target_text(std::string_view channel, const std::optional<std::string>& message);

// A reaction as the REST client takes it: a Unicode emoji as it stands, a
// custom one ("<:name:id>" or "<a:name:id>") as "name:id". The name must be 2
// to 32 of [A-Za-z0-9_] and the ID a decimal number; a Unicode emoji must be
// made of emoji characters only. Anything else: "not an emoji: {}".
Result<std::string> reaction_emoji(std::string_view trimmed);

// The real chat and screen action tasks (the screen work is the core's
// screen_control; without one every screen action fails).
std::shared_ptr<ActionTasks> discord_action_tasks();

}  // namespace halvik::discord
