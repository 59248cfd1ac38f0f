#pragma once

// The hot gateway dispatches (MESSAGE_CREATE and MESSAGE_UPDATE) decoded
// straight from their JSON text with simdjson, without building a JSON tree.
// The results are those of the decoders of types.hpp (the same typed fields,
// the same refusals with the same words), except that `raw` stays null: a
// handler that wants the JSON of an event says so
// (EventHandler::wants_dispatch_json) and gets the tree-building path
// instead.
//
// The text is read as strictly as parse_outside_json reads it: one valid
// JSON value, at most kMaxOutsideJsonDepth levels deep. Text that simdjson
// does not take (numbers beyond 64 bits, a byte order mark, ...) is refused
// with an error; callers then read it through the JSON tree, which decides.
//
// Text handed in must stay readable for kFastJsonPadding bytes past its end
// (`readable` counts from its first byte); when it is not, it is copied once
// into a padded buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "discord_client/result.hpp"
#include "discord_client/types.hpp"

namespace discord_client {

inline constexpr std::size_t kFastJsonPadding = 64;

// A gateway payload's envelope as the read loop checks it.
struct PayloadHead {
  std::optional<int> op;                 // "op" when a whole number in int's range
  std::optional<std::int64_t> seq;       // "s" when a whole number from 0 up
  bool bad_seq = false;                  // "s" is there, not null, and no such number
  std::optional<std::string_view> name;  // "t" when a string
};

// Whether `name` is one of the dispatches decoded here.
bool fast_decodable(std::string_view name);

class FastDecoder {
 public:
  FastDecoder();
  ~FastDecoder();
  FastDecoder(const FastDecoder&) = delete;
  FastDecoder& operator=(const FastDecoder&) = delete;

  // Reads one whole payload; an error when it is not valid JSON, nests too
  // deeply or is not an object. Its data ("d") is what message() and
  // message_update() decode next; `name` stays valid until the next read.
  Result<PayloadHead> read_payload(std::string_view text, std::size_t readable);

  // Reads a dispatch's data by itself; an error when it is not valid JSON or
  // nests too deeply.
  Result<void> read_data(std::string_view text, std::size_t readable);

  // The data read last, as parse_message and parse_message_update decode it
  // (raw left null). Absent data is refused as null is.
  Result<Message> message() const;
  Result<MessageUpdate> message_update() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace discord_client
