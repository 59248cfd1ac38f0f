#include "discord_client/fake_voice_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "discord_client/voice_opus.hpp"
#include "discord_client/voice_rtp.hpp"
#include "discord_client/voice_transport_crypto.hpp"
#include "net/test_server.hpp"

namespace discord_client::fake {

namespace asio = boost::asio;
using halvik::net::FrameKind;
using halvik::net::testing::TestConnection;
using halvik::net::testing::TestServer;
using udp = asio::ip::udp;
using json = nlohmann::json;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using FrameHook =
    std::function<std::vector<std::uint8_t>(std::uint32_t, std::span<const std::uint8_t>)>;
}  // namespace

// Everything but the observations runs on the test server's one thread.
struct FakeVoiceServer::Impl {
  explicit Impl(FakeVoiceServerOptions o) : options(std::move(o)) {}

  FakeVoiceServerOptions options;
  std::unique_ptr<TestServer> server;
  // The UDP peer, on the server's thread; released there before the server
  // stops (its tasks hold their own reference).
  std::shared_ptr<udp::socket> udp_socket;
  std::uint16_t udp_port = 0;

  // server thread only
  std::shared_ptr<TestConnection> ws;
  bool stopping = false;  // set by stop(): no connection becomes `ws` after it
  int seq = 0;
  std::vector<std::pair<int, std::string>> numbered;  // for buffered resume
  std::string session_id;
  // Sessions this server ended with 4014 (the bot removed from the call):
  // like Discord, it refuses to resume them.
  std::set<std::string> ended_sessions;
  std::optional<TransportCipher> tx, rx;
  std::optional<udp::endpoint> client_udp;
  std::uint32_t nonce = 0;

  // observations
  mutable std::mutex mu;
  std::vector<json> received;
  int connections = 0, identifies = 0, resumes = 0;
  std::optional<std::string> mode;
  std::uint64_t keepalives = 0;
  std::vector<RecordedFrame> frames;
  int acks_to_skip = 0;         // heartbeats left unanswered next
  bool refuse_resumes = false;  // answer every Resume with 4006
  std::function<void(int, const json&)> message_hook;
  std::function<void(int, std::span<const std::uint8_t>)> binary_hook;
  FrameHook outgoing_hook, incoming_hook;

  void start() {
    auto listening = TestServer::listen();
    if (!listening) throw std::runtime_error("fake voice server: " + listening.error().text);
    server = std::move(*listening);
    udp_socket = std::make_shared<udp::socket>(
        server->executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp_port = udp_socket->local_endpoint().port();
    server->serve([this](std::shared_ptr<TestConnection> c) { return connection(std::move(c)); });
    auto sock = udp_socket;
    server->spawn("udp", [this, sock] { return udp_loop(sock); });
  }

  void stop() {
    std::promise<void> released;
    server->post([this, &released] {
      boost::system::error_code ec;
      if (udp_socket) udp_socket->close(ec);
      udp_socket.reset();
      if (ws) ws->drop();
      ws.reset();
      stopping = true;
      released.set_value();
    });
    released.get_future().wait();
    server.reset();
  }

  asio::awaitable<void> connection(std::shared_ptr<TestConnection> conn) {
    auto req = co_await conn->read_request();
    if (!req || !req->upgrade) co_return;
    auto accepted = co_await conn->accept_websocket(*req);
    if (!accepted) co_return;
    // A connection accepted while the server stops is dropped here: kept as
    // `ws`, it would outlive the server's context, which its stream needs.
    if (stopping) {
      conn->drop();
      co_return;
    }
    if (ws) ws->drop();
    ws = conn;
    {
      std::lock_guard lock(mu);
      ++connections;
    }
    send_message(8, json{{"heartbeat_interval", options.heartbeat_interval_ms}}, false);
    for (;;) {
      auto frame = co_await conn->read();
      if (!frame || conn != ws || frame->kind == FrameKind::close) co_return;
      std::string data = std::move(frame->data);
      if (frame->kind == FrameKind::binary) {
        if (data.empty()) continue;
        const int op = static_cast<std::uint8_t>(data[0]);
        std::function<void(int, std::span<const std::uint8_t>)> hook;
        {
          std::lock_guard lock(mu);
          hook = binary_hook;
        }
        if (hook) {
          hook(op, std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(data.data()) + 1, data.size() - 1));
        }
        continue;
      }
      json msg = json::parse(data, nullptr, false);
      if (msg.is_discarded() || !msg.contains("op")) continue;
      {
        std::lock_guard lock(mu);
        received.push_back(msg);
      }
      handle(msg["op"].get<int>(), msg.contains("d") ? msg["d"] : json());
    }
  }

  void handle(int op, const json& d) {
    switch (op) {
      case 0: {  // Identify
        {
          std::lock_guard lock(mu);
          ++identifies;
        }
        session_id = d.value("session_id", std::string());
        seq = 0;
        numbered.clear();
        tx.reset();
        rx.reset();
        json modes = options.modes;
        send_message(2,
                     json{{"ssrc", options.bot_ssrc},
                          {"ip", "127.0.0.1"},
                          {"port", udp_port},
                          {"modes", modes},
                          {"heartbeat_interval", 1}},
                     false);
        break;
      }
      case 1: {  // Select Protocol
        const json& data = d.at("data");
        const std::string mode_name = data.value("mode", std::string());
        auto mode = parse_transport_mode(mode_name);
        if (!mode || std::find(options.modes.begin(), options.modes.end(), mode_name) ==
                         options.modes.end()) {
          close(4016, "unknown encryption mode");
          return;
        }
        client_udp = udp::endpoint(asio::ip::make_address(data.value("address", "127.0.0.1")),
                                   static_cast<unsigned short>(data.value("port", 0)));
        std::vector<std::uint8_t> key(32);
        std::random_device rd;
        for (auto& b : key) b = static_cast<std::uint8_t>(rd());
        tx.emplace(std::move(*TransportCipher::create(*mode, key)));
        rx.emplace(std::move(*TransportCipher::create(*mode, key)));
        {
          std::lock_guard lock(mu);
          this->mode = mode_name;
        }
        send_message(4,
                     json{{"mode", mode_name},
                          {"secret_key", key},
                          {"dave_protocol_version", options.dave_protocol_version}},
                     true);
        break;
      }
      case 3:  // Heartbeat
        if (acks_to_skip > 0) {
          --acks_to_skip;
          break;
        }
        send_message(6, json{{"t", d.is_object() ? d.value("t", json()) : d}}, false);
        break;
      case 7: {  // Resume
        const std::string resumed = d.value("session_id", std::string());
        if (refuse_resumes || resumed != session_id || ended_sessions.count(resumed) > 0) {
          close(4006, "session no longer valid");
          return;
        }
        {
          std::lock_guard lock(mu);
          ++resumes;
        }
        const int ack = d.value("seq_ack", -1);
        send_message(9, nullptr, false);
        for (const auto& [s, text] : numbered) {
          if (s > ack) queue_write("t" + text);
        }
        break;
      }
      default: {
        std::function<void(int, const json&)> hook;
        {
          std::lock_guard lock(mu);
          hook = message_hook;
        }
        if (hook) hook(op, d);
        break;
      }
    }
  }

  void send_message(int op, json d, bool numbered_message) {
    json msg = {{"op", op}, {"d", std::move(d)}};
    if (numbered_message) {
      msg["seq"] = ++seq;
      numbered.emplace_back(seq, msg.dump());
    }
    queue_write("t" + msg.dump());
  }

  void send_binary_message(int op, const std::vector<std::uint8_t>& payload) {
    std::string data = "b";
    ++seq;
    data.push_back(static_cast<char>((seq >> 8) & 0xFF));
    data.push_back(static_cast<char>(seq & 0xFF));
    data.push_back(static_cast<char>(op));
    data.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    queue_write(std::move(data));
  }

  void queue_write(std::string data) {
    if (!ws) return;
    ws->send(data.substr(1), data[0] == 'b');
  }

  void close(std::uint16_t code, std::string reason) {
    if (!ws) return;
    if (code == 4014) ended_sessions.insert(session_id);
    auto stream = ws;
    ws.reset();
    server->spawn("close", [stream, code, reason]() -> asio::awaitable<void> {
      auto closed = co_await stream->close(code, reason);
      (void)closed;
    });
  }

  void drop() {
    if (!ws) return;
    ws->drop();
    ws.reset();
  }

  asio::awaitable<void> udp_loop(std::shared_ptr<udp::socket> sock) {
    std::vector<std::uint8_t> buf(2048);
    std::vector<std::uint8_t> plain;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec == asio::error::operation_aborted || !sock->is_open()) co_return;
      if (ec) continue;
      std::span<const std::uint8_t> d(buf.data(), n);
      if (n == 74 && read_be16(d.data()) == 1) {
        if (!options.answer_ip_discovery) continue;
        std::vector<std::uint8_t> reply(74, 0);
        write_be16(reply.data(), 2);
        write_be16(reply.data() + 2, 70);
        std::memcpy(reply.data() + 4, d.data() + 4, 4);
        const std::string addr = from.address().to_string();
        std::memcpy(reply.data() + 8, addr.data(), std::min<std::size_t>(addr.size(), 63));
        write_be16(reply.data() + 72, from.port());
        auto [sec, sent] = co_await sock->async_send_to(asio::buffer(reply), from, kTuple);
        (void)sec;
        continue;
      }
      if (n == 8) {
        std::lock_guard lock(mu);
        ++keepalives;
        continue;
      }
      auto header = parse_rtp_header(d);
      if (!header || !rx || !rx->open(d, header->unencrypted_size, plain)) continue;
      std::size_t start =
          header->unencrypted_size + (header->extension ? 4u * header->extension_words : 0u);
      std::size_t end = plain.size();
      if (header->padding && end > start) end -= plain.back();
      if (start > end) continue;
      RecordedFrame f;
      f.at = std::chrono::steady_clock::now();
      f.sequence = header->sequence;
      f.timestamp = header->timestamp;
      f.ssrc = header->ssrc;
      f.opus.assign(plain.begin() + static_cast<std::ptrdiff_t>(start),
                    plain.begin() + static_cast<std::ptrdiff_t>(end));
      FrameHook hook;
      {
        std::lock_guard lock(mu);
        hook = incoming_hook;
      }
      if (hook) f.opus = hook(f.ssrc, f.opus);
      std::lock_guard lock(mu);
      frames.push_back(std::move(f));
    }
  }

  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::optional<SentPacket> packet;
  };

  std::vector<Datagram> build(const FakeSpeakerScript& s) {
    std::vector<Datagram> out;
    auto encoder = OpusFrameEncoder::create(64000);
    if (!encoder || !tx) return out;
    FrameHook hook;
    {
      std::lock_guard lock(mu);
      hook = outgoing_hook;
    }
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    const std::size_t frames_total = (s.pcm.size() + kFrameSamples - 1) / kFrameSamples;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < frames_total; ++i) {
      if (coin(rng) < s.loss) continue;
      order.push_back(i);
      if (coin(rng) < s.duplicate) order.push_back(i);
    }
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      if (coin(rng) < s.reorder) {
        std::swap(order[i], order[i + 1]);
        ++i;
      }
    }
    int since_rtcp = 0;
    std::array<std::int16_t, kFrameSamples> pcm;
    std::array<std::uint8_t, kMaxOpusFrameBytes> opus;
    for (std::size_t index : order) {
      pcm.fill(0);
      const std::size_t from = index * kFrameSamples;
      const std::size_t count = std::min(kFrameSamples, s.pcm.size() - from);
      std::copy_n(s.pcm.begin() + static_cast<std::ptrdiff_t>(from), count, pcm.begin());
      const int len = encoder->encode(pcm.data(), opus);
      if (len <= 0) continue;
      std::vector<std::uint8_t> frame(opus.begin(), opus.begin() + len);
      if (hook) frame = hook(s.ssrc, frame);
      SentPacket sent{s.user_id, s.ssrc, static_cast<std::uint16_t>(s.first_sequence + index),
                      frame};

      std::vector<std::uint8_t> header(12 + 4 * s.csrcs + (s.extension_words ? 4 : 0));
      write_rtp_header(header.data(), sent.sequence,
                       static_cast<std::uint32_t>(index * kSamplesPerFrame), s.ssrc);
      header[0] = static_cast<std::uint8_t>(0x80 | (s.padding ? 0x20 : 0) |
                                            (s.extension_words ? 0x10 : 0) | (s.csrcs & 0x0F));
      for (int c = 0; c < s.csrcs; ++c) write_be32(header.data() + 12 + 4 * c, s.ssrc + 1 + c);
      std::vector<std::uint8_t> plain;
      if (s.extension_words) {
        std::uint8_t* pre = header.data() + 12 + 4 * s.csrcs;
        pre[0] = 0xBE;
        pre[1] = 0xDE;
        write_be16(pre + 2, static_cast<std::uint16_t>(s.extension_words));
        plain.assign(4u * s.extension_words, 0);
        plain[0] = 0x10;  // one-byte element, id 1, one byte of data
        plain[1] = 0x7F;
      }
      plain.insert(plain.end(), frame.begin(), frame.end());
      if (s.padding) {
        plain.insert(plain.end(), static_cast<std::size_t>(s.padding), 0);
        plain.back() = static_cast<std::uint8_t>(s.padding);
      }
      Datagram d;
      tx->seal(header, plain, nonce++, d.bytes);
      d.packet = std::move(sent);
      out.push_back(std::move(d));
      if (s.rtcp_every > 0 && ++since_rtcp == s.rtcp_every) {
        since_rtcp = 0;
        Datagram r;
        r.bytes.assign(32, 0);
        r.bytes[0] = 0x81;
        r.bytes[1] = 201;  // receiver report
        write_be16(r.bytes.data() + 2, 7);
        write_be32(r.bytes.data() + 4, s.ssrc);
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  asio::awaitable<void> send_all(std::shared_ptr<udp::socket> sock, std::vector<Datagram> datagrams,
                                 std::shared_ptr<std::promise<std::vector<SentPacket>>> done) {
    std::vector<SentPacket> sent;
    asio::steady_timer timer(server->executor());
    for (auto& d : datagrams) {
      if (client_udp) {
        auto [ec, n] = co_await sock->async_send_to(asio::buffer(d.bytes), *client_udp, kTuple);
        (void)ec;
        if (d.packet) {
          d.packet->at = std::chrono::steady_clock::now();
          sent.push_back(std::move(*d.packet));
        }
      }
      timer.expires_after(std::chrono::microseconds(500));
      co_await timer.async_wait(kTuple);
    }
    done->set_value(std::move(sent));
  }
};

FakeVoiceServer::FakeVoiceServer(FakeVoiceServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start();
}

FakeVoiceServer::~FakeVoiceServer() { impl_->stop(); }

std::string FakeVoiceServer::endpoint() const { return impl_->server->address(); }

std::vector<json> FakeVoiceServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}
int FakeVoiceServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}
int FakeVoiceServer::identifies() const {
  std::lock_guard lock(impl_->mu);
  return impl_->identifies;
}
int FakeVoiceServer::resumes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resumes;
}
std::optional<std::string> FakeVoiceServer::selected_mode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mode;
}
std::uint64_t FakeVoiceServer::keepalives() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keepalives;
}
std::vector<RecordedFrame> FakeVoiceServer::recorded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}
void FakeVoiceServer::clear_recording() {
  std::lock_guard lock(impl_->mu);
  impl_->frames.clear();
}

std::vector<std::int16_t> FakeVoiceServer::recorded_pcm() const {
  auto frames = recorded();
  std::vector<std::int16_t> out;
  if (frames.empty()) return out;
  // Order by sequence number, unwrapping around the first frame.
  std::map<std::int64_t, const RecordedFrame*> ordered;
  const std::uint16_t base = frames.front().sequence;
  for (const auto& f : frames) {
    ordered.emplace(static_cast<std::int16_t>(static_cast<std::uint16_t>(f.sequence - base)), &f);
  }
  auto decoder = OpusFrameDecoder::create();
  if (!decoder) return out;
  std::vector<std::int16_t> pcm(5760 * 2);
  for (const auto& [key, f] : ordered) {
    const int n = decoder->decode(f->opus, pcm.data(), 5760);
    if (n > 0) out.insert(out.end(), pcm.begin(), pcm.begin() + 2 * n);
  }
  return out;
}

bool FakeVoiceServer::wait_for(const std::function<bool()>& pred,
                               std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeVoiceServer::send_json(int op, json d) {
  impl_->server->post([impl = impl_.get(), op, d = std::move(d)]() mutable {
    impl->send_message(op, std::move(d), true);
  });
}

void FakeVoiceServer::send_binary(int op, std::vector<std::uint8_t> payload) {
  impl_->server->post(
      [impl = impl_.get(), op, p = std::move(payload)] { impl->send_binary_message(op, p); });
}

void FakeVoiceServer::announce_speaker(std::uint64_t user_id, std::uint32_t ssrc) {
  send_json(5, json{{"user_id", std::to_string(user_id)}, {"ssrc", ssrc}, {"speaking", 1}});
}

void FakeVoiceServer::client_disconnect(std::uint64_t user_id) {
  send_json(13, json{{"user_id", std::to_string(user_id)}});
}

void FakeVoiceServer::drop_connection() {
  impl_->server->post([impl = impl_.get()] { impl->drop(); });
}

void FakeVoiceServer::skip_heartbeat_acks(int count) {
  impl_->server->post([impl = impl_.get(), count] { impl->acks_to_skip = count; });
}

void FakeVoiceServer::refuse_resumes(bool on) {
  impl_->server->post([impl = impl_.get(), on] { impl->refuse_resumes = on; });
}

void FakeVoiceServer::close_connection(std::uint16_t code, std::string reason) {
  impl_->server->post([impl = impl_.get(), code, r = std::move(reason)] { impl->close(code, r); });
}

std::vector<SentPacket> FakeVoiceServer::play(std::vector<FakeSpeakerScript> speakers) {
  auto done = std::make_shared<std::promise<std::vector<SentPacket>>>();
  auto future = done->get_future();
  impl_->server->post([impl = impl_.get(), speakers = std::move(speakers), done] {
    std::vector<std::vector<Impl::Datagram>> per;
    for (const auto& s : speakers) per.push_back(impl->build(s));
    std::vector<Impl::Datagram> all;
    for (std::size_t i = 0;; ++i) {
      bool any = false;
      for (auto& list : per) {
        if (i < list.size()) {
          all.push_back(std::move(list[i]));
          any = true;
        }
      }
      if (!any) break;
    }
    auto sock = impl->udp_socket;
    if (!sock) return done->set_value({});
    auto datagrams = std::make_shared<std::vector<Impl::Datagram>>(std::move(all));
    impl->server->spawn("play", [impl, sock, datagrams, done] {
      return impl->send_all(sock, std::move(*datagrams), done);
    });
  });
  return future.get();
}

void FakeVoiceServer::send_udp(std::vector<std::uint8_t> datagram) {
  impl_->server->post([impl = impl_.get(), d = std::move(datagram)] {
    if (!impl->client_udp || !impl->udp_socket) return;
    boost::system::error_code ec;
    impl->udp_socket->send_to(asio::buffer(d), *impl->client_udp, 0, ec);
  });
}

void FakeVoiceServer::set_message_hook(std::function<void(int, const json&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->message_hook = std::move(hook);
}

void FakeVoiceServer::set_binary_hook(
    std::function<void(int, std::span<const std::uint8_t>)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->binary_hook = std::move(hook);
}

void FakeVoiceServer::set_frame_hooks(FrameHook outgoing, FrameHook incoming) {
  std::lock_guard lock(impl_->mu);
  impl_->outgoing_hook = std::move(outgoing);
  impl_->incoming_hook = std::move(incoming);
}

// --- main gateway -------------------------------------------------------------

FakeMainGateway::FakeMainGateway(FakeVoiceServer& server, std::uint64_t guild_id,
                                 std::uint64_t user_id)
    : server_(server), guild_id_(guild_id), user_id_(user_id) {}

void FakeMainGateway::bind(VoiceManager* manager) {
  std::lock_guard lock(mu_);
  manager_ = manager;
}

void FakeMainGateway::set_answering(bool on) {
  std::lock_guard lock(mu_);
  answering_ = on;
}

void FakeMainGateway::set_holding(bool on) {
  std::lock_guard lock(mu_);
  holding_ = on;
}

void FakeMainGateway::release_held() {
  std::vector<std::optional<std::uint64_t>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (const auto& channel : held) answer(channel);
}

void FakeMainGateway::update_voice_state(std::uint64_t guild_id,
                                         std::optional<std::uint64_t> channel_id, bool, bool) {
  {
    std::lock_guard lock(mu_);
    requests_.emplace_back(guild_id, channel_id);
    if (!answering_ || !manager_ || guild_id != guild_id_) return;
    if (holding_) {
      held_.push_back(channel_id);
      return;
    }
  }
  answer(channel_id);
}

void FakeMainGateway::answer(std::optional<std::uint64_t> channel_id) {
  const std::uint64_t guild_id = guild_id_;
  VoiceManager* manager = nullptr;
  std::string token;
  {
    std::lock_guard lock(mu_);
    if (!manager_) return;
    manager = manager_;
    if (channel_id) {
      token = "voice-token-" + std::to_string(++tokens_);
      last_token_ = token;
    }
  }
  manager->on_voice_state_update(guild_id, user_id_, channel_id, "voice-session-1");
  if (channel_id) manager->on_voice_server_update(guild_id, token, server_.endpoint());
}

void FakeMainGateway::announce_server(std::optional<std::string> endpoint) {
  VoiceManager* manager = nullptr;
  std::string token;
  {
    std::lock_guard lock(mu_);
    if (!manager_) return;
    manager = manager_;
    token = "voice-token-" + std::to_string(++tokens_);
    last_token_ = token;
  }
  manager->on_voice_server_update(guild_id_, token, std::move(endpoint));
}

void FakeMainGateway::announce_state(std::optional<std::uint64_t> channel_id) {
  VoiceManager* manager = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!manager_) return;
    manager = manager_;
  }
  manager->on_voice_state_update(guild_id_, user_id_, channel_id, "voice-session-1");
}

std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> FakeMainGateway::requests()
    const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string FakeMainGateway::last_token() const {
  std::lock_guard lock(mu_);
  return last_token_;
}

// --- PCM helpers ----------------------------------------------------------------

std::vector<std::int16_t> make_tone(double seconds, double hz, double amplitude) {
  const std::size_t frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<std::int16_t> pcm(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    // A tone with a slow second voice, so that the signal is not periodic
    // in a way that would let a wrong lag correlate.
    const double v = amplitude * (0.7 * std::sin(2 * M_PI * hz * t) +
                                  0.3 * std::sin(2 * M_PI * (hz * 0.37) * t + 3 * t));
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
    pcm[2 * i] = s;
    pcm[2 * i + 1] = static_cast<std::int16_t>(-s / 2);
  }
  return pcm;
}

std::vector<std::uint8_t> make_wav(std::span<const std::int16_t> pcm) {
  const std::uint32_t n = static_cast<std::uint32_t>(pcm.size() * 2);
  std::vector<std::uint8_t> out(44 + n);
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto le16 = [&](std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  std::memcpy(out.data(), "RIFF", 4);
  le32(4, n + 36);
  std::memcpy(out.data() + 8, "WAVE", 4);
  std::memcpy(out.data() + 12, "fmt ", 4);
  le32(16, 16);
  le16(20, 1);
  le16(22, 2);
  le32(24, 48000);
  le32(28, 192000);
  le16(32, 4);
  le16(34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  le32(40, n);
  for (std::size_t i = 0; i < pcm.size(); ++i) le16(44 + 2 * i, static_cast<std::uint16_t>(pcm[i]));
  return out;
}

}  // namespace discord_client::fake
