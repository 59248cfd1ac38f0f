// Gateway payloads: the text of a message as the gateway reads it (nesting
// limit, checked op, event name and sequence), then the event's data through
// the dispatch decoders and into the cache.

#include "discord_client/cache.hpp"
#include "discord_client/events.hpp"
#include "discord_client/json_read.hpp"
#include "discord_client/types.hpp"
#include "fuzz_input.hpp"

namespace {

struct Handler : discord_client::EventHandler {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace discord_client;
  static auto cache = std::make_shared<Cache>();
  static auto handler = std::make_shared<Handler>();
  static EventDispatcher dispatcher(cache, handler);
  static int payloads = 0;
  if (++payloads % 1000 == 0) cache->clear();

  halvik::fuzz::Input in(data, size);
  auto payload = parse_outside_json(in.rest_view());
  if (!payload || !payload->is_object()) return 0;
  auto op = int_field<int>(*payload, "op");
  if (!op) return 0;
  (void)int_field<std::int64_t>(*payload, "s", 0);
  const std::string* name = string_field(*payload, "t");
  const nlohmann::json* d = json_field(*payload, "d");
  if (*op != 0 || !name || !d) return 0;
  dispatcher.dispatch(*name, *d);
  // The decoders the REST answers share.
  (void)parse_application(*d);
  (void)parse_partial_guild(*d);
  (void)parse_gateway_bot(*d);
  return 0;
}
