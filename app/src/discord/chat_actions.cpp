/*
 * Carries one chat or screen request of the worker from its arrival to its answer. A chat request
 * passes ID parsing, the channel's permission check and the REST step its action name selects, and
 * ends as one Result that is logged, journaled and sent back over the worker link. For the journal
 * it is reduced to a known kind, checked IDs and a fixed failure note, while the detailed error
 * goes to the debug log and the worker. A screen request takes the same path, with its work moved
 * to the blocking pool.
 */
#include "discord/chat_actions.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <chrono>
#include <limits>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/decimal.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/activity.hpp"
#include "core/log.hpp"
#include "discord/chat.hpp"
#include "discord/discord_core.hpp"
#include "discord/worker_routing.hpp"
#include "discord_client/rest.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;
namespace dc = discord_client;

// The error when there is no screen control and when the control throws, so an exception's own
// text reaches neither the worker nor the journal.
constexpr std::string_view kCaptureFailed = "화면을 캡처하지 못했습니다";
constexpr std::string_view kBadId = "(잘못된 ID)";
// Only these names may become part of a journal kind; another name is filed as "other".
constexpr std::string_view kActions[] = {"send", "edit", "react", "delete", "pin", "unpin"};

bool is_known_action(std::string_view action) {
  for (auto a : kActions) {
    if (a == action) return true;
  }
  return false;
}

// Takes no sign, space or empty text. Twenty is the digit count of the largest uint64_t,
// 18446744073709551615, yet 99999999999999999999 also passes here, so a caller that needs the
// number must still parse it.
bool all_digits(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The journal's "by": the user ID and the person's name.
std::string user_label(DiscordCore& core, std::string_view user) {
  if (!all_digits(user, 20)) return std::string(kBadId);
  auto id = base::parse_u64(user);
  // Twenty digits can lie beyond uint64_t; they are then journaled without a name.
  if (!id) return std::string(user);
  return fmt::format("{} {}", user, display_name(core, *id));
}

// Also true for the ASCII digits, "#" and "*", which Unicode counts as emoji because keycap
// sequences start with them. reaction_emoji therefore asks for something beyond ASCII as well.
bool is_emoji_part(char32_t c) {
  // The two variation selectors, the zero width joiner and the combining enclosing keycap, which
  // join or style the parts of a sequence.
  if (c == 0xFE0E || c == 0xFE0F || c == 0x200D || c == 0x20E3) return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_COMPONENT) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

bool is_custom_emoji_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 32) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One REST step of an action: its error text is the step's prefix and the
// REST client's text.
template <class T>
Result<void> step(const dc::Result<T>& result, std::string_view what) {
  if (!result) return Error(fmt::format("{}: {}", what, result.error().text));
  return Ok();
}

// Gives the IDs of the posted messages for a send, else the one message acted on. The action is
// held by reference across every wait, so the caller must keep it alive until this completes, as
// chat_action_task does with its own parameter.
asio::awaitable<Result<std::vector<uint64_t>>> run_chat_action(std::shared_ptr<DiscordCore> core,
                                                               const worker::ChatAction& action) {
  auto channel = base::parse_u64(action.channel);
  if (!channel) co_return Error(fmt::format("bad channel id {}", action.channel));
  // Refuses unknown action names too, which is why the last branch below can take whatever is left
  // as "unpin".
  HALVIK_CO_TRY(check_chat_action(core->chat_registry, *channel, action.action));
  // The one action without a message ID, so it must leave before the ID is demanded.
  if (action.action == "send") {
    co_return co_await send_chat(core, *channel, action.text.value_or(""));
  }
  std::optional<uint64_t> message;
  if (action.message_id) message = base::parse_u64(*action.message_id);
  // A missing, an unreadable and a zero ID all end here, before any request.
  if (!message || *message == 0)
    co_return Error(fmt::format("{} needs a message id", action.action));
  HALVIK_CO_TRY_ASSIGN(auto rest, discord_core(*core));

  if (action.action == "edit") {
    std::string text = base::trim_white_space(action.text.value_or(""));
    if (text.empty()) co_return Error(std::string("nothing to write"));
    // Counted in UTF-16 units after trimming: 1000 emoji of two units each just fit, 1001 do not.
    // Unlike a send, an edit is not split, since it has only one message to fill.
    if (base::count_utf16(text) > kMessageLimit) {
      co_return Error(fmt::format("an edit must fit one message ({} characters)", kMessageLimit));
    }
    // Fetched only to learn the author, so that someone else's message is refused with a clear
    // text before the edit is tried.
    auto fetched = co_await rest->get_message(*channel, *message);
    HALVIK_CO_TRY(step(fetched, "could not fetch the message"));
    const uint64_t* bot = core->bot_user_id.get();
    // While the bot's own ID is not known yet, every edit is refused.
    if (!bot || fetched->author.id != *bot) {
      co_return Error(std::string("Discord lets the bot edit only its own messages"));
    }
    auto edited = co_await rest->edit_message(*channel, *message, std::move(text),
                                              dc::AllowedMentions::none());
    HALVIK_CO_TRY(step(edited, "could not edit"));
  } else if (action.action == "react") {
    const std::string emoji = base::trim_white_space(action.emoji.value_or(""));
    // A text that is no emoji ends the action here, without a request.
    HALVIK_CO_TRY_ASSIGN(std::string reaction, reaction_emoji(emoji));
    auto reacted = co_await rest->create_reaction(*channel, *message, std::move(reaction));
    HALVIK_CO_TRY(step(reacted, "could not react"));
  } else if (action.action == "delete") {
    auto deleted = co_await rest->delete_message(*channel, *message);
    HALVIK_CO_TRY(step(deleted, "could not delete"));
  } else if (action.action == "pin") {
    auto pinned = co_await rest->pin_message(*channel, *message);
    HALVIK_CO_TRY(step(pinned, "could not pin"));
  } else {
    auto unpinned = co_await rest->unpin_message(*channel, *message);
    HALVIK_CO_TRY(step(unpinned, "could not unpin"));
  }
  core::log_debug("chat", [&] {
    return fmt::format("chat {} done in {} message={}", action.action, *channel, *message);
  });
  co_return std::vector<uint64_t>{*message};
}

// A JSON value as written in the screen log line ("null" when absent).
std::string json_at(const base::Json& result, const char* key) {
  const base::Json* item =
      result.is_object() && result.contains("item") ? &result["item"] : nullptr;
  // An "item" of {"width":1920} gives 1920 for "width" and "null" for "height".
  if (!item || !item->is_object() || !item->contains(key)) return "null";
  return base::write_json((*item)[key]);
}

class DiscordActionTasks : public ActionTasks {
 public:
  asio::awaitable<void> chat_action_task(std::shared_ptr<DiscordCore> core,
                                         worker::ChatAction action) override {
    // The qualifier is needed: the bare name would find this member function first and call itself
    // without end.
    co_await discord::chat_action_task(std::move(core), std::move(action));
  }
  asio::awaitable<void> screen_action_task(std::shared_ptr<DiscordCore> core,
                                           worker::ScreenAction action) override {
    co_await discord::screen_action_task(std::move(core), std::move(action));
  }
};

}  // namespace

std::string safe_id_text(std::string_view text) {
  return all_digits(text, 20) ? std::string(text) : std::string(kBadId);
}

std::string action_target_text(std::string_view channel,
                               const std::optional<std::string>& message) {
  if (message) {
    return fmt::format("채널 {} 메시지 {}", safe_id_text(channel), safe_id_text(*message));
  }
  return fmt::format("채널 {}", safe_id_text(channel));
}

// The first character picks the form: "<" starts a custom emoji, everything else must pass as
// Unicode. The caller trims first, since a space is no emoji part.
Result<std::string> reaction_emoji(std::string_view e) {
  auto refuse = [&] { return Error(fmt::format("not an emoji: {}", e)); };
  if (e.empty()) return refuse();
  if (e.front() != '<') {
    if (!base::is_valid_utf8(e)) return refuse();
    const std::u32string scalars = base::to_u32(e);
    if (scalars.size() > 16) return refuse();
    bool beyond_ascii = false;
    for (char32_t c : scalars) {
      if (!is_emoji_part(c)) return refuse();
      if (c > 0x7F) beyond_ascii = true;
    }
    // Refuses a plain "7", whose only character passes is_emoji_part, but lets the keycap 7
    // through because its added marks lie beyond ASCII.
    if (!beyond_ascii) return refuse();
    return std::string(e);
  }
  if (e.size() < 2 || e.back() != '>') return refuse();
  std::string_view inner = e.substr(1, e.size() - 2);
  std::vector<std::string_view> fields;
  while (true) {
    const size_t colon = inner.find(':');
    // At the last field colon is npos, and substr then takes all that remains. From "<:smile:123>"
    // come "", "smile" and "123"; from "<a:wave:456>" come "a", "wave" and "456".
    fields.push_back(inner.substr(0, colon));
    if (colon == std::string_view::npos) break;
    inner.remove_prefix(colon + 1);
  }
  if (fields.size() < 3) return refuse();
  const std::string_view name = fields[1];
  const std::string_view id = fields[2];
  if (!is_custom_emoji_name(name) || !all_digits(id, 20) || !base::parse_u64(id)) return refuse();
  return fmt::format("{}:{}", name, id);
}

// Both parameters are taken by value, so the coroutine owns them across its waits.
asio::awaitable<void> chat_action_task(std::shared_ptr<DiscordCore> core,
                                       worker::ChatAction action) {
  Result<std::vector<uint64_t>> outcome = co_await run_chat_action(core, action);
  if (!outcome) {
    core::log_debug("chat", [&] {
      return fmt::format("chat {} {} failed: {}", action.action, action.id, outcome.error());
    });
  }
  // The journal may be unset or set to null; the action is then answered without an entry.
  if (const auto* journal = core->activity_log.get(); journal && *journal) {
    const std::string kind =
        fmt::format("chat.{}", is_known_action(action.action) ? action.action : "other");
    std::optional<std::string> by;
    if (action.user) by = user_label(*core, *action.user);
    std::optional<std::string_view> note;
    if (!outcome) note = "채팅 동작 실패";
    core::record_activity(**journal, kind, action_target_text(action.channel, action.message_id),
                          by, static_cast<bool>(outcome), note);
  }
  worker::send_chat_action_result(*core->worker_link, action.id, outcome);
}

asio::awaitable<void> screen_action_task(std::shared_ptr<DiscordCore> core,
                                         worker::ScreenAction action) {
  const auto started = core->clock.now();
  std::shared_ptr<ScreenControl> control = core->screen_control;
  // Starts as a failure, so without a screen control the worker still gets an answer.
  Result<base::Json> result = Error(std::string(kCaptureFailed));
  std::string label = "?";
  if (control) {
    // Runs on another thread, so it takes its own copies of the settings and the action and a
    // share of the control instead of reaching into the core.
    auto job = [control, settings = core->settings, action]() -> Result<base::Json> {
      try {
        return control->run_screen_action(settings, action);
      } catch (...) {
        return Error(std::string(kCaptureFailed));
      }
    };
    result = co_await base::run_blocking(std::move(job));
    label = control->capture_label(action);
  }
  core::log_debug("conversation", [&] {
    if (!result) {
      return fmt::format("screen {} {} refused: {}", action.action, label, result.error());
    }
    // Measured from the task's start, so waiting for a blocking thread counts too.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(core->clock.now() - started).count();
    return fmt::format("screen {} {} {}x{} parts={} ms={}", action.action, label,
                       json_at(*result, "width"), json_at(*result, "height"),
                       json_at(*result, "parts"), ms);
  });
  // Only captures are journaled; other screen actions leave just the debug line above.
  if (action.action == "capture") {
    if (const auto* journal = core->activity_log.get(); journal && *journal) {
      std::optional<std::string> by;
      if (auto id = base::parse_u64(action.user)) {
        by = fmt::format("{} {}", *id, display_name(*core, *id));
      }
      std::optional<std::string_view> note;
      if (!result) note = result.error();
      core::record_activity(**journal, "screen.view", label, by, static_cast<bool>(result), note);
    }
  }
  worker::send_action_result(*core->worker_link, "screen_action_result", action.id, result);
}

std::shared_ptr<ActionTasks> discord_action_tasks() {
  return std::make_shared<DiscordActionTasks>();
}

}  // namespace halvik::discord
