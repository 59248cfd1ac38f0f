// Gateway receive path: zlib-stream inflate, JSON decode, event decode,
// cache update and handler call for MESSAGE_CREATE dispatches, on one core.
//  - the anchors, run first: zlib's inflate of the same stream plus
//    nlohmann's parse of each payload (RawInflateNlohmann), and plus
//    simdjson's on-demand reading of the fields our decoder reads, with no
//    copies (RawInflateSimdjson);
//  - the path the gateway takes with every frame (GatewayReader, the read
//    loop's decode entry, inflate included, then the dispatcher's cache
//    update and handler call): for a handler that reads the JSON of
//    messages, through the JSON tree (GatewayTree), and for one that does
//    not, as the application's, straight from the text (GatewayFromText);
//    each with its ratio to both anchors per event: times_inflate_nlohmann
//    and times_inflate_simdjson (the goal for the path from the text is at
//    most 4);
//  - the application's path and the simdjson anchor interleaved pass by pass
//    (bench/side_by_side.hpp prints the ratio; goal: 1.3).
// This file is built for AVX2 processors: simdjson's on-demand parser of the
// anchor is compiled into it.

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discord_client/events.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/json_read.hpp"
#include "discord_client/zlib_stream.hpp"
#include "side_by_side.hpp"

namespace {

using nlohmann::json;

std::string message_create(int i) {
  json d = {{"type", 0},
            {"tts", false},
            {"timestamp", "2024-05-01T10:00:00.123000+00:00"},
            {"referenced_message", nullptr},
            {"pinned", false},
            {"nonce", std::to_string(1234567890123456789ll + i)},
            {"mentions", json::array()},
            {"mention_roles", json::array()},
            {"mention_everyone", false},
            {"member",
             {{"roles", {"1111111111111111111", "2222222222222222222"}},
              {"premium_since", nullptr},
              {"pending", false},
              {"nick", i % 3 ? json("닉네임" + std::to_string(i % 50)) : json(nullptr)},
              {"mute", false},
              {"joined_at", "2023-01-01T00:00:00.000000+00:00"},
              {"flags", 0},
              {"deaf", false},
              {"communication_disabled_until", nullptr},
              {"avatar", nullptr}}},
            {"id", std::to_string(1200000000000000000ll + i)},
            {"flags", 0},
            {"embeds", json::array()},
            {"edited_timestamp", nullptr},
            {"content", "안녕하세요, 오늘 일정 알려줘. message number " + std::to_string(i) +
                            " with a little more text to look like chat"},
            {"components", json::array()},
            {"channel_id", "1100000000000000001"},
            {"author",
             {{"username", "user" + std::to_string(i % 50)},
              {"public_flags", 0},
              {"id", std::to_string(1000000000000000000ll + i % 50)},
              {"global_name", "User " + std::to_string(i % 50)},
              {"discriminator", "0"},
              {"avatar_decoration_data", nullptr},
              {"avatar", "a1b2c3d4e5f60718293a4b5c6d7e8f90"}}},
            {"attachments", json::array()},
            {"guild_id", "1000000000000000001"}};
  json p = {{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", i + 2}, {"d", d}};
  return p.dump();
}

constexpr int kEvents = 2000;

// One zlib stream as a connection would carry it.
struct Stream {
  std::vector<std::string> frames;
  std::size_t wire = 0;
  Stream() {
    discord_client::ZlibStreamEncoder encoder;
    for (int i = 0; i < kEvents; ++i) {
      frames.push_back(encoder.encode(message_create(i)));
      wire += frames.back().size();
    }
  }
};

const Stream& stream() {
  static const Stream s;
  return s;
}

// zlib by itself: one inflate per frame into a buffer kept between frames
// (with simdjson's padding room past its end).
class RawInflate {
 public:
  RawInflate() { reset(); }
  ~RawInflate() { inflateEnd(&z_); }
  void reset() {
    if (started_) inflateEnd(&z_);
    z_ = {};
    inflateInit(&z_);
    started_ = true;
  }
  // The payload of one frame; empty on a corrupt stream.
  std::string_view feed(const std::string& frame) {
    out_.resize(out_.capacity() < 4096 ? 4096 : out_.capacity());
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
    z_.avail_in = static_cast<uInt>(frame.size());
    std::size_t have = 0;
    for (;;) {
      if (out_.size() - have < discord_client::kFastJsonPadding + 1024)
        out_.resize(2 * out_.size());
      z_.next_out = reinterpret_cast<Bytef*>(out_.data() + have);
      z_.avail_out = static_cast<uInt>(out_.size() - have - discord_client::kFastJsonPadding);
      const int r = inflate(&z_, Z_SYNC_FLUSH);
      have = out_.size() - discord_client::kFastJsonPadding - z_.avail_out;
      if (r != Z_OK && r != Z_BUF_ERROR) return {};
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    return std::string_view(out_.data(), have);
  }
  std::size_t readable() const { return out_.size(); }

 private:
  z_stream z_{};
  bool started_ = false;
  std::string out_;
};

double g_inflate_nlohmann_ns = 0;
double g_inflate_simdjson_ns = 0;

// Runs `step` on every frame of the stream, in order, once per benchmark
// iteration (`start` begins each pass, as a new connection would), and
// answers nanoseconds per event.
template <class Start, class Step>
double per_event(benchmark::State& state, Start&& start, Step&& step) {
  const Stream& s = stream();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    start();
    for (const auto& f : s.frames) {
      if (!step(f)) {
        state.SkipWithError("a frame was not decoded");
        return 0;
      }
    }
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvents);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.wire));
  state.counters["wire_bytes_per_event"] = static_cast<double>(s.wire) / kEvents;
  const double each = ns / (static_cast<double>(state.iterations()) * kEvents);
  state.counters["ns_per_event"] = each;
  return each;
}

void ratios(benchmark::State& state, double each) {
  if (each <= 0) return;
  if (g_inflate_nlohmann_ns > 0)
    state.counters["times_inflate_nlohmann"] = each / g_inflate_nlohmann_ns;
  if (g_inflate_simdjson_ns > 0)
    state.counters["times_inflate_simdjson"] = each / g_inflate_simdjson_ns;
}

void BM_RawInflateNlohmann(benchmark::State& state) {
  RawInflate z;
  std::size_t fields = 0;
  g_inflate_nlohmann_ns = per_event(
      state, [&] { z.reset(); },
      [&](const std::string& frame) {
        auto j = json::parse(z.feed(frame), nullptr, false);
        fields += j.size();
        return !j.is_discarded();
      });
  benchmark::DoNotOptimize(fields);
}
BENCHMARK(BM_RawInflateNlohmann)->Unit(benchmark::kMillisecond);

namespace od = simdjson::ondemand;

// The fields the decoder reads, as simdjson hands them out.
struct Fields {
  std::uint64_t id = 0, channel_id = 0, guild_id = 0, author_id = 0;
  std::string_view username, discriminator, global_name, nick, content, timestamp;
  std::size_t roles = 0;
  bool bot = false;
};

void text_of(od::value v, std::string_view& out) {
  if (v.get_string().get(out)) out = {};
}

std::uint64_t snowflake(od::value v) {
  std::string_view text;
  std::uint64_t n = 0;
  if (!v.get_string().get(text)) std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Runs `each(key, value)` on the members of `v`, an object; false when it
// is not one.
template <class F>
bool members(od::value v, F&& each) {
  od::object object;
  if (v.get_object().get(object)) return false;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    if (!each(key, field.value())) return false;
  }
  return true;
}

bool read_fields(od::value message, Fields& out) {
  return members(message, [&](std::string_view key, od::value v) {
    if (key == "id") {
      out.id = snowflake(v);
    } else if (key == "channel_id") {
      out.channel_id = snowflake(v);
    } else if (key == "guild_id") {
      out.guild_id = snowflake(v);
    } else if (key == "content") {
      text_of(v, out.content);
    } else if (key == "timestamp") {
      text_of(v, out.timestamp);
    } else if (key == "author") {
      return members(v, [&](std::string_view k, od::value a) {
        if (k == "id") {
          out.author_id = snowflake(a);
        } else if (k == "username") {
          text_of(a, out.username);
        } else if (k == "discriminator") {
          text_of(a, out.discriminator);
        } else if (k == "global_name") {
          text_of(a, out.global_name);
        } else if (k == "bot") {
          if (a.get_bool().get(out.bot)) out.bot = false;
        }
        return true;
      });
    } else if (key == "member") {
      return members(v, [&](std::string_view k, od::value m) {
        if (k == "nick") {
          text_of(m, out.nick);
        } else if (k == "roles") {
          od::array roles;
          if (m.get_array().get(roles)) return false;
          for (auto r : roles) out.roles += snowflake(r.value()) != 0;
        }
        return true;
      });
    }
    return true;
  });
}

void BM_RawInflateSimdjson(benchmark::State& state) {
  RawInflate z;
  od::parser parser;
  std::size_t seen = 0;
  g_inflate_simdjson_ns = per_event(
      state, [&] { z.reset(); },
      [&](const std::string& frame) {
        auto payload = z.feed(frame);
        od::document doc;
        if (parser.iterate(simdjson::padded_string_view(payload, z.readable())).get(doc))
          return false;
        Fields fields;
        od::value top;
        if (doc.get_value().get(top)) return false;
        const bool read = members(top, [&](std::string_view key, od::value v) {
          return key != "d" || read_fields(v, fields);
        });
        seen += fields.content.size() + fields.roles;
        return read;
      });
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_RawInflateSimdjson)->Unit(benchmark::kMillisecond);

class Counter : public discord_client::EventHandler {
 public:
  explicit Counter(bool wants_json) : wants_json_(wants_json) {}
  void on_message(const discord_client::Message& m) override {
    ++messages;
    bytes += m.content.size();
  }
  void on_warning(std::string_view) override { ++warnings; }
  bool wants_dispatch_json(std::string_view) const override { return wants_json_; }
  std::size_t messages = 0;
  std::size_t bytes = 0;
  std::size_t warnings = 0;

 private:
  bool wants_json_;
};

// The gateway's path for every frame: its decode entry, then the dispatcher
// with the payload it made, as the read loop hands it on.
void gateway_path(benchmark::State& state, bool wants_json) {
  namespace dc = discord_client;
  auto handler = std::make_shared<Counter>(wants_json);
  dc::EventDispatcher dispatcher(std::make_shared<dc::Cache>(), handler);
  dc::GatewayReader reader;
  std::int64_t seq = 0;
  const double each = per_event(
      state, [&] { reader.reset(); },
      [&](const std::string& frame) {
        auto payload = reader.read(true, frame, frame.size(), &dispatcher);
        if (!payload || !*payload) return false;
        dc::InboundPayload& in = **payload;
        if (in.kind == dc::InboundPayload::Kind::decoded) {
          seq = in.seq.value_or(seq);
          dispatcher.dispatch_decoded(in.decoded);
          return true;
        }
        if (in.kind != dc::InboundPayload::Kind::tree) return false;
        const auto* t = dc::string_field(in.tree, "t");
        if (!t) return false;
        seq = dc::int_field<std::int64_t>(in.tree, "s", 0).value_or(seq);
        dispatcher.dispatch(*t, in.tree["d"]);
        return true;
      });
  benchmark::DoNotOptimize(seq);
  if (handler->messages != static_cast<std::size_t>(kEvents) * state.iterations() ||
      handler->warnings != 0)
    state.SkipWithError("events lost");
  ratios(state, each);
}

void BM_GatewayTree(benchmark::State& state) { gateway_path(state, true); }
BENCHMARK(BM_GatewayTree)->Unit(benchmark::kMillisecond);

void BM_GatewayFromText(benchmark::State& state) { gateway_path(state, false); }
BENCHMARK(BM_GatewayFromText)->Unit(benchmark::kMillisecond);

// One pass over the whole stream each, alternating: the anchor (inflate and
// simdjson's on-demand reading of the decoded fields) and the gateway's
// path from the text (decode entry, cache update, handler call).
void BM_GatewayFromTextVsInflateSimdjson(benchmark::State& state) {
  namespace dc = discord_client;
  const Stream& s = stream();
  RawInflate z;
  od::parser parser;
  std::size_t seen = 0;
  auto anchor = [&] {
    z.reset();
    for (const auto& frame : s.frames) {
      auto payload = z.feed(frame);
      od::document doc;
      if (parser.iterate(simdjson::padded_string_view(payload, z.readable())).get(doc))
        return false;
      Fields fields;
      od::value top;
      if (doc.get_value().get(top)) return false;
      if (!members(top, [&](std::string_view key, od::value v) {
            return key != "d" || read_fields(v, fields);
          }))
        return false;
      seen += fields.content.size() + fields.roles;
    }
    return true;
  };
  auto handler = std::make_shared<Counter>(false);
  dc::EventDispatcher dispatcher(std::make_shared<dc::Cache>(), handler);
  dc::GatewayReader reader;
  auto ours = [&] {
    reader.reset();
    for (const auto& frame : s.frames) {
      auto payload = reader.read(true, frame, frame.size(), &dispatcher);
      if (!payload || !*payload) return false;
      dc::InboundPayload& in = **payload;
      if (in.kind != dc::InboundPayload::Kind::decoded) return false;
      dispatcher.dispatch_decoded(in.decoded);
    }
    return true;
  };
  halvik::bench::side_by_side(state, anchor, ours, "a frame was not decoded");
  benchmark::DoNotOptimize(seen);
  if (handler->warnings != 0) state.SkipWithError("events refused");
}
BENCHMARK(BM_GatewayFromTextVsInflateSimdjson)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
