#pragma once

// The registered chat channels and posting into them.
//
// The assistant takes part only in the text channels listed in the settings'
// chatChannels; each carries its own permissions (read, send, edit, react,
// delete, pin). Every chat operation passes the permission check first.
// Everything the bot posts is cut into messages of at most 2000 UTF-16 code
// units, preferring a line feed, then a space, as the cut. Every message the
// bot posts carries an allowed-mentions object that notifies nobody.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/settings.hpp"

namespace halvik::discord {

struct DiscordCore;

using ChatRegistry = std::map<uint64_t, core::ChatChannelEntry>;

inline constexpr size_t kMessageLimit = 2000;

// Success when the channel is registered and may be written in. Errors:
// "channel {} is not a registered chat channel", "sending to channel {} is
// turned off".
Result<void> check_chat_send(const ChatRegistry& registry, uint64_t channel);
// Success when the channel is registered and the flag of `action` ("send",
// "edit", "react", "delete", "pin", "unpin"; case-sensitive) is on. Errors:
// "channel {} is not a registered chat channel", "unknown chat action {}",
// "{} is turned off for channel {}".
Result<void> check_chat_action(const ChatRegistry& registry, uint64_t channel,
                               std::string_view action);
// Whether any registered channel may be read (the gateway then asks for
// message events).
bool any_readable_chat_channel(const ChatRegistry& registry);

// Cuts `text` into parts of at most `limit` UTF-16 code units (limit >= 2):
// at the last line feed of the window, else its last space (neither at the
// window's first position), else hard; the one separator at a cut is
// dropped. An empty text gives no parts.
std::vector<std::string> split_message(std::string_view text, size_t limit);

// Posts `text` in `channel` as plain messages; the IDs of the posted
// messages in order. Errors: the send check's, "nothing to send", "the
// Discord core has not been started", "could not send: {}".
boost::asio::awaitable<Result<std::vector<uint64_t>>> send_chat(std::shared_ptr<DiscordCore> core,
                                                                uint64_t channel, std::string text);

// Posts a conversation answer in `channel`, its first part as a reply to the
// asking `message` (posted even when that message is gone meanwhile), and
// tells the worker with reply_delivered whether it was posted.
boost::asio::awaitable<void> chat_answer_task(std::shared_ptr<DiscordCore> core, std::string id,
                                              uint64_t channel, uint64_t message, std::string text);

}  // namespace halvik::discord
