#include "discord_client/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>
#include <type_traits>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/run_on_strand.hpp"
#include "base/timer.hpp"
#include "discord_client/json_read.hpp"
#include "discord_client/rate_limit.hpp"
#include "discord_client/websocket.hpp"
#include "discord_client/zlib_stream.hpp"

namespace discord_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum Op {
  kDispatch = 0,
  kHeartbeat = 1,
  kIdentify = 2,
  kVoiceStateUpdate = 4,
  kResume = 6,
  kReconnect = 7,
  kInvalidSession = 9,
  kHello = 10,
  kHeartbeatAck = 11,
};
}  // namespace

CloseAction classify_close_code(std::uint16_t code) {
  switch (code) {
    case 4004:  // authentication failed
    case 4010:  // invalid shard
    case 4011:  // sharding required
    case 4012:  // invalid API version
    case 4013:  // invalid intents
    case 4014:  // disallowed intents
      return CloseAction::fatal;
    case 4003:  // not authenticated: the session is gone
    case 4007:  // invalid seq
    case 4009:  // session timed out
      return CloseAction::new_session;
    default:
      return CloseAction::resume;
  }
}

const char* close_code_text(std::uint16_t code) {
  switch (code) {
    case 4000:
      return "Unknown error";
    case 4001:
      return "Unknown opcode";
    case 4002:
      return "Decode error";
    case 4003:
      return "Not authenticated";
    case 4004:
      return "Authentication failed";
    case 4005:
      return "Already authenticated";
    case 4007:
      return "Invalid seq";
    case 4008:
      return "Rate limited";
    case 4009:
      return "Session timed out";
    case 4010:
      return "Invalid shard";
    case 4011:
      return "Sharding required";
    case 4012:
      return "Invalid API version";
    case 4013:
      return "Invalid intent(s)";
    case 4014:
      return "Disallowed intent(s)";
    case 1000:
      return "Normal closure";
    case 1001:
      return "Going away";
    default:
      return "Unknown close code";
  }
}

std::string gateway_connect_url(const std::string& base, bool compress) {
  std::string url = base;
  if (auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
  std::string query = "v=10&encoding=json";
  if (compress) query += "&compress=zlib-stream";
  auto q = url.find('?');
  if (q == std::string::npos) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) url += '/';
    return url + "?" + query;
  }
  return url + (q + 1 == url.size() ? "" : "&") + query;
}

namespace {
// Payloads bigger than this (a guild's whole state, never a message) go
// straight to the JSON tree, so that the text decoder's buffers stay small.
constexpr std::size_t kFastPayloadLimit = 128 * 1024;
static_assert(ZlibStreamDecoder::kSlack >= kFastJsonPadding);

// Converts to what `make` answers, so that emplace builds that in place.
template <class F>
struct Built {
  F make;
  operator std::invoke_result_t<F&>() { return make(); }
};
template <class F>
Built(F) -> Built<F>;
}  // namespace

struct GatewayReader::State {
  ZlibStreamDecoder zlib;
  FastDecoder fast;

  // One whole payload's text. The payload is built where the caller
  // receives it, and a decoded message where the payload keeps it: a message
  // is not moved on its way out.
  Result<std::optional<InboundPayload>> payload(std::string_view text, std::size_t readable,
                                                const EventDispatcher* dispatcher) {
    Result<std::optional<InboundPayload>> out{std::optional<InboundPayload>(std::in_place)};
    InboundPayload& in = **out;
    if (dispatcher && text.size() <= kFastPayloadLimit && dispatcher->takes_any_text()) {
      // The envelope is read once, from the text; a payload of any other
      // kind, or one the decoder does not read, goes to the tree below.
      auto head = fast.read_payload(text, readable);
      if (head && head->op == 0 && head->name && !head->bad_seq &&
          dispatcher->takes_text(*head->name)) {
        in.kind = InboundPayload::Kind::decoded;
        in.seq = head->seq;
        if (*head->name == "MESSAGE_CREATE") {
          in.decoded.message.emplace(Built{[&] { return fast.message(); }});
        } else {
          in.decoded.update.emplace(Built{[&] { return fast.message_update(); }});
        }
        return out;
      }
    }
    auto tree = parse_outside_json(text);
    if (!tree || !tree->is_object()) {
      in.kind = InboundPayload::Kind::not_an_object;
    } else {
      in.tree = std::move(*tree);
    }
    return out;
  }
};

GatewayReader::GatewayReader() : state_(std::make_unique<State>()) {}
GatewayReader::~GatewayReader() = default;

void GatewayReader::reset() { state_->zlib.reset(); }

Result<std::optional<InboundPayload>> GatewayReader::read(bool compressed, std::string_view message,
                                                          std::size_t readable,
                                                          const EventDispatcher* dispatcher) {
  State& s = *state_;
  std::string_view text = message;
  if (compressed) {
    HALVIK_TRY_ASSIGN(auto inflated, s.zlib.feed_view(message));
    if (!inflated) return std::optional<InboundPayload>();
    text = *inflated;
    readable = text.size() + ZlibStreamDecoder::kSlack;
  }
  return s.payload(text, readable, dispatcher);
}

struct Gateway::Impl {
  Impl(asio::any_io_executor ex, GatewayOptions opts, std::shared_ptr<EventHandler> h,
       std::shared_ptr<Cache> c)
      : strand(asio::make_strand(ex)),
        options(std::move(opts)),
        handler(std::move(h)),
        cache(std::move(c)),
        dispatcher(cache, handler),
        rng(options.jitter_seed ? *options.jitter_seed : std::random_device{}()),
        limiter(options.send_limit, options.send_window) {
    if (options.session_start_limit) {
      starts_left = options.session_start_limit->remaining;
      starts_reset_at = clock().now() + options.session_start_limit->reset_after;
    }
  }

  const halvik::base::Clock& clock() const {
    return options.clock ? *options.clock : halvik::base::system_clock();
  }

  asio::strand<asio::any_io_executor> strand;
  GatewayOptions options;
  std::shared_ptr<EventHandler> handler;
  std::shared_ptr<Cache> cache;
  EventDispatcher dispatcher;
  std::mt19937 rng;
  SendLimiter limiter;
  GatewayReader reader;

  // Session (strand only).
  std::string session_id;
  std::string resume_url;
  std::optional<std::int64_t> seq;
  bool running = false;
  bool stopping = false;
  bool established = false;
  int failed_resumes = 0;  // resumes in a row that did not reach RESUMED
  // IDENTIFY pacing (strand only).
  std::optional<std::chrono::steady_clock::time_point> next_identify_at;
  int starts_left = 0;
  std::chrono::steady_clock::time_point starts_reset_at{};
  int heartbeat_reserve = 0;  // payloads of the window kept for heartbeats
  std::shared_ptr<WebSocket> ws;
  std::shared_ptr<asio::steady_timer> heartbeat_timer;
  halvik::base::Notify stop;  // shutdown() asks the open session to close

  // Heartbeat state of the current connection (strand only).
  bool acked = true;
  bool zombie = false;
  std::chrono::steady_clock::time_point heartbeat_sent{};

  mutable std::mutex status_mu;
  GatewayStatus snapshot;

  void publish() {
    std::lock_guard lock(status_mu);
    snapshot.connected = established;
    snapshot.session_id = session_id;
    snapshot.sequence = seq;
    snapshot.resume_url = resume_url;
  }

  void warn(const std::string& text) {
    try {
      handler->on_warning(text);
    } catch (...) {
    }
  }

  milliseconds random_between(milliseconds lo, milliseconds hi) {
    if (hi <= lo) return lo;
    std::uniform_int_distribution<long long> d(lo.count(), hi.count());
    return milliseconds(d(rng));
  }
};

namespace {

using ImplPtr = std::shared_ptr<Gateway::Impl>;

// Waits `d` of the gateway's clock, or less when shutdown() asks.
asio::awaitable<void> pause(ImplPtr s, std::chrono::steady_clock::duration d) {
  if (d <= std::chrono::steady_clock::duration::zero() || s->stopping) co_return;
  auto sleep = halvik::base::sleep_for(s->clock(), d);
  auto asked = s->stop.notified();
  auto race = std::move(sleep) || std::move(asked);
  auto which = co_await std::move(race);
  if (which.index() == 1) s->stop.notify_one();  // for the open session's closer
}

// A wait of between half of `backoff` and all of it.
milliseconds jittered(const ImplPtr& s, milliseconds backoff) {
  return s->random_between(backoff / 2, backoff);
}

// Waits until an IDENTIFY may go: one per identify_interval, and none while
// the day's session starts are used up.
asio::awaitable<void> identify_slot(ImplPtr s) {
  if (s->options.session_start_limit && s->starts_left <= 0) {
    const auto now = s->clock().now();
    if (now < s->starts_reset_at) {
      s->warn("no session starts left today; waiting for their reset");
      co_await pause(s, s->starts_reset_at - now);
    }
    if (s->stopping) co_return;
    s->starts_left = s->options.session_start_limit->total;
    s->starts_reset_at = s->clock().now() + std::chrono::hours(24);
  }
  if (s->next_identify_at) {
    const auto now = s->clock().now();
    if (now < *s->next_identify_at) co_await pause(s, *s->next_identify_at - now);
  }
}

// Takes the IDENTIFY slot the next one waits for.
void identify_sent(const ImplPtr& s) {
  s->next_identify_at = s->clock().now() + s->options.identify_interval;
  if (s->options.session_start_limit) --s->starts_left;
  std::lock_guard lock(s->status_mu);
  ++s->snapshot.identifies;
}

asio::awaitable<Result<void>> send_payload(ImplPtr s, std::shared_ptr<WebSocket> ws, json payload,
                                           bool heartbeat) {
  if (!ws || !ws->is_open()) co_return Error("gateway is not connected");
  std::string text = payload.dump();
  if (text.size() > s->options.max_payload_size) {
    co_return Error("gateway payload of " + std::to_string(text.size()) +
                    " bytes is over the limit of " + std::to_string(s->options.max_payload_size) +
                    " bytes; not sent");
  }
  if (heartbeat) {
    s->limiter.record(s->clock().now());
  } else {
    while (true) {
      auto wait = s->limiter.acquire(s->clock().now(), s->heartbeat_reserve);
      if (wait <= SteadyDuration::zero()) break;
      co_await pause(s, wait);
      if (s->stopping || s->ws != ws || !ws->is_open()) co_return Error("gateway is not connected");
    }
  }
  auto sent = co_await ws->send_text(std::move(text));
  co_return sent;
}

json heartbeat_payload(const ImplPtr& s) {
  return {{"op", kHeartbeat}, {"d", s->seq ? json(*s->seq) : json(nullptr)}};
}

asio::awaitable<void> heartbeat_loop(ImplPtr s, std::shared_ptr<WebSocket> ws,
                                     std::shared_ptr<asio::steady_timer> timer,
                                     milliseconds interval) {
  // The first beat comes after interval * jitter, jitter in [0, 1).
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  timer->expires_after(milliseconds(static_cast<long long>(interval.count() * jitter(s->rng))));
  while (true) {
    auto [ec] = co_await timer->async_wait(kTuple);
    if (ec || s->ws != ws || !ws->is_open()) co_return;
    if (!s->acked) {
      // No ACK since the last beat: the connection is a zombie.
      s->zombie = true;
      ws->cancel();
      co_return;
    }
    s->acked = false;
    s->heartbeat_sent = std::chrono::steady_clock::now();
    auto r = co_await send_payload(s, ws, heartbeat_payload(s), true);
    if (!r) co_return;
    timer->expires_after(interval);
  }
}

enum class EndKind { reconnect, stopped, fatal };
struct SessionEnd {
  EndKind kind = EndKind::reconnect;
  std::string reason;
  bool hello = false;        // the connection got as far as HELLO
  bool established = false;  // READY or RESUMED arrived
  milliseconds delay{0};     // wait before reconnecting
  bool close_first = false;  // close the connection (it is still open)
  std::uint16_t close_code = 4000;
};

// The next payload of the connection (decoded from its text where
// `dispatcher` takes it so, see GatewayReader).
asio::awaitable<Result<std::optional<InboundPayload>>> next_payload(
    ImplPtr s, WebSocket& ws, std::optional<WebSocketFrame>& closed,
    const EventDispatcher* dispatcher) {
  while (true) {
    HALVIK_CO_TRY_ASSIGN(WebSocketFrame frame, co_await ws.read());
    if (frame.kind == FrameKind::close) {
      closed = frame;
      co_return std::optional<InboundPayload>();
    }
    HALVIK_CO_TRY_ASSIGN(auto payload, s->reader.read(frame.kind == FrameKind::binary, frame.data,
                                                      frame.data.capacity(), dispatcher));
    if (!payload) continue;  // more of the payload follows
    if (payload->kind == InboundPayload::Kind::not_an_object) {
      s->warn("gateway sent a payload that is not a JSON object");
      continue;
    }
    co_return payload;
  }
}

json identify_payload(const ImplPtr& s) {
  const auto& o = s->options;
  return {{"op", kIdentify},
          {"d",
           {{"token", o.token},
            {"intents", o.intents},
            {"large_threshold", o.large_threshold},
            {"properties", {{"os", o.os}, {"browser", o.browser}, {"device", o.device}}}}}};
}

json resume_payload(const ImplPtr& s) {
  return {{"op", kResume},
          {"d",
           {{"token", s->options.token},
            {"session_id", s->session_id},
            {"seq", s->seq ? json(*s->seq) : json(nullptr)}}}};
}

void forget_session(const ImplPtr& s) {
  s->session_id.clear();
  s->resume_url.clear();
  s->seq.reset();
}

void finish_read_error(const ImplPtr& s, SessionEnd& end, const Error& e) {
  if (s->stopping) {
    end.kind = EndKind::stopped;
  } else {
    end.kind = EndKind::reconnect;
    end.reason = s->zombie ? "no heartbeat ACK; reconnecting" : "connection lost: " + e.text;
  }
}

void finish_close(const ImplPtr& s, SessionEnd& end, const WebSocketFrame& f) {
  if (s->stopping) {
    end.kind = EndKind::stopped;
    return;
  }
  const std::string what = std::to_string(f.close_code) + " " + close_code_text(f.close_code) +
                           (f.data.empty() ? "" : " (" + f.data + ")");
  switch (classify_close_code(f.close_code)) {
    case CloseAction::fatal:
      end.kind = EndKind::fatal;
      end.reason = "gateway closed the connection: " + what;
      break;
    case CloseAction::new_session:
      forget_session(s);
      end.reason = "gateway closed the connection: " + what + "; starting a new session";
      break;
    case CloseAction::resume:
      end.reason = "gateway closed the connection: " + what;
      break;
  }
}

// Waits until the coroutine is cancelled.
asio::awaitable<void> until_cancelled(ImplPtr s) {
  asio::steady_timer idle(s->strand, asio::steady_timer::time_point::max());
  co_await idle.async_wait(asio::use_awaitable);
}

// The heartbeats of the connection; ends only when cancelled (beside the
// session's reader, which it must not end).
asio::awaitable<void> beat_until_cancelled(ImplPtr s, std::shared_ptr<WebSocket> ws,
                                           std::shared_ptr<asio::steady_timer> timer,
                                           milliseconds interval) {
  auto beats = heartbeat_loop(s, ws, timer, interval);
  co_await std::move(beats);
  auto idle = until_cancelled(s);
  co_await std::move(idle);
}

// Closes the connection (1000, ending the session) once shutdown() asks,
// and then ends the session (its reader may be waiting for anything).
asio::awaitable<void> close_on_shutdown(ImplPtr s, std::shared_ptr<WebSocket> ws) {
  auto asked = s->stop.notified();
  co_await std::move(asked);
  if (ws->is_open()) {
    std::string why = "shutdown";
    auto closed = co_await ws->close(1000, std::move(why));
    (void)closed;  // the reader sees the end either way
  }
  ws->cancel();
}

// After HELLO: IDENTIFY or RESUME, then the payloads until the connection ends.
asio::awaitable<SessionEnd> session_loop(ImplPtr s, std::shared_ptr<WebSocket> ws, SessionEnd end) {
  std::optional<WebSocketFrame> closed;
  const bool resuming = !s->session_id.empty();
  if (!resuming) {
    co_await identify_slot(s);
    if (s->stopping) {
      end.kind = EndKind::stopped;
      co_return end;
    }
  }
  json hello_reply = resuming ? resume_payload(s) : identify_payload(s);
  auto sent = co_await send_payload(s, ws, std::move(hello_reply), false);
  if (!sent) {
    finish_read_error(s, end, sent.error());
    co_return end;
  }
  if (!resuming) identify_sent(s);

  while (true) {
    auto next = co_await next_payload(s, *ws, closed, &s->dispatcher);
    if (!next) {
      finish_read_error(s, end, next.error());
      co_return end;
    }
    if (closed) {
      finish_close(s, end, *closed);
      co_return end;
    }
    InboundPayload& in = **next;
    if (in.kind == InboundPayload::Kind::decoded) {
      // A hot dispatch, its envelope checked as the tree's is below.
      if (in.seq) s->seq = *in.seq;
      s->publish();
      s->dispatcher.dispatch_decoded(in.decoded);
      continue;
    }
    json& p = in.tree;
    const std::optional<int> op = int_field<int>(p, "op");
    if (!op) {
      s->warn("gateway sent a payload without a numeric op; skipped");
      continue;
    }
    switch (*op) {
      case kDispatch: {
        const json* t = json_field(p, "t");
        if (!t || !t->is_string()) {
          s->warn("gateway sent a dispatch without an event name; skipped");
          break;
        }
        std::string name = t->get<std::string>();
        if (const json* seq = json_field(p, "s"); seq && !seq->is_null()) {
          auto n = json_int<std::int64_t>(*seq, 0);
          if (!n) {
            s->warn("gateway sent " + name + " with a bad sequence number; skipped");
            break;
          }
          s->seq = *n;
        }
        json& d = p["d"];
        if (name == "READY") {
          if (d.is_object()) {
            const json* id = json_field(d, "session_id");
            const json* url = json_field(d, "resume_gateway_url");
            if ((id && !id->is_string()) || (url && !url->is_string())) {
              s->warn("gateway sent READY with a session of the wrong shape; skipped");
              break;
            }
            s->session_id = id ? id->get<std::string>() : std::string();
            s->resume_url = url ? url->get<std::string>() : std::string();
          }
          s->established = true;
          end.established = true;
        } else if (name == "RESUMED") {
          s->established = true;
          end.established = true;
        }
        s->publish();
        s->dispatcher.dispatch(name, d);
        break;
      }
      case kHeartbeat: {
        auto r = co_await send_payload(s, ws, heartbeat_payload(s), true);
        if (!r) {
          finish_read_error(s, end, r.error());
          co_return end;
        }
        break;
      }
      case kHeartbeatAck: {
        s->acked = true;
        auto rtt = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                            s->heartbeat_sent);
        std::lock_guard lock(s->status_mu);
        s->snapshot.latency = rtt;
        break;
      }
      case kReconnect:
        end.reason = "gateway asked to reconnect";
        end.close_first = true;
        end.close_code = 4000;  // keeps the session resumable
        co_return end;
      case kInvalidSession: {
        const bool resumable = bool_field(p, "d").value_or(false);
        if (!resumable) forget_session(s);
        end.reason = resumable ? "invalid session; resuming" : "invalid session; identifying again";
        end.delay = s->random_between(s->options.invalid_session_delay_min,
                                      s->options.invalid_session_delay_max);
        end.close_first = true;
        end.close_code = resumable ? 4000 : 1000;
        co_return end;
      }
      default:
        break;  // HELLO again or unknown ops: nothing to do
    }
  }
}

// HELLO, then the session with its heartbeats beside it.
asio::awaitable<SessionEnd> read_session(ImplPtr s, std::shared_ptr<WebSocket> ws) {
  SessionEnd end;
  std::optional<WebSocketFrame> closed;
  auto first = co_await next_payload(s, *ws, closed, nullptr);
  if (!first) {
    finish_read_error(s, end, first.error());
    co_return end;
  }
  if (closed) {
    finish_close(s, end, *closed);
    co_return end;
  }
  const json& hello = (*first)->tree;
  // The interval is a whole number of milliseconds; one beyond 32 bits (24
  // days) is as wrong as a missing one.
  const json* hello_d = json_field(hello, "d");
  const auto interval_ms =
      hello_d ? int_field<std::int32_t>(*hello_d, "heartbeat_interval", 0) : std::nullopt;
  if (int_field<int>(hello, "op") != kHello || !interval_ms) {
    end.reason = "gateway did not start with HELLO";
    end.close_first = true;
    co_return end;
  }
  end.hello = true;
  auto interval = milliseconds(std::max<std::int32_t>(1, *interval_ms));
  // Room for the beats of one window, and for a beat the server asks for.
  s->heartbeat_reserve = static_cast<int>(
      std::min<long long>(s->options.send_limit / 2, s->options.send_window / interval + 2));

  auto timer = std::make_shared<asio::steady_timer>(s->strand);
  s->heartbeat_timer = timer;
  struct StopBeat {
    std::shared_ptr<asio::steady_timer> t;
    ~StopBeat() { t->cancel(); }
  } stop_beat{timer};
  auto loop = session_loop(s, ws, end);
  auto beats = beat_until_cancelled(s, ws, timer, interval);
  auto race = std::move(loop) || std::move(beats);
  auto which = co_await std::move(race);
  if (which.index() == 0) end = std::move(std::get<0>(which));
  co_return end;
}

// One connection: its session, and beside it the close a shutdown asks for.
// Both are children of this coroutine and end with it.
asio::awaitable<SessionEnd> run_session(ImplPtr s, std::shared_ptr<WebSocket> ws) {
  s->reader.reset();
  s->limiter.reset();  // the limit is per connection
  s->heartbeat_reserve = 0;
  s->acked = true;
  s->zombie = false;
  s->established = false;
  auto reader = read_session(s, ws);
  auto closer = close_on_shutdown(s, ws);
  auto race = std::move(reader) || std::move(closer);
  auto which = co_await std::move(race);
  SessionEnd end;
  end.kind = EndKind::stopped;
  if (which.index() == 0) end = std::move(std::get<0>(which));
  co_return end;
}

asio::awaitable<Result<void>> run_loop(ImplPtr s) {
  if (s->running) co_return Error("the gateway is already running");
  s->running = true;
  // However the loop ends (its end, a stop, or the caller's cancellation
  // unwinding it), the gateway is left not running, so it can run again.
  struct NotRunningAtEnd {
    Gateway::Impl& s;
    ~NotRunningAtEnd() {
      s.ws.reset();
      s.established = false;
      s.running = false;
      s.publish();
    }
  } not_running_at_end{*s};
  milliseconds backoff = s->options.reconnect_delay;
  Result<void> outcome = Ok();
  while (!s->stopping) {
    const bool resuming = !s->session_id.empty();
    const std::string base = resuming && !s->resume_url.empty() ? s->resume_url : s->options.url;
    WebSocketOptions wo;
    wo.connect_timeout = s->options.connect_timeout;
    wo.close_timeout = s->options.connect_timeout;
    wo.user_agent = kUserAgent;
    wo.verify_peer = s->options.verify_peer;
    wo.ca_file = s->options.ca_file;
    auto ws = std::make_shared<WebSocket>(s->strand, wo);
    s->ws = ws;
    {
      std::lock_guard lock(s->status_mu);
      ++s->snapshot.connections;
    }
    if (!resuming) {
      // A new session waits for its IDENTIFY slot before it connects.
      co_await identify_slot(s);
      if (s->stopping) break;
    }
    auto connected = co_await ws->connect(gateway_connect_url(base, s->options.compress));
    if (s->stopping) break;
    if (!connected) {
      s->warn("gateway connect failed: " + connected.error().text);
      if (resuming && base != s->options.url) s->resume_url.clear();  // try the main address
      co_await pause(s, jittered(s, backoff));
      backoff = std::min(backoff * 2, s->options.max_reconnect_delay);
      continue;
    }
    SessionEnd end = co_await run_session(s, ws);
    end.established = end.established || s->established;
    s->established = false;
    s->publish();
    if (end.close_first && ws->is_open()) {
      auto closed = co_await ws->close(end.close_code, end.reason);
      (void)closed;  // the connection is gone either way
    }
    ws->cancel();
    if (end.kind == EndKind::stopped || s->stopping) break;
    if (end.kind == EndKind::fatal) {
      outcome = Error(end.reason);
      break;
    }
    s->warn(end.reason);
    milliseconds delay = end.delay;
    if (end.established) {
      backoff = s->options.reconnect_delay;
      s->failed_resumes = 0;
    } else {
      // Never got to READY or RESUMED: back off, whatever the reason.
      delay = std::max(delay, jittered(s, backoff));
      backoff = std::min(backoff * 2, s->options.max_reconnect_delay);
      if (resuming && !s->session_id.empty() && ++s->failed_resumes >= 2) {
        s->warn("two resumes in a row failed; starting a new session");
        forget_session(s);
      }
      if (s->session_id.empty()) s->failed_resumes = 0;
    }
    co_await pause(s, delay);
  }
  co_return outcome;
}

asio::awaitable<Result<void>> voice_state(ImplPtr s, Snowflake guild,
                                          std::optional<Snowflake> channel, bool mute, bool deaf) {
  if (!s->ws || !s->established) co_return Error("gateway is not connected");
  json p = {{"op", kVoiceStateUpdate},
            {"d",
             {{"guild_id", std::to_string(guild)},
              {"channel_id", channel ? json(std::to_string(*channel)) : json(nullptr)},
              {"self_mute", mute},
              {"self_deaf", deaf}}}};
  auto sent = co_await send_payload(s, s->ws, p, false);
  co_return sent;
}

asio::awaitable<Result<void>> send_any(ImplPtr s, json payload) {
  if (!s->ws || !s->established) co_return Error("gateway is not connected");
  auto sent = co_await send_payload(s, s->ws, payload, false);
  co_return sent;
}

// Runs `op` on the gateway's strand; `s` keeps the gateway's state alive
// meanwhile (the Gateway object may go first). A cancellation of the caller
// reaches `op` on the strand.
asio::awaitable<Result<void>> on_strand(ImplPtr s, asio::awaitable<Result<void>> op) {
  auto call = halvik::base::run_on_strand(s->strand, std::move(op));
  auto result = co_await std::move(call);
  co_return result;
}

}  // namespace

Gateway::Gateway(asio::any_io_executor executor, GatewayOptions options,
                 std::shared_ptr<EventHandler> handler, std::shared_ptr<Cache> cache)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options),
                                   handler ? std::move(handler) : std::make_shared<EventHandler>(),
                                   cache ? std::move(cache) : std::make_shared<Cache>())) {}

Gateway::~Gateway() { shutdown(); }

asio::awaitable<Result<void>> Gateway::run() { return on_strand(impl_, run_loop(impl_)); }

void Gateway::shutdown() {
  auto s = impl_;
  asio::post(s->strand, [s] {
    if (s->stopping) return;
    s->stopping = true;
    if (s->heartbeat_timer) s->heartbeat_timer->cancel();
    // A connect in progress ends; an open session closes (close_on_shutdown).
    if (s->ws && !s->ws->is_open()) s->ws->cancel();
    s->stop.notify_one();
  });
}

asio::awaitable<Result<void>> Gateway::update_voice_state(Snowflake guild,
                                                          std::optional<Snowflake> channel,
                                                          bool self_mute, bool self_deaf) {
  return on_strand(impl_, voice_state(impl_, guild, channel, self_mute, self_deaf));
}

asio::awaitable<Result<void>> Gateway::send(json payload) {
  return on_strand(impl_, send_any(impl_, std::move(payload)));
}

const std::shared_ptr<Cache>& Gateway::cache() const { return impl_->cache; }

GatewayStatus Gateway::status() const {
  std::lock_guard lock(impl_->status_mu);
  return impl_->snapshot;
}

}  // namespace discord_client
