#pragma once

// The hot gateway dispatches decoded straight from their JSON text with
// simdjson's on-demand parser, without building a JSON tree. The results are
// those of the decoders of types.hpp (the same typed fields, the same
// refusals with the same words), except that `raw` stays null: a handler
// that wants the JSON of an event says so (EventHandler::wants_dispatch_json)
// and gets the tree-building path instead.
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

// A gateway payload's envelope, read from its text. `data` points into that
// text (the JSON of "d" when it is an object, empty otherwise).
struct PayloadHead {
  int op = -1;
  std::optional<std::int64_t> seq;
  std::string_view name;
  std::string_view data;
};

// Whether `name` is one of the dispatches decoded here.
bool fast_decodable(std::string_view name);

// Whether this processor runs the decoder (it needs AVX2, BMI1/2 and
// CLMUL); make no FastDecoder when it does not.
bool fast_decoding_supported();

class FastDecoder {
 public:
  FastDecoder();
  ~FastDecoder();
  FastDecoder(const FastDecoder&) = delete;
  FastDecoder& operator=(const FastDecoder&) = delete;

  // The envelope of one payload; an error when it is not a JSON object.
  // `name` and `data` stay valid while `text` does and until the next call.
  Result<PayloadHead> head(std::string_view text, std::size_t readable);

  // MESSAGE_CREATE's data, as parse_message decodes it (raw left null).
  Result<Message> message(std::string_view data, std::size_t readable);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace discord_client
