// Gateway receive path: zlib-stream inflate, JSON decode, event decode,
// cache update and handler call for MESSAGE_CREATE dispatches, on one core.
//  - the anchors, run first: zlib's inflate of the same stream plus
//    nlohmann's parse of each payload (RawInflateNlohmann), and plus
//    simdjson's on-demand reading of the fields our decoder reads, with no
//    copies (RawInflateSimdjson);
//  - our path through the JSON tree (GatewayMessageCreate) and straight
//    from the text (GatewayMessageCreateFromText, for handlers that do not
//    read the JSON), each with its ratio to both anchors per event:
//    times_inflate_nlohmann and times_inflate_simdjson (the goal for the
//    path from the text is at most 4).
// This file is built for AVX2 processors, as the decoder is (simdjson's
// on-demand parser is compiled into its caller).

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discord_client/events.hpp"
#include "discord_client/fast_events.hpp"
#include "discord_client/zlib_stream.hpp"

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

// Times the benchmark loop `body` (one pass over the stream per iteration)
// and answers nanoseconds per event.
template <class Body>
double ns_per_event(benchmark::State& state, Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!body()) return 0;
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvents);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream().wire));
  state.counters["wire_bytes_per_event"] = static_cast<double>(stream().wire) / kEvents;
  const double per_event = ns / (static_cast<double>(state.iterations()) * kEvents);
  state.counters["ns_per_event"] = per_event;
  return per_event;
}

void ratios(benchmark::State& state, double per_event) {
  if (per_event <= 0) return;
  if (g_inflate_nlohmann_ns > 0)
    state.counters["times_inflate_nlohmann"] = per_event / g_inflate_nlohmann_ns;
  if (g_inflate_simdjson_ns > 0)
    state.counters["times_inflate_simdjson"] = per_event / g_inflate_simdjson_ns;
}

void BM_RawInflateNlohmann(benchmark::State& state) {
  const Stream& s = stream();
  RawInflate z;
  std::size_t fields = 0;
  g_inflate_nlohmann_ns = ns_per_event(state, [&] {
    z.reset();
    for (const auto& f : s.frames) {
      auto payload = z.feed(f);
      auto j = json::parse(payload, nullptr, false);
      if (j.is_discarded()) {
        state.SkipWithError("parse failed");
        return false;
      }
      fields += j.size();
    }
    return true;
  });
  benchmark::DoNotOptimize(fields);
}
BENCHMARK(BM_RawInflateNlohmann)->Unit(benchmark::kMillisecond);

// The fields the decoder reads, as simdjson hands them out.
struct Fields {
  std::uint64_t id = 0, channel_id = 0, guild_id = 0, author_id = 0;
  std::string_view username, discriminator, global_name, nick, content, timestamp;
  std::size_t roles = 0;
  bool bot = false;
};

void text_of(simdjson::ondemand::value v, std::string_view& out) {
  if (v.get_string().get(out)) out = {};
}

std::uint64_t snowflake(simdjson::ondemand::value v) {
  std::string_view text;
  std::uint64_t n = 0;
  if (!v.get_string().get(text)) std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

bool read_fields(simdjson::ondemand::object message, Fields& out) {
  namespace od = simdjson::ondemand;
  for (auto field : message) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value v = field.value();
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
      od::object author;
      if (v.get_object().get(author)) return false;
      for (auto af : author) {
        std::string_view ak;
        if (af.unescaped_key().get(ak)) return false;
        od::value av = af.value();
        if (ak == "id") {
          out.author_id = snowflake(av);
        } else if (ak == "username") {
          text_of(av, out.username);
        } else if (ak == "discriminator") {
          text_of(av, out.discriminator);
        } else if (ak == "global_name") {
          text_of(av, out.global_name);
        } else if (ak == "bot") {
          if (av.get_bool().get(out.bot)) out.bot = false;
        }
      }
    } else if (key == "member") {
      od::object member;
      if (v.get_object().get(member)) return false;
      for (auto mf : member) {
        std::string_view mk;
        if (mf.unescaped_key().get(mk)) return false;
        od::value mv = mf.value();
        if (mk == "nick") {
          text_of(mv, out.nick);
        } else if (mk == "roles") {
          od::array roles;
          if (mv.get_array().get(roles)) return false;
          for (auto r : roles) out.roles += snowflake(r.value()) != 0;
        }
      }
    }
  }
  return true;
}

void BM_RawInflateSimdjson(benchmark::State& state) {
  const Stream& s = stream();
  RawInflate z;
  simdjson::ondemand::parser parser;
  std::size_t seen = 0;
  g_inflate_simdjson_ns = ns_per_event(state, [&] {
    z.reset();
    for (const auto& f : s.frames) {
      auto payload = z.feed(f);
      simdjson::ondemand::document doc;
      simdjson::ondemand::object top;
      if (parser.iterate(simdjson::padded_string_view(payload, z.readable())).get(doc) ||
          doc.get_object().get(top)) {
        state.SkipWithError("parse failed");
        return false;
      }
      Fields fields;
      for (auto field : top) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        if (key == "d") {
          simdjson::ondemand::object d;
          if (field.value().get_object().get(d) || !read_fields(d, fields)) {
            state.SkipWithError("parse failed");
            return false;
          }
        }
      }
      seen += fields.content.size() + fields.roles;
    }
    return true;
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
  bool wants_dispatch_json(std::string_view) const override { return wants_json_; }
  std::size_t messages = 0;
  std::size_t bytes = 0;

 private:
  bool wants_json_;
};

void BM_GatewayMessageCreate(benchmark::State& state) {
  const Stream& s = stream();
  auto handler = std::make_shared<Counter>(true);
  discord_client::EventDispatcher dispatcher(std::make_shared<discord_client::Cache>(), handler);
  discord_client::ZlibStreamDecoder decoder;
  const double per_event = ns_per_event(state, [&] {
    decoder.reset();
    for (const auto& f : s.frames) {
      auto payload = decoder.feed(f);
      if (!payload || !*payload) {
        state.SkipWithError("decode failed");
        return false;
      }
      auto j = json::parse(**payload);
      dispatcher.dispatch(j["t"].get_ref<const std::string&>(), j["d"]);
    }
    return true;
  });
  if (handler->messages != static_cast<std::size_t>(kEvents) * state.iterations())
    state.SkipWithError("events lost");
  ratios(state, per_event);
}
BENCHMARK(BM_GatewayMessageCreate)->Unit(benchmark::kMillisecond);

void BM_GatewayMessageCreateFromText(benchmark::State& state) {
  if (!discord_client::fast_decoding_supported()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const Stream& s = stream();
  auto handler = std::make_shared<Counter>(false);
  discord_client::EventDispatcher dispatcher(std::make_shared<discord_client::Cache>(), handler);
  discord_client::ZlibStreamDecoder decoder;
  discord_client::FastDecoder heads;
  const double per_event = ns_per_event(state, [&] {
    decoder.reset();
    for (const auto& f : s.frames) {
      auto payload = decoder.feed(f);
      if (!payload || !*payload) {
        state.SkipWithError("decode failed");
        return false;
      }
      const std::string& text = **payload;
      auto head = heads.head(text, text.capacity());
      if (!head || head->op != 0) {
        state.SkipWithError("no dispatch");
        return false;
      }
      const std::string name(head->name);
      const std::size_t readable =
          text.capacity() - static_cast<std::size_t>(head->data.data() - text.data());
      dispatcher.dispatch_text(name, head->data, readable);
    }
    return true;
  });
  if (handler->messages != static_cast<std::size_t>(kEvents) * state.iterations())
    state.SkipWithError("events lost");
  ratios(state, per_event);
}
BENCHMARK(BM_GatewayMessageCreateFromText)->Unit(benchmark::kMillisecond);

}  // namespace
