#pragma once

// The Discord gateway (v10, JSON, zlib-stream transport compression) for one
// shard: hello, identify with the caller's intents, heartbeats with jitter
// and zombie detection, resume with the resume address and sequence,
// reconnect (op 7), invalid sessions (op 9), the close codes, the send limit
// of 120 payloads a minute and voice state updates (op 4).
//
//   Gateway gw(executor, options, handler);
//   auto result = co_await gw.run();  // until shutdown() or a fatal close code
//
// Close codes: 4004, 4010, 4011, 4012, 4013 and 4014 end run() with an
// error; 4003, 4007 and 4009 start a new session; every other close, a lost
// connection, op 7 and a zombied connection reconnect and resume. A second
// resume in a row that does not reach RESUMED starts a new session too.
//
// Pacing: a connection that ends before READY or RESUMED is followed by a
// growing, jittered wait; IDENTIFYs are at most one per identify_interval
// (Discord's 5 s per max_concurrency bucket; one shard is one bucket), and
// when the day's session starts are used up the next IDENTIFY waits for
// their reset. Payloads are limited per connection, with room kept for the
// heartbeats, and one over 4096 bytes is refused with an error.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "discord_client/cache.hpp"
#include "discord_client/events.hpp"
#include "discord_client/result.hpp"
#include "discord_client/snowflake.hpp"
#include "discord_client/types.hpp"

namespace halvik::base {
class Clock;
}

namespace discord_client {

// Gateway intents (the bits Discord defines).
namespace intents {
constexpr std::uint64_t guilds = 1u << 0;
constexpr std::uint64_t guild_members = 1u << 1;
constexpr std::uint64_t guild_voice_states = 1u << 7;
constexpr std::uint64_t guild_messages = 1u << 9;
constexpr std::uint64_t direct_messages = 1u << 12;
constexpr std::uint64_t message_content = 1u << 15;
}  // namespace intents

enum class CloseAction {
  resume,       // reconnect and resume the session
  new_session,  // reconnect and identify afresh
  fatal,        // do not reconnect
};
CloseAction classify_close_code(std::uint16_t code);
// Discord's description of a gateway close code ("Authentication failed", ...).
const char* close_code_text(std::uint16_t code);

struct GatewayOptions {
  // Where to connect first (from GET /gateway/bot, or wss://gateway.discord.gg);
  // v=10, encoding=json and compress=zlib-stream are added.
  std::string url = "wss://gateway.discord.gg";
  std::string token;  // never logged
  std::uint64_t intents = intents::guilds | intents::guild_voice_states;
  bool compress = true;  // zlib-stream
  int large_threshold = 250;
  std::string os = "linux";
  std::string browser = "halvik";
  std::string device = "halvik";

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Reconnect back-off after connections that failed or ended before READY
  // or RESUMED: doubled up to the maximum, each wait drawn between half the
  // back-off and all of it.
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(1)};
  std::chrono::milliseconds max_reconnect_delay{std::chrono::seconds(60)};
  // At most one IDENTIFY in this time.
  std::chrono::milliseconds identify_interval{std::chrono::seconds(5)};
  // From GET /gateway/bot: the session starts left and when they reset.
  std::optional<SessionStartLimit> session_start_limit;
  // Wait before a fresh identify after an invalid session; Discord asks for
  // a random time between one and five seconds.
  std::chrono::milliseconds invalid_session_delay_min{std::chrono::seconds(1)};
  std::chrono::milliseconds invalid_session_delay_max{std::chrono::seconds(5)};
  // Payloads in any minute of one connection, heartbeats included; the
  // others leave room for the heartbeats of the window.
  int send_limit = 120;
  std::chrono::milliseconds send_window{std::chrono::seconds(60)};
  // Discord closes the connection on a bigger payload.
  std::size_t max_payload_size = 4096;
  // Time for the reconnect, identify and send-limit waits; the system clock
  // when null.
  std::shared_ptr<const halvik::base::Clock> clock;
  // Seed of the heartbeat jitter; random when empty.
  std::optional<std::uint32_t> jitter_seed;

  bool verify_peer = true;
  std::string ca_file;
};

struct GatewayStatus {
  bool connected = false;  // a session is established (READY or RESUMED seen)
  std::string session_id;
  std::optional<std::int64_t> sequence;
  std::string resume_url;
  std::optional<std::chrono::milliseconds> latency;  // last heartbeat round trip
  int connections = 0;                               // connections opened so far
  int identifies = 0;                                // IDENTIFYs sent so far
};

class Gateway {
 public:
  Gateway(boost::asio::any_io_executor executor, GatewayOptions options,
          std::shared_ptr<EventHandler> handler,
          std::shared_ptr<Cache> cache = std::make_shared<Cache>());
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Connects and keeps the session up until shutdown() (success) or a close
  // code that ends it for good (error naming the code). Call once.
  boost::asio::awaitable<Result<void>> run();

  // Closes the connection (code 1000, ending the session) and makes run()
  // return. Thread-safe.
  void shutdown();

  // Op 4: joins (`channel` set), moves or leaves (`channel` none) voice in a
  // guild. Fails when no session is up.
  boost::asio::awaitable<Result<void>> update_voice_state(Snowflake guild,
                                                          std::optional<Snowflake> channel,
                                                          bool self_mute, bool self_deaf);

  // Sends any payload {"op":..,"d":..} through the send limit.
  boost::asio::awaitable<Result<void>> send(nlohmann::json payload);

  const std::shared_ptr<Cache>& cache() const;
  GatewayStatus status() const;

  struct Impl;  // implementation detail

 private:
  std::shared_ptr<Impl> impl_;
};

// One payload of a gateway connection, as the read loop takes it.
struct InboundPayload {
  enum class Kind {
    decoded,        // a hot dispatch decoded straight from its text
    tree,           // any other payload, a JSON object
    not_an_object,  // text that is not a JSON object (skipped with a warning)
  };
  Kind kind = Kind::tree;
  std::optional<std::int64_t> seq;  // decoded: the dispatch's sequence number
  DecodedDispatch decoded;
  nlohmann::json tree;
};

// The read path of one gateway connection, from WebSocket messages to
// payloads: inflates the zlib stream, reads the text as strictly as
// parse_outside_json does, and decodes a hot dispatch (fast_events.hpp)
// straight from its text when the dispatcher takes it so (its "op" 0, its
// "s" null or a sequence number); every other payload becomes a JSON tree.
// The gateway's read loop hands every message to it; benchmarks may too.
class GatewayReader {
 public:
  GatewayReader();
  ~GatewayReader();
  GatewayReader(const GatewayReader&) = delete;
  GatewayReader& operator=(const GatewayReader&) = delete;

  // Starts over for a new connection.
  void reset();

  // One WebSocket message, `compressed` for the zlib stream's binary ones
  // (`readable`: see fast_events.hpp). Nothing while a compressed payload
  // goes on, an error when the stream is corrupt (the connection must end).
  // Without a dispatcher every payload becomes a tree.
  Result<std::optional<InboundPayload>> read(bool compressed, std::string_view message,
                                             std::size_t readable,
                                             const EventDispatcher* dispatcher);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The address to connect to: `base` with v=10, encoding=json and, when
// asked, compress=zlib-stream in its query.
std::string gateway_connect_url(const std::string& base, bool compress);

}  // namespace discord_client
