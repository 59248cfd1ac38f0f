#include "discord_client/dave/voice_e2ee.hpp"
#include "discord_client/voice_e2ee.hpp"

namespace discord_client {

static_assert(kDefaultDaveProtocolVersion == dave::kMaxProtocolVersion);

VoiceE2eeFactory default_voice_e2ee() { return dave::make_voice_e2ee_factory(); }

}  // namespace discord_client
