#pragma once

// The gateway's zlib-stream transport compression: one zlib stream per
// connection; every payload ends with a sync flush (00 00 FF FF). A payload
// may span several WebSocket messages.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord_client/result.hpp"

namespace discord_client {

class ZlibStreamDecoder {
 public:
  ZlibStreamDecoder();
  ~ZlibStreamDecoder();
  ZlibStreamDecoder(const ZlibStreamDecoder&) = delete;
  ZlibStreamDecoder& operator=(const ZlibStreamDecoder&) = delete;

  // Feeds one WebSocket message. Returns the decoded payload once a sync
  // flush completes it, nothing while more is to come, or an error for a
  // corrupt stream (the connection must then be dropped).
  Result<std::optional<std::string>> feed(std::string_view data);

  // The same without handing the payload over: it stays in the decoder
  // until the next call, with at least kSlack bytes readable past its end.
  Result<std::optional<std::string_view>> feed_view(std::string_view data);
  static constexpr std::size_t kSlack = 64;

  // Starts over for a new connection.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The sending side, for the fake gateway and benchmarks.
class ZlibStreamEncoder {
 public:
  ZlibStreamEncoder();
  ~ZlibStreamEncoder();
  ZlibStreamEncoder(const ZlibStreamEncoder&) = delete;
  ZlibStreamEncoder& operator=(const ZlibStreamEncoder&) = delete;

  // One payload, compressed and sync-flushed.
  std::string encode(std::string_view payload);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace discord_client
