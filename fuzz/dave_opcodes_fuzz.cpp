// The end-to-end opcodes of the voice gateway, JSON and binary, in any order:
// each message is one chunk (two length bytes, then the bytes); a chunk
// whose first byte is below 128 is JSON text for the opcode in that byte,
// otherwise a binary message (sequence number, opcode, payload). The voice
// gateway's own external sender package comes first, so that proposals,
// commits and welcomes meet a group.

#include "discord_client/dave/session.hpp"
#include "discord_client/json_read.hpp"
#include "discord_client/mls/crypto.hpp"
#include "discord_client/mls/messages.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace discord_client;
using namespace discord_client::dave;

Bytes sender_package() {
  static const Bytes package = [] {
    mls::ExternalSender sender;
    sender.signature_key = mls::generate_signature_key().pub;
    sender.credential.type = 1;
    sender.credential.identity = user_identity(1);
    Bytes b{0, 1, static_cast<uint8_t>(op::kExternalSenderPackage)};
    Bytes body = mls::encoded(sender);
    b.insert(b.end(), body.begin(), body.end());
    return b;
  }();
  return package;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto now = Clock::time_point{} + std::chrono::hours(1);
  Session session(1090000000000000001ull, 1190000000000000001ull, [now] { return now; });
  (void)session.on_select_protocol_ack(1);
  (void)session.on_binary(sender_package());
  (void)session.on_json(op::kClientsConnect, {{"user_ids", {"1090000000000000002"}}});
  halvik::fuzz::Input in(data, size);
  while (in.remaining() > 0) {
    auto chunk = in.chunk();
    if (chunk.empty()) continue;
    if (chunk[0] < 128) {
      std::string_view text(reinterpret_cast<const char*>(chunk.data()) + 1, chunk.size() - 1);
      auto d = parse_outside_json(text);
      if (d) (void)session.on_json(chunk[0], *d);
    } else {
      Bytes message(chunk.begin() + 1, chunk.end());
      (void)session.on_binary(message);
    }
  }
  Bytes frame(20, 7), out;
  (void)session.encrypt(frame.data(), frame.size(), out);
  (void)session.decrypt(1090000000000000002ull, frame.data(), frame.size(), out);
  (void)session.members();
  return 0;
}
