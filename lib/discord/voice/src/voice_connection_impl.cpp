#include "voice_connection_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

#include "base/run_on_strand.hpp"
#include "discord_client/json_read.hpp"
#include "discord_client/voice_rtp.hpp"
#include "discord_client/websocket.hpp"

namespace discord_client {

namespace asio = boost::asio;
namespace net = halvik::net;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kIpDiscoverySize = 74;
constexpr auto kKeepaliveInterval = std::chrono::seconds(5);

enum class CloseAction {
  kResume,        // reconnect and resume the voice session
  kRejoin,        // the voice session is gone: ask the main gateway again
  kServerChange,  // wait for the VOICE_SERVER_UPDATE that follows
  kFatal,         // the call is over
};

CloseAction classify_close(std::optional<std::uint16_t> code) {
  if (!code) return CloseAction::kResume;  // dropped without a close frame
  switch (*code) {
    case 4015:  // voice server crashed: resume
    case 4000:
    case 1001:
    case 1006:
    case 1011:
    case 1012:
      return CloseAction::kResume;
    case 4006:  // session no longer valid
    case 4009:  // session timed out
      return CloseAction::kRejoin;
    case 4014:  // disconnected: also what a voice server change looks like
      return CloseAction::kServerChange;
    default:
      break;
  }
  return CloseAction::kFatal;
}

std::string close_text(std::uint16_t code) {
  switch (code) {
    case 4001:
      return "unknown opcode";
    case 4002:
      return "failed to decode payload";
    case 4003:
      return "not authenticated";
    case 4004:
      return "authentication failed";
    case 4005:
      return "already authenticated";
    case 4006:
      return "session no longer valid";
    case 4009:
      return "session timeout";
    case 4011:
      return "server not found";
    case 4012:
      return "unknown protocol";
    case 4014:
      return "disconnected";
    case 4015:
      return "voice server crashed";
    case 4016:
      return "unknown encryption mode";
    case 4017:
      return "end-to-end encryption required";
    case 4020:
      return "bad request";
    case 4021:
      return "rate limited";
    case 4022:
      return "call terminated";
    default:
      return "closed";
  }
}

std::optional<std::uint64_t> json_id(const json& v) {
  std::uint64_t out = 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return out;
  }
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

struct VoiceConnectionImpl::JoinWait {
  explicit JoinWait(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Result<void>> result;
  std::string stage = "waiting for the voice server from the gateway";
};

class GatewayLinkImpl final : public VoiceGatewayLink {
 public:
  GatewayLinkImpl(std::weak_ptr<VoiceConnectionImpl> conn, std::uint64_t generation)
      : conn_(std::move(conn)), generation_(generation) {}
  void send_json(int op, const json& d) override {
    if (auto c = conn_.lock()) c->link_send_json(generation_, op, d);
  }
  void send_binary(int op, std::span<const std::uint8_t> payload) override {
    if (auto c = conn_.lock())
      c->link_send_binary(generation_, op,
                          std::vector<std::uint8_t>(payload.begin(), payload.end()));
  }
  void retry_held_frames() override {
    if (auto c = conn_.lock()) c->link_retry_held(generation_);
  }

 private:
  std::weak_ptr<VoiceConnectionImpl> conn_;
  std::uint64_t generation_;
};

VoiceConnectionImpl::VoiceConnectionImpl(asio::io_context& io, std::uint64_t guild_id,
                                         std::uint64_t user_id,
                                         std::shared_ptr<VoiceStateSink> sink,
                                         VoiceManagerOptions options)
    : io_(io),
      strand_(asio::make_strand(io.get_executor())),
      guild_id_(guild_id),
      user_id_(user_id),
      sink_(std::move(sink)),
      options_(std::move(options)) {
  VoiceSender::Hooks hooks;
  hooks.send_datagram = [this](std::span<const std::uint8_t> d) { send_udp(d); };
  hooks.set_speaking = [this](bool on) {
    std::weak_ptr<VoiceConnectionImpl> weak = weak_from_this();
    asio::post(strand_, [weak, on] {
      if (auto self = weak.lock()) self->set_speaking(on);
    });
  };
  Strand strand = strand_;
  hooks.post_event = [strand](std::function<void()> fn) {
    asio::post(strand, [fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
    });
  };
  sender_ = std::make_unique<VoiceSender>(std::move(hooks), options_.opus_bitrate);
}

VoiceConnectionImpl::~VoiceConnectionImpl() {
  // The pacing thread must stop before the state it reads goes away.
  sender_.reset();
}

std::optional<std::uint64_t> VoiceConnectionImpl::channel_id() const {
  std::lock_guard lock(info_mu_);
  return channel_id_;
}

bool VoiceConnectionImpl::is_connected() const {
  std::lock_guard lock(info_mu_);
  return connected_;
}

std::optional<std::uint32_t> VoiceConnectionImpl::ssrc() const {
  std::lock_guard lock(info_mu_);
  return ssrc_;
}

void VoiceConnectionImpl::add_global_event(VoiceEventKind kind,
                                           std::shared_ptr<VoiceEventHandler> handler) {
  if (!handler) return;
  std::lock_guard lock(handlers_mu_);
  handlers_[static_cast<std::size_t>(kind)].push_back(std::move(handler));
}

void VoiceConnectionImpl::remove_all_global_events() {
  std::lock_guard lock(handlers_mu_);
  for (auto& list : handlers_) list.clear();
}

void VoiceConnectionImpl::dispatch(VoiceEventKind kind, const VoiceEvent& event) {
  std::vector<std::shared_ptr<VoiceEventHandler>> list;
  {
    std::lock_guard lock(handlers_mu_);
    list = handlers_[static_cast<std::size_t>(kind)];
  }
  for (auto& h : list) {
    try {
      h->on_voice_event(event);
    } catch (...) {
      // A failing handler must not take the connection down.
    }
  }
}

// --- manager side -----------------------------------------------------------

namespace {

// Runs `op` on the connection's strand (where all of its state lives); a
// cancellation of the caller reaches `op` there.
asio::awaitable<Result<void>> on_strand(VoiceConnectionImpl::Strand strand,
                                        asio::awaitable<Result<void>> op) {
  return halvik::base::run_on_strand(std::move(strand), std::move(op));
}

asio::awaitable<void> on_strand(VoiceConnectionImpl::Strand strand, asio::awaitable<void> op) {
  return halvik::base::run_on_strand(std::move(strand), std::move(op));
}

}  // namespace

asio::awaitable<Result<void>> VoiceConnectionImpl::connect_to(std::uint64_t channel_id) {
  return on_strand(strand_, do_connect(shared_from_this(), channel_id));
}

asio::awaitable<void> VoiceConnectionImpl::leave() {
  return on_strand(strand_, do_leave(shared_from_this()));
}

void VoiceConnectionImpl::voice_state(std::optional<std::uint64_t> channel_id,
                                      std::string session_id) {
  asio::post(strand_,
             [self = shared_from_this(), channel_id, sid = std::move(session_id)]() mutable {
               self->on_voice_state(channel_id, std::move(sid));
             });
}

void VoiceConnectionImpl::voice_server(std::string token, std::optional<std::string> endpoint) {
  asio::post(strand_,
             [self = shared_from_this(), t = std::move(token), e = std::move(endpoint)]() mutable {
               self->on_voice_server(std::move(t), std::move(e));
             });
}

void VoiceConnectionImpl::shutdown() {
  asio::post(strand_, [self = shared_from_this()] {
    self->leaving_ = true;
    self->finish_join(Error("the voice manager was shut down"));
    self->teardown_transport();
  });
}

asio::awaitable<Result<void>> VoiceConnectionImpl::do_connect(Self self, std::uint64_t channel_id) {
  leaving_ = false;
  {
    std::lock_guard lock(info_mu_);
    if (connected_ && channel_id_ == channel_id && !join_) co_return Ok();
  }
  finish_join(Error("another join of this server replaced it"));
  auto wait = std::make_shared<JoinWait>(strand_);
  join_ = wait;
  wanted_channel_ = channel_id;
  call_channel_ = channel_id;
  left_ = false;
  ++rejoin_generation_;
  state_seen_ = false;
  server_seen_ = false;
  sink_->update_voice_state(guild_id_, channel_id, options_.self_mute, options_.self_deaf);
  wait->timer.expires_after(options_.connect_timeout);
  co_await wait->timer.async_wait(kTuple);
  if (wait->result) {
    if (!*wait->result && !join_ && !ws_ && !is_connected()) call_channel_.reset();
    co_return std::move(*wait->result);
  }
  // Timed out.
  std::string text = "timed out " + wait->stage;
  if (join_ == wait) join_.reset();
  wanted_channel_.reset();
  call_channel_.reset();
  teardown_transport();
  co_return Error(text);
}

asio::awaitable<void> VoiceConnectionImpl::do_leave(Self self) {
  leaving_ = true;
  call_channel_.reset();
  ++rejoin_generation_;
  finish_join(Error("the voice connection was closed"));
  // A call that ended by itself has already left the channel.
  if (!left_)
    sink_->update_voice_state(guild_id_, std::nullopt, options_.self_mute, options_.self_deaf);
  left_ = true;
  // The session's coroutines stop reacting before the socket is closed, so
  // that the close is not taken for the server's.
  auto ws = ws_;
  ++generation_;
  if (ws) {
    std::string why = "leaving";
    auto closed = co_await ws->close(1000, std::move(why));
    (void)closed;  // gone either way
  }
  disconnect(std::nullopt);
}

void VoiceConnectionImpl::on_voice_state(std::optional<std::uint64_t> channel_id,
                                         std::string session_id) {
  if (leaving_) return;
  if (!channel_id) {
    // Someone (or Discord) took us out of the channel.
    if (join_) {
      finish_join(Error("the gateway reported the bot out of the voice channel"));
      teardown_transport();
      return;
    }
    if (ws_ || is_connected() || call_channel_) {
      call_channel_.reset();
      disconnect(DisconnectReason{DisconnectReason::Kind::kRemovedFromChannel, std::nullopt,
                                  "removed from the voice channel"});
    }
    return;
  }
  {
    std::lock_guard lock(info_mu_);
    channel_id_ = channel_id;
  }
  const bool changed = session_id != session_id_;
  session_id_ = std::move(session_id);
  if (call_channel_) call_channel_ = channel_id;
  if (join_) {
    state_seen_ = true;
    if (server_seen_) start_session();
  } else if (changed && !token_.empty() && call_channel_) {
    start_session();
  }
}

void VoiceConnectionImpl::on_voice_server(std::string token, std::optional<std::string> endpoint) {
  if (leaving_) return;
  if (!endpoint || endpoint->empty()) {
    // The voice server is being reallocated: close, and wait for the update
    // that names the new one.
    if (!join_ && call_channel_ && (ws_ || is_connected())) {
      teardown_transport();
      await_server(DisconnectReason{DisconnectReason::Kind::kConnectionLost, std::nullopt,
                                    "the voice server went away and no new one was named"});
    }
    return;
  }
  std::string ep = std::move(*endpoint);
  for (std::string_view prefix : {"wss://", "ws://"}) {
    if (ep.rfind(prefix, 0) == 0) ep.erase(0, prefix.size());
  }
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  token_ = std::move(token);
  endpoint_ = std::move(ep);
  if (join_) {
    server_seen_ = true;
    if (state_seen_) start_session();
  } else if (!session_id_.empty() && call_channel_) {
    // The voice server changed (before or after the old one closed): follow.
    ++rejoin_generation_;
    start_session();
  }
}

void VoiceConnectionImpl::await_server(DisconnectReason if_none) {
  // Without news from the main gateway in time, the call is over.
  const std::uint64_t rejoin = ++rejoin_generation_;
  spawn_session_task([self = shared_from_this(), rejoin, reason = std::move(if_none)] {
    return self->rejoin_deadline(self, rejoin, reason);
  });
}

asio::awaitable<void> VoiceConnectionImpl::rejoin_deadline(Self self, std::uint64_t rejoin,
                                                           DisconnectReason reason) {
  asio::steady_timer t(strand_);
  t.expires_after(options_.connect_timeout);
  auto [ec] = co_await t.async_wait(kTuple);
  if (ec || rejoin != rejoin_generation_ || is_connected() || leaving_) co_return;
  end_call(std::move(reason));
}

void VoiceConnectionImpl::rejoin(std::string why) {
  // The voice session is gone but the call is not: ask the main gateway for
  // the same channel again; its answer starts a new voice session.
  teardown_transport();
  if (!call_channel_) return;
  sink_->update_voice_state(guild_id_, call_channel_, options_.self_mute, options_.self_deaf);
  await_server(DisconnectReason{DisconnectReason::Kind::kConnectionLost, std::nullopt,
                                "could not rejoin the voice channel after: " + why});
}

void VoiceConnectionImpl::end_call(DisconnectReason reason) {
  // Leave the channel on the main gateway too, so that the bot is not left
  // listed in it without audio.
  call_channel_.reset();
  ++rejoin_generation_;
  sink_->update_voice_state(guild_id_, std::nullopt, options_.self_mute, options_.self_deaf);
  left_ = true;
  disconnect(std::move(reason));
}

void VoiceConnectionImpl::finish_join(Result<void> result) {
  if (!join_) return;
  auto wait = std::move(join_);
  join_.reset();
  wanted_channel_.reset();
  wait->result = std::move(result);
  wait->timer.cancel();
}

// --- session ----------------------------------------------------------------

void VoiceConnectionImpl::start_session() {
  teardown_transport();
  if (join_) join_->stage = "connecting to the voice server";
  resume_failures_ = 0;
  spawn_session_task([self = shared_from_this(), generation = generation_] {
    return self->run_session(self, generation, Start::kIdentify);
  });
}

void VoiceConnectionImpl::teardown_transport() {
  ++generation_;
  // The session's tasks end at their current wait (or return on seeing the
  // new generation).
  for (auto& task : session_tasks_) task.abort();
  session_tasks_.clear();
  if (ws_) ws_->cancel();
  ws_.reset();
  if (heartbeat_timer_) heartbeat_timer_->cancel();
  heartbeat_timer_.reset();
  if (keepalive_timer_) keepalive_timer_->cancel();
  keepalive_timer_.reset();
  sender_->set_transport(std::nullopt, 0);
  sender_->set_cryptor(nullptr);
  udp_send_.set(nullptr);
  if (udp_) {
    udp_->close();
    udp_.reset();
  }
  receiver_.reset();
  ssrc_users_.clear();
  e2ee_.reset();
  described_ = false;
  seq_ack_ = -1;
  std::lock_guard lock(info_mu_);
  connected_ = false;
  ssrc_.reset();
}

void VoiceConnectionImpl::disconnect(std::optional<DisconnectReason> reason) {
  const bool joining = join_ != nullptr;
  if (reason && joining) finish_join(Error(reason->text));
  teardown_transport();
  if (joining && reason) return;  // the join's caller gets the error
  DriverDisconnect ev;
  ev.guild_id = guild_id_;
  ev.channel_id = channel_id();
  ev.reason = std::move(reason);
  dispatch(VoiceEventKind::kDriverDisconnect, ev);
}

void VoiceConnectionImpl::socket_lost(std::uint64_t generation, std::optional<std::uint16_t> code,
                                      std::string text) {
  if (generation != generation_) return;
  std::string why = code ? "voice gateway closed with " + std::to_string(*code) + " (" +
                               (text.empty() ? close_text(*code) : text) + ")"
                         : "voice gateway connection lost: " + text;
  ws_.reset();
  if (heartbeat_timer_) heartbeat_timer_->cancel();
  heartbeat_timer_.reset();
  const CloseAction action = classify_close(code);
  if (!described_ || action == CloseAction::kFatal) {
    const DisconnectReason reason{described_ ? DisconnectReason::Kind::kClosedByServer
                                             : DisconnectReason::Kind::kConnectFailed,
                                  code, why};
    if (join_ || !call_channel_) {
      disconnect(reason);  // a join in progress reports it to its caller
    } else {
      end_call(reason);
    }
    return;
  }
  if (action == CloseAction::kServerChange) {
    // A voice server change closes with 4014 and then names the new server;
    // a kick also closes with 4014, and the main gateway then reports us out
    // of the channel.
    teardown_transport();
    if (call_channel_) {
      await_server(DisconnectReason{DisconnectReason::Kind::kClosedByServer, code, why});
    } else {
      disconnect(DisconnectReason{DisconnectReason::Kind::kClosedByServer, code, why});
    }
    return;
  }
  if (action == CloseAction::kRejoin || resume_failures_ >= options_.resume_attempts) {
    rejoin(why);
    return;
  }
  const int attempt = resume_failures_++;
  spawn_session_task([self = shared_from_this(), generation, attempt] {
    return self->resume(self, generation, attempt);
  });
}

asio::awaitable<void> VoiceConnectionImpl::resume(Self self, std::uint64_t generation,
                                                  int attempt) {
  if (attempt > 0) {
    asio::steady_timer t(strand_);
    t.expires_after(std::chrono::milliseconds(std::min(4000, 250 << (attempt - 1))));
    co_await t.async_wait(kTuple);
    if (generation != generation_) co_return;
  }
  auto session = run_session(self, generation, Start::kResume);
  co_await std::move(session);
}

asio::awaitable<void> VoiceConnectionImpl::run_session(Self self, std::uint64_t generation,
                                                       Start start) {
  net::WebSocketOptions wopts;
  wopts.connect_timeout = options_.connect_timeout;
  wopts.close_timeout = std::chrono::seconds(2);
  wopts.max_message_size = 1u << 20;
  wopts.user_agent = kUserAgent;
  auto ws = std::make_shared<net::WebSocket>(strand_, wopts);
  const std::string url = options_.endpoint_scheme + "://" + endpoint_ + "/?v=8";
  auto connected = co_await ws->connect(url);
  if (generation != generation_) co_return;
  if (!connected) {
    if (start == Start::kResume) {
      socket_lost(generation, std::nullopt, connected.error().text);
    } else {
      disconnect(DisconnectReason{DisconnectReason::Kind::kConnectFailed, std::nullopt,
                                  "could not reach the voice server: " + connected.error().text});
    }
    co_return;
  }
  ws_ = ws;
  heartbeat_acked_ = true;
  missed_acks_ = 0;
  if (start == Start::kIdentify) {
    e2ee_.reset();
    if (options_.e2ee) {
      VoiceE2eeContext ctx;
      ctx.guild_id = guild_id_;
      ctx.channel_id = channel_id().value_or(0);
      ctx.user_id = user_id_;
      ctx.max_dave_protocol_version = options_.max_dave_protocol_version;
      e2ee_ = options_.e2ee(ctx, std::make_shared<GatewayLinkImpl>(weak_from_this(), generation));
    }
    json d = {{"server_id", std::to_string(guild_id_)},
              {"user_id", std::to_string(user_id_)},
              {"session_id", session_id_},
              {"token", token_},
              // A version is only offered with a session that can speak it.
              {"max_dave_protocol_version", e2ee_ ? options_.max_dave_protocol_version : 0}};
    send_json(0, std::move(d));
  } else {
    json d = {{"server_id", std::to_string(guild_id_)},
              {"session_id", session_id_},
              {"token", token_},
              {"seq_ack", seq_ack_}};
    send_json(7, std::move(d));
  }
  for (;;) {
    auto frame = co_await ws->read();
    if (generation != generation_ || ws != ws_) co_return;
    if (!frame) {
      socket_lost(generation, std::nullopt, frame.error().text);
      co_return;
    }
    if (frame->kind == FrameKind::close) {
      socket_lost(generation, frame->close_code, frame->data);
      co_return;
    }
    if (frame->kind == FrameKind::binary) {
      handle_binary(frame->data);
    } else {
      co_await handle_json(generation, frame->data);
    }
    if (generation != generation_ || ws != ws_) co_return;
  }
}

asio::awaitable<void> VoiceConnectionImpl::heartbeat(Self self, std::uint64_t generation,
                                                     std::shared_ptr<net::WebSocket> ws,
                                                     double interval_ms) {
  auto timer = std::make_shared<asio::steady_timer>(strand_);
  heartbeat_timer_ = timer;
  const auto interval =
      std::chrono::microseconds(static_cast<std::int64_t>(std::max(interval_ms, 50.0) * 1000));
  for (;;) {
    timer->expires_after(interval);
    auto [ec] = co_await timer->async_wait(kTuple);
    if (ec || generation != generation_ || ws != ws_) co_return;
    if (!heartbeat_acked_) {
      // A late ACK is no reason to drop the call; several in a row are.
      if (++missed_acks_ > options_.missed_heartbeat_acks) {
        ws->cancel();  // the server stopped answering: drop the socket and resume
        co_return;
      }
    } else {
      missed_acks_ = 0;
    }
    heartbeat_acked_ = false;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    send_json(3, json{{"t", now}, {"seq_ack", seq_ack_}});
  }
}

asio::awaitable<void> VoiceConnectionImpl::handle_json(std::uint64_t generation,
                                                       const std::string& text) {
  // A message of an unexpected shape is ignored.
  auto parsed = parse_outside_json(text);
  if (!parsed || !parsed->is_object()) co_return;
  const json& msg = *parsed;
  const std::optional<int> op_field = int_field<int>(msg, "op");
  if (!op_field) co_return;
  const int op = *op_field;
  if (auto seq = int_field<std::int64_t>(msg, "seq")) seq_ack_ = *seq;
  static const json kNull;
  const json* d_field = json_field(msg, "d");
  const json& d = d_field ? *d_field : kNull;
  try {
    switch (op) {
      case 8: {  // Hello
        // Milliseconds, possibly with a fraction; at most 32 bits of them.
        const json* given = json_field(d, "heartbeat_interval");
        const auto interval = given ? json_number(*given, 0, 2147483647.0) : 41250.0;
        if (!interval) break;
        spawn_session_task([self = shared_from_this(), generation, ws = ws_, ms = *interval] {
          return self->heartbeat(self, generation, ws, ms);
        });
        break;
      }
      case 2: {  // Ready
        auto r = co_await setup_udp(generation, d);
        if (generation != generation_) co_return;
        if (!r) {
          disconnect(DisconnectReason{DisconnectReason::Kind::kConnectFailed, std::nullopt,
                                      r.error().text});
        }
        break;
      }
      case 4:  // Session Description
        on_session_description(d);
        break;
      case 5: {  // Speaking
        SpeakingStateUpdate ev;
        const json* ssrc = json_field(d, "ssrc");
        const json* speaking = json_field(d, "speaking");
        const auto ssrc_value = ssrc ? json_int<std::uint32_t>(*ssrc) : std::uint32_t{0};
        const auto speaking_value =
            speaking ? json_int<std::uint32_t>(*speaking) : std::uint32_t{0};
        if (!ssrc_value || !speaking_value) break;
        ev.ssrc = *ssrc_value;
        ev.speaking = *speaking_value;
        if (d.contains("user_id")) ev.user_id = json_id(d["user_id"]);
        if (ev.user_id) ssrc_users_[ev.ssrc] = *ev.user_id;
        if (ev.user_id && receiver_) receiver_->map_ssrc(ev.ssrc, *ev.user_id);
        if (ev.user_id && e2ee_) e2ee_->on_ssrc_mapped(ev.ssrc, *ev.user_id);
        dispatch(VoiceEventKind::kSpeakingStateUpdate, ev);
        if (ev.user_id && receiver_) {
          // Frames held until the SSRC had a user go now, oldest first.
          receiver_->retry_held(
              [this](const RtpPacket& p) { dispatch(VoiceEventKind::kRtpPacket, p); });
        }
        break;
      }
      case 6:  // Heartbeat ACK
        heartbeat_acked_ = true;
        break;
      case 9:  // Resumed
        resume_failures_ = 0;
        break;
      case 11: {  // Clients Connect
        std::vector<std::uint64_t> ids;
        if (d.contains("user_ids") && d["user_ids"].is_array()) {
          for (const auto& v : d["user_ids"]) {
            if (auto id = json_id(v)) ids.push_back(*id);
          }
        }
        if (e2ee_) e2ee_->on_clients_connect(ids);
        break;
      }
      case 13: {  // Client Disconnect
        auto id = d.contains("user_id") ? json_id(d["user_id"]) : std::nullopt;
        if (!id) break;
        std::erase_if(ssrc_users_, [&](const auto& entry) { return entry.second == *id; });
        if (receiver_) receiver_->forget_user(*id);
        if (e2ee_) e2ee_->on_client_disconnect(*id);
        dispatch(VoiceEventKind::kClientDisconnect, ClientDisconnect{*id});
        break;
      }
      default:
        if (is_e2ee_opcode(op) && e2ee_) e2ee_->on_gateway_json(op, d);
        break;
    }
  } catch (const std::exception&) {
    // A message of an unexpected shape is ignored.
  }
}

void VoiceConnectionImpl::handle_binary(const std::string& data) {
  if (data.size() < 3) return;
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  seq_ack_ = read_be16(p);
  const int op = p[2];
  if (is_e2ee_opcode(op) && e2ee_) {
    e2ee_->on_gateway_binary(op, std::span<const std::uint8_t>(p + 3, data.size() - 3));
  }
}

asio::awaitable<Result<void>> VoiceConnectionImpl::setup_udp(std::uint64_t generation,
                                                             const json& ready) {
  const json* ssrc_field = json_field(ready, "ssrc");
  const auto ssrc_value = ssrc_field ? json_int<std::uint32_t>(*ssrc_field) : std::uint32_t{0};
  if (!ssrc_value) co_return Error("the voice server sent a bad SSRC");
  const std::uint32_t ssrc = *ssrc_value;
  const std::string* ip_field = string_field(ready, "ip");
  const std::string ip = ip_field ? *ip_field : std::string();
  const int port = int_field<int>(ready, "port", 0, 65535).value_or(0);
  std::vector<std::string> modes;
  if (ready.contains("modes") && ready["modes"].is_array()) {
    for (const auto& m : ready["modes"]) {
      if (m.is_string()) modes.push_back(m.get<std::string>());
    }
  }
  auto mode = choose_transport_mode(modes);
  if (!mode) co_return Error("the voice server offers no encryption mode we support");
  if (port <= 0 || port > 65535) co_return Error("the voice server sent a bad UDP address");
  auto sock = std::make_shared<net::UdpSocket>(strand_);
  auto opened = sock->connect(ip, static_cast<std::uint16_t>(port));
  if (!opened) {
    if (opened.error().kind == net::ErrorKind::invalid_address)
      co_return Error("the voice server sent a bad UDP address");
    co_return Error("could not open the voice UDP socket: " + opened.error().cause);
  }

  // IP discovery.
  std::array<std::uint8_t, kIpDiscoverySize> request{};
  write_be16(request.data(), 1);
  write_be16(request.data() + 2, 70);
  write_be32(request.data() + 4, ssrc);
  std::array<std::uint8_t, 1500> reply{};
  std::optional<std::pair<std::string, std::uint16_t>> found;
  for (int attempt = 0; attempt < 3 && !found; ++attempt) {
    sock->try_send(request);
    asio::steady_timer timer(strand_);
    timer.expires_after(options_.ip_discovery_timeout);
    for (;;) {
      auto receive = sock->receive(reply);
      auto wait = timer.async_wait(kTuple);
      auto race = std::move(receive) || std::move(wait);
      auto result = co_await std::move(race);
      if (generation != generation_) co_return Error("the voice session was replaced");
      if (result.index() == 1) break;  // timed out: send again
      const auto& received = std::get<0>(result);
      if (!received) break;
      const std::size_t n = *received;
      if (n < kIpDiscoverySize || read_be16(reply.data()) != 2 ||
          read_be16(reply.data() + 2) != 70 || read_be32(reply.data() + 4) != ssrc) {
        continue;  // not the answer
      }
      const char* addr = reinterpret_cast<const char*>(reply.data() + 8);
      const std::size_t len = strnlen(addr, 64);
      found.emplace(std::string(addr, len), read_be16(reply.data() + 72));
      break;
    }
  }
  if (!found) co_return Error("UDP IP discovery with the voice server failed");

  udp_ = sock;
  udp_send_.set(std::move(sock));
  {
    std::lock_guard lock(info_mu_);
    ssrc_ = ssrc;
  }
  if (join_) join_->stage = "waiting for the voice session description";
  send_json(1, json{{"protocol", "udp"},
                    {"data",
                     {{"address", found->first},
                      {"port", found->second},
                      {"mode", std::string(transport_mode_name(*mode))}}}});
  co_return Ok();
}

void VoiceConnectionImpl::on_session_description(const json& d) {
  const std::string* mode_name = string_field(d, "mode");
  auto mode = parse_transport_mode(mode_name ? *mode_name : std::string());
  std::vector<std::uint8_t> key;
  if (d.contains("secret_key") && d["secret_key"].is_array()) {
    for (const auto& b : d["secret_key"]) {
      auto byte = json_int<std::uint8_t>(b);
      if (!byte) {
        key.clear();
        break;
      }
      key.push_back(*byte);
    }
  }
  if (!mode || !udp_) {
    disconnect(DisconnectReason{DisconnectReason::Kind::kConnectFailed, std::nullopt,
                                "the voice server described a session we cannot use"});
    return;
  }
  auto rx = TransportCipher::create(*mode, key);
  auto tx = TransportCipher::create(*mode, key);
  if (!rx || !tx) {
    disconnect(DisconnectReason{DisconnectReason::Kind::kConnectFailed, std::nullopt,
                                rx ? tx.error().text : rx.error().text});
    return;
  }
  FrameCryptor* cryptor = e2ee_ ? e2ee_->cryptor() : nullptr;
  receiver_ = std::make_unique<VoiceReceiver>(std::move(*rx), cryptor);
  for (const auto& [ssrc, user] : ssrc_users_) receiver_->map_ssrc(ssrc, user);
  const std::uint32_t ssrc = this->ssrc().value_or(0);
  sender_->set_cryptor(cryptor);
  sender_->set_transport(std::move(*tx), ssrc);
  // A version we cannot read is no version: the session runs without
  // end-to-end encryption, as with a server that offers none.
  if (e2ee_)
    e2ee_->on_session_description(int_field<int>(d, "dave_protocol_version", 0).value_or(0));
  const bool first = !described_;
  described_ = true;
  {
    std::lock_guard lock(info_mu_);
    connected_ = true;
  }
  if (first) {
    keepalive_timer_ = std::make_unique<asio::steady_timer>(strand_);
    spawn_session_task([self = shared_from_this(), generation = generation_] {
      return self->udp_receive(self, generation);
    });
    spawn_session_task([self = shared_from_this(), generation = generation_] {
      return self->keepalive(self, generation);
    });
  }
  finish_join(Ok());
}

asio::awaitable<void> VoiceConnectionImpl::udp_receive(Self self, std::uint64_t generation) {
  std::vector<std::uint8_t> buf(2048);
  const VoiceReceiver::Sink sink = [this](const RtpPacket& p) {
    dispatch(VoiceEventKind::kRtpPacket, p);
  };
  for (;;) {
    if (generation != generation_ || !udp_) co_return;
    auto sock = udp_;
    auto n = co_await sock->receive(buf);
    if (!n || generation != generation_) co_return;
    if (receiver_) receiver_->process(std::span<const std::uint8_t>(buf.data(), *n), sink);
  }
}

asio::awaitable<void> VoiceConnectionImpl::keepalive(Self self, std::uint64_t generation) {
  for (;;) {
    if (generation != generation_ || !keepalive_timer_) co_return;
    std::array<std::uint8_t, 8> packet{};
    write_be32(packet.data(), keepalive_counter_++);
    send_udp(packet);
    keepalive_timer_->expires_after(kKeepaliveInterval);
    auto [ec] = co_await keepalive_timer_->async_wait(kTuple);
    if (ec) co_return;
  }
}

void VoiceConnectionImpl::send_udp(std::span<const std::uint8_t> datagram) {
  // The socket is connected to the voice server; a failed send is a lost packet.
  if (auto sock = udp_send_.get()) (void)sock->try_send(datagram);
}

void VoiceConnectionImpl::send_json(int op, json d) {
  send_raw(json{{"op", op}, {"d", std::move(d)}}.dump(), false);
}

void VoiceConnectionImpl::send_raw(std::string data, bool binary) {
  if (ws_) ws_->send(std::move(data), binary);
}

void VoiceConnectionImpl::set_speaking(bool on) {
  auto ssrc = this->ssrc();
  if (!ssrc || !described_) return;
  send_json(5, json{{"speaking", on ? 1 : 0}, {"delay", 0}, {"ssrc", *ssrc}});
}

void VoiceConnectionImpl::link_send_json(std::uint64_t generation, int op, json d) {
  asio::post(strand_, [self = shared_from_this(), generation, op, d = std::move(d)]() mutable {
    if (generation == self->generation_) self->send_json(op, std::move(d));
  });
}

void VoiceConnectionImpl::link_send_binary(std::uint64_t generation, int op,
                                           std::vector<std::uint8_t> payload) {
  asio::post(strand_, [self = shared_from_this(), generation, op, p = std::move(payload)] {
    if (generation != self->generation_) return;
    std::string data;
    data.reserve(p.size() + 1);
    data.push_back(static_cast<char>(op));
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    self->send_raw(std::move(data), true);
  });
}

void VoiceConnectionImpl::link_retry_held(std::uint64_t generation) {
  asio::post(strand_, [self = shared_from_this(), generation] {
    if (generation != self->generation_ || !self->receiver_) return;
    self->receiver_->retry_held(
        [&](const RtpPacket& p) { self->dispatch(VoiceEventKind::kRtpPacket, p); });
  });
}

}  // namespace discord_client
