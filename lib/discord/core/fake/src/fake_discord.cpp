#include "discord_client/fake_discord.hpp"

#include <boost/asio/awaitable.hpp>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/queue.hpp"
#include "discord_client/zlib_stream.hpp"
#include "net/test_server.hpp"

namespace discord_client::fake {

namespace asio = boost::asio;
using halvik::net::FrameKind;
using halvik::net::testing::TestConnection;
using halvik::net::testing::TestHttpRequest;
using halvik::net::testing::TestHttpResponse;
using halvik::net::testing::TestServer;
using nlohmann::json;

namespace {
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

// The server's state lives on its thread; what the test's thread reads is
// copied under `mu`.
struct FakeDiscord::Impl {
  struct Conn {
    std::shared_ptr<TestConnection> ws;
    int id = 0;
    bool compress = false;
    ZlibStreamEncoder encoder;
    halvik::base::UnboundedQueue<Out> out;  // what the connection's writer sends, in order
    bool closed = false;
    std::deque<std::chrono::steady_clock::time_point> sent;  // the client's payloads, last minute
  };

  std::unique_ptr<TestServer> server;
  std::uint16_t port = 0;
  bool tls = false;

  // Server state (server thread only).
  std::shared_ptr<Conn> current;
  std::string session;
  int sessions_made = 0;
  std::vector<Event> log;
  std::int64_t seq = 0;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::pair<std::string, std::string>, RestHandler> prefix_handlers;
  std::optional<std::pair<std::uint16_t, std::string>> reject_identify;
  int reject_identify_times = 0;  // negative: every IDENTIFY
  std::optional<std::uint16_t> reject_resume;
  int reject_resume_times = 0;
  bool hold_identify = false;

  // Shared with the test thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<GatewayPayload> received;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> targets;
  int connection_count = 0;
  int tcp_count = 0;
  bool is_connected = false;
  std::optional<std::chrono::steady_clock::time_point> last_client_close;  // under mu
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
    server->post([this, f = std::forward<F>(f)]() mutable { f(*this); });
  }

  void enqueue(const std::shared_ptr<Conn>& c, Out o) {
    if (!c || c->closed) return;
    c->out.send(std::move(o));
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

  void ended(const std::shared_ptr<Conn>& c) {
    c->closed = true;
    c->out.close();
    if (current == c) current.reset();
    changed();
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    for (;;) {
      auto next = co_await c->out.recv();
      if (!next) break;
      Out& o = *next;
      if (o.kind == Out::drop) {
        c->closed = true;
        c->ws->drop();
        break;
      }
      if (o.kind == Out::close) {
        c->closed = true;
        auto closed = co_await c->ws->close(o.code, o.data);
        (void)closed;
        break;
      }
      // With zlib-stream every payload is a binary message of the stream.
      std::string data = c->compress ? c->encoder.encode(o.data) : std::move(o.data);
      auto written = co_await c->ws->write(std::move(data), c->compress);
      if (!written) break;
    }
    ended(c);
  }

  std::chrono::steady_clock::time_point now() const {
    std::shared_ptr<const halvik::base::Clock> time;
    {
      std::lock_guard lock(mu);
      time = clock;
    }
    return time ? time->now() : halvik::base::system_clock().now();
  }

  // What Discord enforces on every connection: 4096 bytes a payload (close
  // 4002) and 120 payloads a minute (close 4008). True when the connection
  // is being closed.
  bool over_limits(const std::shared_ptr<Conn>& c, std::size_t size,
                   std::chrono::steady_clock::time_point at) {
    if (size > 4096) {
      enqueue(c, Out{Out::close, "Decode error", 4002});
      return true;
    }
    while (!c->sent.empty() && at - c->sent.front() >= std::chrono::seconds(60))
      c->sent.pop_front();
    c->sent.push_back(at);
    if (c->sent.size() > 120) {
      enqueue(c, Out{Out::close, "Rate limited", 4008});
      return true;
    }
    return false;
  }

  void on_payload(const std::shared_ptr<Conn>& c, const json& j, std::size_t size) {
    GatewayPayload p;
    p.op = j.value("op", -1);
    p.d = j.contains("d") ? j["d"] : json();
    p.raw = j;
    p.connection = c->id;
    p.at = now();
    p.size = size;
    {
      std::lock_guard lock(mu);
      received.push_back(p);
    }
    if (over_limits(c, size, p.at)) {
      changed();
      return;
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
        if (reject_identify && reject_identify_times != 0) {
          enqueue(c, Out{Out::close, reject_identify->second, reject_identify->first});
          if (reject_identify_times > 0 && --reject_identify_times == 0) reject_identify.reset();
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
        if (reject_resume && reject_resume_times != 0) {
          enqueue(c, Out{Out::close, {}, *reject_resume});
          if (reject_resume_times > 0 && --reject_resume_times == 0) reject_resume.reset();
          break;
        }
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

  std::string resume_url() const {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port) + "/resume";
  }

  asio::awaitable<void> ws_session(std::shared_ptr<TestConnection> ws, TestHttpRequest req) {
    auto accepted = co_await ws->accept_websocket(req);
    if (!accepted) co_return;
    auto c = std::make_shared<Conn>();
    c->ws = ws;
    c->compress = req.target.find("compress=zlib-stream") != std::string::npos;
    {
      std::lock_guard lock(mu);
      c->id = ++connection_count;
      targets.push_back(req.target);
    }
    if (current && !current->closed) enqueue(current, Out{Out::drop, {}, 0});
    current = c;
    std::chrono::milliseconds interval;
    {
      std::lock_guard lock(mu);
      interval = heartbeat_interval;
    }
    send_json(c, {{"op", 10}, {"d", {{"heartbeat_interval", interval.count()}}}});
    server->spawn("gateway writer", [this, c] { return writer(c); });
    changed();
    for (;;) {
      auto frame = co_await ws->read();
      if (!frame) break;
      if (frame->kind == FrameKind::close) {
        {
          std::lock_guard lock(mu);
          last_client_close = c->ws->peer_close_at();
        }
        // A client closing with 1000 or 1001 ends its session.
        if ((frame->close_code == 1000 || frame->close_code == 1001) && current == c) {
          session.clear();
          log.clear();
        }
        break;
      }
      auto j = json::parse(frame->data, nullptr, false);
      if (j.is_object()) on_payload(c, j, frame->data.size());
    }
    ended(c);
  }

  TestHttpResponse reply(int status, const json& body,
                         const std::map<std::string, std::string>& headers,
                         const std::optional<std::string>& raw = std::nullopt) {
    TestHttpResponse res;
    res.status = status;
    for (const auto& [k, v] : headers) res.headers.emplace_back(k, v);
    if (raw) {
      res.headers.emplace_back("Content-Type", "text/html");
      res.body = *raw;
    } else if (!body.is_null() && status != 204) {
      res.headers.emplace_back("Content-Type", "application/json");
      res.body = body.dump();
    }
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

  TestHttpResponse handle_rest(const TestHttpRequest& req) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path.rfind(kApiPrefix, 0) == 0) path = path.substr(kApiPrefix.size());
    r.path = path;
    r.headers = req.headers;
    r.body = req.body;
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
      return reply(rr.status, rr.body, rr.headers, rr.raw_body);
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
    return reply(rr.status, rr.body, h, rr.raw_body);
  }

  asio::awaitable<void> connection(std::shared_ptr<TestConnection> c) {
    {
      std::lock_guard lock(mu);
      ++tcp_count;
    }
    for (;;) {
      auto req = co_await c->read_request();
      if (!req) co_return;
      if (req->upgrade) {
        auto session_done = ws_session(c, *req);
        co_await std::move(session_done);
        co_return;
      }
      auto res = handle_rest(*req);
      auto sent = co_await c->respond(std::move(res), req->keep_alive);
      if (!sent || !req->keep_alive) co_return;
    }
  }
};

FakeDiscord::FakeDiscord() : FakeDiscord(std::optional<FakeTls>()) {}

FakeDiscord::FakeDiscord(FakeTls tls) : FakeDiscord(std::optional<FakeTls>(std::move(tls))) {}

FakeDiscord::FakeDiscord(std::optional<FakeTls> tls) : impl_(std::make_shared<Impl>()) {
  auto& s = *impl_;
  TestServer::Options options;
  if (tls) {
    options.tls = halvik::net::testing::TlsFiles{tls->certificate, tls->key};
    s.tls = true;
  }
  auto server = TestServer::listen(options);
  if (!server) throw std::runtime_error("fake Discord: " + server.error().text);
  s.server = std::move(*server);
  s.port = s.server->port();
  s.server->serve([&s](std::shared_ptr<TestConnection> c) { return s.connection(std::move(c)); });
}

FakeDiscord::~FakeDiscord() {
  // The server's tasks end before the state they use.
  impl_->server.reset();
  impl_->current.reset();
}

std::string FakeDiscord::gateway_url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         "/gateway";
}
std::string FakeDiscord::resume_url() const { return impl_->resume_url(); }
std::string FakeDiscord::rest_url() const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + kApiPrefix;
}
std::uint16_t FakeDiscord::port() const { return impl_->port; }

int FakeDiscord::tcp_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tcp_count;
}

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
  reject_identifies(code, 1, std::move(reason));
}

void FakeDiscord::reject_identifies(std::uint16_t code, int times, std::string reason) {
  impl_->on_io([code, times, reason](Impl& s) {
    s.reject_identify = std::make_pair(code, reason);
    s.reject_identify_times = times;
  });
}

void FakeDiscord::reject_resumes(std::uint16_t code, int times) {
  impl_->on_io([code, times](Impl& s) {
    s.reject_resume = code;
    s.reject_resume_times = times;
  });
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
std::optional<std::chrono::steady_clock::time_point> FakeDiscord::client_closed_at() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_client_close;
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
