#include "discord_client/fake_discord.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "discord_client/zlib_stream.hpp"

namespace discord_client::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kApiPrefix = "/api/v10";

struct Out {
  enum Kind { text, close, drop } kind = text;
  std::string data;
  std::uint16_t code = 1000;
};

struct Event {
  std::int64_t seq;
  std::string name;
  json d;
};

struct Route {
  std::deque<RestReply> once;
  std::optional<RestReply> reply;
  RestHandler handler;
  int scripted_429 = 0;
  double retry_after = 0;
  bool global = false;
  // Bucket.
  std::string bucket;
  int limit = 0;
  double reset_after = 0;
  std::chrono::steady_clock::time_point window_start{};
  int used = 0;
};

}  // namespace

struct FakeDiscord::Impl : std::enable_shared_from_this<FakeDiscord::Impl> {
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
    int id = 0;
    bool compress = false;
    ZlibStreamEncoder encoder;
    std::deque<Out> out;
    std::shared_ptr<asio::steady_timer> signal;
    bool closed = false;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  // Server state (io thread only).
  std::shared_ptr<Conn> current;
  std::string session;
  int sessions_made = 0;
  std::vector<Event> log;
  std::int64_t seq = 0;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::pair<std::string, std::string>, RestHandler> prefix_handlers;
  std::optional<std::pair<std::uint16_t, std::string>> reject_identify;
  bool hold_identify = false;

  // Shared with the test thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<GatewayPayload> received;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> targets;
  int connection_count = 0;
  bool is_connected = false;
  std::string session_copy;
  std::int64_t seq_copy = 0;
  int violations = 0;
  std::shared_ptr<const halvik::base::Clock> clock;  // the system clock when empty
  std::chrono::milliseconds heartbeat_interval{41250};
  bool ack = true;
  json ready_user = {{"id", "1000"},
                     {"username", "halvik"},
                     {"discriminator", "0"},
                     {"global_name", nullptr},
                     {"bot", true}};
  json ready_guilds = json::array();

  void changed() {
    std::lock_guard lock(mu);
    session_copy = session;
    seq_copy = seq;
    is_connected = current && !current->closed;
    cv.notify_all();
  }

  template <class F>
  void on_io(F&& f) {
    asio::post(io, [weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
      if (auto self = weak.lock()) f(*self);
    });
  }

  void enqueue(const std::shared_ptr<Conn>& c, Out o) {
    if (!c || c->closed) return;
    c->out.push_back(std::move(o));
    c->signal->cancel();
  }

  void send_json(const std::shared_ptr<Conn>& c, const json& j) {
    enqueue(c, Out{Out::text, j.dump(), 0});
  }

  void send_event(const std::shared_ptr<Conn>& c, const Event& e) {
    send_json(c, {{"op", 0}, {"t", e.name}, {"s", e.seq}, {"d", e.d}});
  }

  Event append(const std::string& name, json d) {
    Event e{++seq, name, std::move(d)};
    log.push_back(e);
    return e;
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    while (!c->closed) {
      if (c->out.empty()) {
        c->signal->expires_at(asio::steady_timer::time_point::max());
        co_await c->signal->async_wait(kTuple);
        continue;
      }
      Out o = std::move(c->out.front());
      c->out.pop_front();
      if (o.kind == Out::drop) {
        c->closed = true;
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(c->ws).socket().close(ignored);
        break;
      }
      if (o.kind == Out::close) {
        c->closed = true;
        auto [ec] = co_await c->ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(o.code), o.data), kTuple);
        break;
      }
      if (c->compress) {
        c->ws.binary(true);
        std::string z = c->encoder.encode(o.data);
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(z), kTuple);
        if (ec) break;
      } else {
        c->ws.text(true);
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(o.data), kTuple);
        if (ec) break;
      }
    }
    c->closed = true;
    if (current == c) current.reset();
    changed();
  }

  void on_payload(const std::shared_ptr<Conn>& c, const json& j) {
    GatewayPayload p;
    p.op = j.value("op", -1);
    p.d = j.contains("d") ? j["d"] : json();
    p.raw = j;
    p.connection = c->id;
    p.at = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu);
      received.push_back(p);
    }
    switch (p.op) {
      case 1: {
        bool a;
        {
          std::lock_guard lock(mu);
          a = ack;
        }
        if (a) send_json(c, {{"op", 11}});
        break;
      }
      case 2: {
        if (reject_identify) {
          enqueue(c, Out{Out::close, reject_identify->second, reject_identify->first});
          reject_identify.reset();
          break;
        }
        if (hold_identify) {
          hold_identify = false;
          break;
        }
        session = "fake-session-" + std::to_string(++sessions_made);
        log.clear();
        seq = 0;
        json user, guilds;
        {
          std::lock_guard lock(mu);
          user = ready_user;
          guilds = ready_guilds;
        }
        json ready = {{"v", 10},
                      {"user", user},
                      {"guilds", guilds},
                      {"session_id", session},
                      {"resume_gateway_url", resume_url()},
                      {"application", {{"id", "2000"}, {"flags", 0}}}};
        send_event(c, append("READY", ready));
        break;
      }
      case 6: {
        const std::string sid = p.d.is_object() ? p.d.value("session_id", std::string()) : "";
        if (sid.empty() || sid != session) {
          send_json(c, {{"op", 9}, {"d", false}});
          break;
        }
        std::int64_t from =
            p.d.value("seq", json()).is_number_integer() ? p.d["seq"].get<std::int64_t>() : 0;
        for (const auto& e : log)
          if (e.seq > from) send_event(c, e);
        send_event(c, append("RESUMED", json::object()));
        break;
      }
      default:
        break;
    }
    changed();
  }

  std::string resume_url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/resume"; }

  asio::awaitable<void> ws_session(beast::tcp_stream stream, http::request<http::string_body> req) {
    auto c = std::make_shared<Conn>(stream.release_socket());
    c->signal = std::make_shared<asio::steady_timer>(io);
    std::string target(req.target());
    c->compress = target.find("compress=zlib-stream") != std::string::npos;
    c->ws.read_message_max(16 * 1024 * 1024);
    auto [aec] = co_await c->ws.async_accept(req, kTuple);
    if (aec) co_return;
    {
      std::lock_guard lock(mu);
      c->id = ++connection_count;
      targets.push_back(target);
    }
    if (current && !current->closed) enqueue(current, Out{Out::drop, {}, 0});
    current = c;
    std::chrono::milliseconds interval;
    {
      std::lock_guard lock(mu);
      interval = heartbeat_interval;
    }
    send_json(c, {{"op", 10}, {"d", {{"heartbeat_interval", interval.count()}}}});
    asio::co_spawn(io, writer(c), asio::detached);
    changed();
    beast::flat_buffer buffer;
    while (true) {
      buffer.clear();
      auto [ec, n] = co_await c->ws.async_read(buffer, kTuple);
      if (ec) {
        if (ec == websocket::error::closed) {
          auto code = c->ws.reason().code;
          // A client closing with 1000 or 1001 ends its session.
          if ((code == 1000 || code == 1001) && current == c) {
            session.clear();
            log.clear();
          }
        }
        break;
      }
      auto j = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (j.is_object()) on_payload(c, j);
    }
    c->closed = true;
    c->signal->cancel();
    if (current == c) current.reset();
    changed();
  }

  http::response<http::string_body> reply(int status, const json& body,
                                          const std::map<std::string, std::string>& headers) {
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(status));
    res.version(11);
    for (const auto& [k, v] : headers) res.set(k, v);
    if (!body.is_null() && status != 204) {
      res.set(http::field::content_type, "application/json");
      res.body() = body.dump();
    }
    res.prepare_payload();
    return res;
  }

  // The handler of the longest prefix of `path` for `method`, or null.
  const RestHandler* prefix_handler(const std::string& method, const std::string& path) const {
    const RestHandler* best = nullptr;
    size_t best_length = 0;
    for (const auto& [key, handler] : prefix_handlers) {
      if (key.first == method && path.rfind(key.second, 0) == 0 &&
          key.second.size() >= best_length) {
        best = &handler;
        best_length = key.second.size();
      }
    }
    return best;
  }

  http::response<http::string_body> handle_rest(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path.rfind(kApiPrefix, 0) == 0) path = path.substr(kApiPrefix.size());
    r.path = path;
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = std::string(f.value());
    }
    r.body = req.body();
    r.at = std::chrono::steady_clock::now();
    std::shared_ptr<const halvik::base::Clock> time;
    {
      std::lock_guard lock(mu);
      time = clock;
    }
    const auto now = time ? time->now() : halvik::base::system_clock().now();
    auto auth = r.headers.find("authorization");
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
      cv.notify_all();
    }
    if (auth == r.headers.end() || auth->second.rfind("Bot ", 0) != 0)
      return reply(401, {{"message", "401: Unauthorized"}, {"code", 0}}, {});

    auto it = routes.find({r.method, path});
    const RestHandler* by_prefix = prefix_handler(r.method, path);
    if (it == routes.end()) {
      if (!by_prefix) return reply(404, {{"message", "404: Not Found"}, {"code", 0}}, {});
      RestReply rr = (*by_prefix)(r);
      return reply(rr.status, rr.body, rr.headers);
    }
    Route& route = it->second;
    if (route.scripted_429 > 0) {
      --route.scripted_429;
      std::map<std::string, std::string> h = {
          {"Retry-After", std::to_string(static_cast<long long>(std::ceil(route.retry_after)))}};
      if (route.global) {
        h["X-RateLimit-Global"] = "true";
        h["X-RateLimit-Scope"] = "global";
      } else {
        h["X-RateLimit-Scope"] = "user";
        if (!route.bucket.empty()) {
          h["X-RateLimit-Bucket"] = route.bucket;
          h["X-RateLimit-Limit"] = std::to_string(route.limit);
          h["X-RateLimit-Remaining"] = "0";
          h["X-RateLimit-Reset-After"] = std::to_string(route.retry_after);
        }
      }
      return reply(429,
                   {{"message", "You are being rate limited."},
                    {"retry_after", route.retry_after},
                    {"global", route.global}},
                   h);
    }
    std::map<std::string, std::string> h;
    if (!route.bucket.empty()) {
      const auto window = std::chrono::duration<double>(route.reset_after);
      if (route.used == 0 || now - route.window_start >= window) {
        route.window_start = now;
        route.used = 0;
      }
      double left =
          std::max(0.0, std::chrono::duration<double>(window - (now - route.window_start)).count());
      if (route.used >= route.limit) {
        {
          std::lock_guard lock(mu);
          ++violations;
        }
        return reply(
            429,
            {{"message", "You are being rate limited."}, {"retry_after", left}, {"global", false}},
            {{"X-RateLimit-Bucket", route.bucket},
             {"X-RateLimit-Limit", std::to_string(route.limit)},
             {"X-RateLimit-Remaining", "0"},
             {"X-RateLimit-Reset-After", std::to_string(left)},
             {"X-RateLimit-Scope", "user"}});
      }
      ++route.used;
      h["X-RateLimit-Bucket"] = route.bucket;
      h["X-RateLimit-Limit"] = std::to_string(route.limit);
      h["X-RateLimit-Remaining"] = std::to_string(route.limit - route.used);
      h["X-RateLimit-Reset-After"] = std::to_string(left);
    }
    RestReply rr;
    if (!route.once.empty()) {
      rr = std::move(route.once.front());
      route.once.pop_front();
    } else if (route.handler) {
      rr = route.handler(r);
    } else if (route.reply) {
      rr = *route.reply;
    } else if (by_prefix) {
      rr = (*by_prefix)(r);
    } else {
      return reply(404, {{"message", "404: Not Found"}, {"code", 0}}, h);
    }
    for (const auto& [k, v] : rr.headers) h[k] = v;
    return reply(rr.status, rr.body, h);
  }

  asio::awaitable<void> connection(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
      if (ec) co_return;
      if (websocket::is_upgrade(req)) {
        co_await ws_session(std::move(stream), std::move(req));
        co_return;
      }
      auto res = handle_rest(req);
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !req.keep_alive()) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, connection(std::move(sock)), asio::detached);
    }
  }
};

FakeDiscord::FakeDiscord() : impl_(std::make_shared<Impl>()) {
  auto& s = *impl_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

FakeDiscord::~FakeDiscord() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->current.reset();
}

std::string FakeDiscord::gateway_url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/gateway";
}
std::string FakeDiscord::resume_url() const { return impl_->resume_url(); }
std::string FakeDiscord::rest_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + kApiPrefix;
}
std::uint16_t FakeDiscord::port() const { return impl_->port; }

void FakeDiscord::set_heartbeat_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(impl_->mu);
  impl_->heartbeat_interval = interval;
}
void FakeDiscord::set_ack_heartbeats(bool ack) {
  std::lock_guard lock(impl_->mu);
  impl_->ack = ack;
}
void FakeDiscord::set_ready_user(json user) {
  std::lock_guard lock(impl_->mu);
  impl_->ready_user = std::move(user);
}
void FakeDiscord::set_ready_guilds(json guilds) {
  std::lock_guard lock(impl_->mu);
  impl_->ready_guilds = std::move(guilds);
}
void FakeDiscord::hold_next_identify() {
  impl_->on_io([](Impl& s) { s.hold_identify = true; });
}

void FakeDiscord::reject_next_identify(std::uint16_t code, std::string reason) {
  impl_->on_io([code, reason](Impl& s) { s.reject_identify = std::make_pair(code, reason); });
}

void FakeDiscord::dispatch(const std::string& event, json d) {
  impl_->on_io([event, d = std::move(d)](Impl& s) mutable {
    Event e = s.append(event, std::move(d));
    if (s.current && !s.current->closed && !s.session.empty()) s.send_event(s.current, e);
    s.changed();
  });
}
void FakeDiscord::close_connection(std::uint16_t code, std::string reason) {
  impl_->on_io([code, reason](Impl& s) {
    if (s.current) s.enqueue(s.current, Out{Out::close, reason, code});
    s.current.reset();
    s.changed();
  });
}
void FakeDiscord::drop_connection() {
  impl_->on_io([](Impl& s) {
    if (s.current) s.enqueue(s.current, Out{Out::drop, {}, 0});
    s.current.reset();
    s.changed();
  });
}
void FakeDiscord::send_invalid_session(bool resumable) {
  impl_->on_io([resumable](Impl& s) {
    if (!resumable) {
      s.session.clear();
      s.log.clear();
    }
    if (s.current) s.send_json(s.current, {{"op", 9}, {"d", resumable}});
    s.changed();
  });
}
void FakeDiscord::send_reconnect() {
  impl_->on_io([](Impl& s) {
    if (s.current) s.send_json(s.current, {{"op", 7}, {"d", nullptr}});
  });
}
void FakeDiscord::request_heartbeat() {
  impl_->on_io([](Impl& s) {
    if (s.current) s.send_json(s.current, {{"op", 1}, {"d", nullptr}});
  });
}
void FakeDiscord::invalidate_session() {
  impl_->on_io([](Impl& s) {
    s.session.clear();
    s.log.clear();
    s.changed();
  });
}

std::vector<GatewayPayload> FakeDiscord::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}
std::vector<GatewayPayload> FakeDiscord::received_op(int op) const {
  std::lock_guard lock(impl_->mu);
  std::vector<GatewayPayload> out;
  for (const auto& p : impl_->received)
    if (p.op == op) out.push_back(p);
  return out;
}
bool FakeDiscord::wait_for_op(int op, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& p : impl_->received)
      if (p.op == op) ++n;
    return n >= count;
  });
}
bool FakeDiscord::wait_for(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    std::unique_lock lock(impl_->mu);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Woken by any change of the fake; the client side is polled.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(5));
  }
}
int FakeDiscord::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connection_count;
}
std::vector<std::string> FakeDiscord::connection_targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}
bool FakeDiscord::connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->is_connected;
}
std::string FakeDiscord::session_id() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session_copy;
}
std::int64_t FakeDiscord::sequence() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seq_copy;
}

void FakeDiscord::set_rest_reply(const std::string& method, const std::string& path,
                                 RestReply reply) {
  impl_->on_io([=](Impl& s) { s.routes[{method, path}].reply = reply; });
}
void FakeDiscord::push_rest_reply(const std::string& method, const std::string& path,
                                  RestReply reply) {
  impl_->on_io([=](Impl& s) { s.routes[{method, path}].once.push_back(reply); });
}
void FakeDiscord::set_rest_handler(const std::string& method, const std::string& path,
                                   RestHandler handler) {
  impl_->on_io([=](Impl& s) { s.routes[{method, path}].handler = handler; });
}
void FakeDiscord::set_rest_prefix_handler(const std::string& method, const std::string& prefix,
                                          RestHandler handler) {
  impl_->on_io([=](Impl& s) { s.prefix_handlers[{method, prefix}] = handler; });
}
void FakeDiscord::script_429(const std::string& method, const std::string& path, double retry_after,
                             bool global, int times) {
  impl_->on_io([=](Impl& s) {
    Route& r = s.routes[{method, path}];
    r.scripted_429 = times;
    r.retry_after = retry_after;
    r.global = global;
  });
}
void FakeDiscord::set_bucket(const std::string& method, const std::string& path, std::string bucket,
                             int limit, double reset_after) {
  impl_->on_io([=](Impl& s) {
    Route& r = s.routes[{method, path}];
    r.bucket = bucket;
    r.limit = limit;
    r.reset_after = reset_after;
    r.used = 0;
  });
}
void FakeDiscord::set_clock(std::shared_ptr<const halvik::base::Clock> clock) {
  std::lock_guard lock(impl_->mu);
  impl_->clock = std::move(clock);
}
int FakeDiscord::rate_limit_violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}
std::vector<RecordedRequest> FakeDiscord::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
bool FakeDiscord::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace discord_client::fake
