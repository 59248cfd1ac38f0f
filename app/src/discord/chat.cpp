#include "discord/chat.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/log.hpp"
#include "discord/discord_core.hpp"
#include "discord_client/rest.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;
namespace dc = discord_client;

const core::ChatChannelEntry* find_channel(const ChatRegistry& registry, uint64_t channel) {
  auto it = registry.find(channel);
  return it == registry.end() ? nullptr : &it->second;
}

// The steps a posting passes before its first call: the send check, a text
// that is not blank and the REST client.
Result<std::shared_ptr<dc::RestClient>> ready_to_post(const DiscordCore& core, uint64_t channel,
                                                      std::string_view text) {
  HALVIK_TRY(check_chat_send(core.chat_registry, channel));
  if (base::trim_white_space(text).empty()) return Error("nothing to send");
  return discord_core(core);
}

// The UTF-16 length of the scalar that starts at text[i]; `next` is set to
// the index after it.
size_t utf16_units(std::string_view text, size_t i, size_t& next) {
  next = i;
  const char32_t c = base::decode_utf8_scalar(text, next);
  return c > 0xFFFF ? 2 : 1;
}

}  // namespace

Result<void> check_chat_send(const ChatRegistry& registry, uint64_t channel) {
  const auto* entry = find_channel(registry, channel);
  if (!entry) return Error(fmt::format("channel {} is not a registered chat channel", channel));
  if (!entry->send) return Error(fmt::format("sending to channel {} is turned off", channel));
  return Ok();
}

Result<void> check_chat_action(const ChatRegistry& registry, uint64_t channel,
                               std::string_view action) {
  const auto* entry = find_channel(registry, channel);
  if (!entry) return Error(fmt::format("channel {} is not a registered chat channel", channel));
  bool allowed = false;
  if (action == "send") {
    allowed = entry->send;
  } else if (action == "edit") {
    allowed = entry->edit;
  } else if (action == "react") {
    allowed = entry->react;
  } else if (action == "delete") {
    allowed = entry->delete_messages;
  } else if (action == "pin" || action == "unpin") {
    allowed = entry->pin;
  } else {
    return Error(fmt::format("unknown chat action {}", action));
  }
  if (!allowed) return Error(fmt::format("{} is turned off for channel {}", action, channel));
  return Ok();
}

bool any_readable_chat_channel(const ChatRegistry& registry) {
  for (const auto& [id, entry] : registry) {
    if (entry.read) return true;
  }
  return false;
}

std::vector<std::string> split_message(std::string_view text, size_t limit) {
  std::vector<std::string> parts;
  if (limit < 2) limit = 2;
  size_t start = 0;
  while (start < text.size()) {
    // Walk the window: the characters that fit, and the first that does not.
    size_t units = 0;
    size_t i = start;
    size_t last_lf = std::string_view::npos;
    size_t last_space = std::string_view::npos;
    size_t over = std::string_view::npos;  // index of c, the first that does not fit
    while (i < text.size()) {
      size_t next = 0;
      const size_t n = utf16_units(text, i, next);
      const bool fits = units + n <= limit;
      // A separator at c still serves; the window's first position does not.
      if (i != start) {
        if (text[i] == '\n') last_lf = i;
        if (text[i] == ' ') last_space = i;
      }
      if (!fits) {
        over = i;
        break;
      }
      units += n;
      i = next;
    }
    if (over == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      break;
    }
    const size_t cut = last_lf != std::string_view::npos ? last_lf : last_space;
    if (cut != std::string_view::npos) {
      parts.emplace_back(text.substr(start, cut - start));
      start = cut + 1;
    } else {
      parts.emplace_back(text.substr(start, over - start));
      start = over;
    }
  }
  return parts;
}

asio::awaitable<Result<std::vector<uint64_t>>> send_chat(std::shared_ptr<DiscordCore> core,
                                                         uint64_t channel, std::string text) {
  HALVIK_CO_TRY_ASSIGN(auto rest, ready_to_post(*core, channel, text));
  std::vector<uint64_t> ids;
  for (std::string& part : split_message(text, kMessageLimit)) {
    dc::CreateMessage message;
    message.content = std::move(part);
    message.allowed_mentions = dc::AllowedMentions::none();
    auto sent = co_await rest->create_message(channel, std::move(message));
    if (!sent) co_return Error("could not send: " + sent.error().text);
    ids.push_back(sent->id);
  }
  core::log_debug("chat", [&] {
    return fmt::format("chat sent to {} parts={} chars={}", channel, ids.size(),
                       base::count_scalars(text));
  });
  co_return ids;
}

namespace {

asio::awaitable<Result<size_t>> post_answer(std::shared_ptr<DiscordCore> core, uint64_t channel,
                                            uint64_t asked, const std::string& text) {
  HALVIK_CO_TRY_ASSIGN(auto rest, ready_to_post(*core, channel, text));
  size_t posted = 0;
  for (std::string& part : split_message(text, kMessageLimit)) {
    dc::CreateMessage message;
    message.content = std::move(part);
    message.allowed_mentions = dc::AllowedMentions::none();
    if (posted == 0) {
      message.reply_to = asked;
      // The question may have been deleted while the answer was made: the
      // answer is posted all the same, as a plain message.
      message.fail_if_not_exists = false;
    }
    auto sent = co_await rest->create_message(channel, std::move(message));
    if (!sent) co_return Error("could not send: " + sent.error().text);
    ++posted;
  }
  co_return posted;
}

}  // namespace

asio::awaitable<void> chat_answer_task(std::shared_ptr<DiscordCore> core, std::string id,
                                       uint64_t channel, uint64_t message, std::string text) {
  auto posted = co_await post_answer(core, channel, message, text);
  if (posted) {
    core::log_debug("chat", [&] {
      return fmt::format("chat answer sent to {} parts={} chars={}", channel, *posted,
                         base::count_scalars(text));
    });
  } else {
    core::log(core::LogLevel::error, "conversation",
              fmt::format("could not post the chat answer in {}: {}", channel, posted.error()));
  }
  worker::send_reply_delivered(*core->worker_link, id, static_cast<bool>(posted));
}

}  // namespace halvik::discord
