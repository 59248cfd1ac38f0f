#include "discord/slash_command.hpp"

#include <fmt/format.h>

#include "discord/discord_core.hpp"
#include "discord/playback.hpp"
#include "discord/voice_join.hpp"
#include "discord_client/cache.hpp"
#include "discord_client/rest.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;
namespace dc = discord_client;
using base::Json;

constexpr int kMessageWithSource = 4;
constexpr int kDeferredMessageWithSource = 5;
constexpr int kEphemeralFlag = 64;
constexpr std::string_view kJoined = "음성 채널에 들어왔습니다.";
constexpr std::string_view kJoinFirst = "먼저 음성 채널에 들어간 뒤 다시 불러 주세요.";
constexpr std::string_view kLeft = "음성 채널에서 나갔습니다.";
constexpr std::string_view kNotInVoice = "음성 채널에 있지 않습니다.";
constexpr std::string_view kStopped = "멈췄습니다.";
constexpr std::string_view kNothingToStop = "지금은 말하고 있지 않습니다.";

asio::awaitable<Result<void>> answer(dc::RestClient& rest, const dc::Interaction& interaction,
                                     std::string_view text, bool ephemeral) {
  auto sent = co_await rest.create_interaction_response(interaction.id, interaction.token,
                                                        reply_message(text, ephemeral));
  if (!sent) co_return Error(fmt::format("reply: {}", sent.error().text));
  co_return Ok();
}

// The invoker's voice channel in the interaction's server, from the cache.
std::optional<uint64_t> invoker_channel(DiscordCore& core, const dc::Interaction& interaction,
                                        uint64_t server) {
  const auto* cache = core.gateway_cache.get();
  const auto user = interaction.invoker();
  if (!cache || !*cache || !user || !(*cache)->has_guild(server)) return std::nullopt;
  auto state = (*cache)->voice_state(server, user->id);
  if (!state) return std::nullopt;
  return state->channel_id;
}

}  // namespace

Json slash_command_json(const core::Settings& settings) {
  auto sub = [](const char* name, const char* description) {
    return Json{{"type", 1}, {"name", name}, {"description", description}};
  };
  return Json{{"name", settings.discord.command_name},
              {"description", "할비크 음성 비서"},
              {"type", 1},
              {"contexts", Json::array({0})},
              {"integration_types", Json::array({0})},
              {"options", Json::array({sub("join", "내가 있는 음성 채널로 할비크를 부릅니다"),
                                       sub("leave", "할비크를 음성 채널에서 내보냅니다"),
                                       sub("stop", "할비크가 하던 말을 멈춥니다")})}};
}

Json reply_message(std::string_view text, bool ephemeral) {
  return Json{{"type", kMessageWithSource},
              {"data", {{"content", text}, {"flags", ephemeral ? kEphemeralFlag : 0}}}};
}

asio::awaitable<Result<void>> run_slash_command(std::string name, std::shared_ptr<DiscordCore> core,
                                                dc::Interaction interaction, uint64_t server,
                                                std::shared_ptr<dc::RestClient> rest,
                                                bool ephemeral) {
  if (name == "stop") {
    const uint64_t stopped = stop_speaking(*core);
    const std::string_view text = stopped > 0 ? kStopped : kNothingToStop;
    co_return co_await answer(*rest, interaction, text, ephemeral);
  }
  if (name == "leave") {
    const bool left = co_await leave_voice(core, std::string("command"));
    const std::string_view text = left ? kLeft : kNotInVoice;
    co_return co_await answer(*rest, interaction, text, ephemeral);
  }
  if (name != "join") co_return Ok();

  const std::optional<uint64_t> channel = invoker_channel(*core, interaction, server);
  if (!channel) {
    const std::string_view text = kJoinFirst;
    co_return co_await answer(*rest, interaction, text, ephemeral);
  }
  Json deferred = {{"type", kDeferredMessageWithSource},
                   {"data", {{"flags", ephemeral ? kEphemeralFlag : 0}}}};
  auto deferred_sent =
      co_await rest->create_interaction_response(interaction.id, interaction.token, deferred);
  if (!deferred_sent) co_return Error(fmt::format("defer: {}", deferred_sent.error().text));
  Result<void> joined = co_await join_voice(core, *channel);
  HALVIK_CO_TRY(joined);
  Json joined_answer = {{"content", kJoined}};
  auto edited = co_await rest->edit_original_interaction_response(interaction.token,
                                                                  std::move(joined_answer));
  if (!edited) co_return Error(fmt::format("reply: {}", edited.error().text));
  co_return Ok();
}

}  // namespace halvik::discord
