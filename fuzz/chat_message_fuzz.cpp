// A chat message and an interaction as Discord delivers them (JSON, the
// first byte picks which), read and then seen by the conversation: the
// message's text classified as a call, the interaction's command name and
// options read.

#include <nlohmann/json.hpp>

#include "conversation/calls.hpp"
#include "core/settings.hpp"
#include "discord_client/types.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvik;
  static const core::CallSettings settings = core::default_call_settings();
  fuzz::Input in(data, size);
  const bool message = in.byte() % 2 == 0;
  auto json = nlohmann::json::parse(in.rest_view(), nullptr, false);
  if (json.is_discarded()) return 0;
  if (message) {
    auto m = discord_client::parse_message(json);
    if (!m) return 0;
    auto call = conversation::classify_call(settings, m->author.id, m->content);
    (void)conversation::call_text(call);
    (void)conversation::normalize_call_text(m->content);
  } else {
    auto i = discord_client::parse_interaction(json);
    if (!i || !i->data) return 0;
    for (const auto& option : i->data->options) (void)option.name.size();
  }
  return 0;
}
