#include "net/http.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "bounded.hpp"
#include "net/url.hpp"
#include "tls.hpp"

namespace halvik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// One connection: TCP, or TLS over TCP.
struct Connection {
  std::unique_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;

  beast::tcp_stream& tcp_layer() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  void close() {
    beast::error_code ignored;
    if (plain || tls) tcp_layer().socket().close(ignored);
  }
};

struct HttpPool::Impl {
  explicit Impl(std::size_t max) : max_idle(max) {}
  mutable std::mutex mu;
  std::size_t max_idle;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;

  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }
  void put(const std::string& key, std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu);
    auto& list = idle[key];
    if (list.size() >= max_idle) {
      c->close();
      return;
    }
    list.push_back(std::move(c));
  }
};

HttpPool::HttpPool(std::size_t max_idle_per_server)
    : impl_(std::make_shared<Impl>(max_idle_per_server)) {}

std::size_t HttpPool::idle() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [key, list] : impl_->idle) n += list.size();
  return n;
}

namespace {

// One exchange's connection, shared with the time limit that may close it.
struct Exchange {
  explicit Exchange(asio::any_io_executor ex) : resolver(ex) {}
  tcp::resolver resolver;
  std::unique_ptr<Connection> conn;
  bool expired = false;

  void kill() {
    expired = true;
    resolver.cancel();
    if (conn) conn->close();
  }
};

// `reusable` tells whether the connection may carry another request.
template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const HttpRequest& req, const Url& u,
                                               const HttpOptions& options, bool keep_alive,
                                               bool& reusable) {
  reusable = false;
  http::request<http::string_body> r;
  auto verb = http::string_to_verb(req.method);
  if (verb == http::verb::unknown)
    co_return Error(ErrorKind::other, "unknown HTTP method " + req.method);
  r.method(verb);
  r.target(u.target);
  r.version(11);
  r.set(http::field::host, u.host_header());
  if (!keep_alive) r.set(http::field::connection, "close");
  for (const auto& [k, v] : req.headers) r.set(k, v);
  r.body() = req.body;
  if (!req.body.empty() || verb == http::verb::post || verb == http::verb::put ||
      verb == http::verb::patch)
    r.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, r, kTuple);
  if (wec) co_return Error(ErrorKind::io, "HTTP write: " + wec.message(), wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.max_body);
  parser.header_limit(64 * 1024);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) co_return Error(ErrorKind::io, "HTTP read: " + rec.message(), rec.message());
  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = std::move(res.body());
  reusable = keep_alive && res.keep_alive() && parser.is_done() && buffer.size() == 0;
  co_return out;
}

// A new connection to `u`, into x->conn.
asio::awaitable<Result<void>> open_connection(std::shared_ptr<Exchange> x,
                                              asio::any_io_executor executor, const Url& u,
                                              const HttpOptions& options) {
  const std::string where = u.where();
  auto [rec, endpoints] = co_await x->resolver.async_resolve(u.host, u.port, kTuple);
  if (x->expired) rec = asio::error::operation_aborted;
  if (rec)
    co_return Error(ErrorKind::resolve, "could not resolve " + where + ": " + rec.message(),
                    rec.message());
  x->conn = std::make_unique<Connection>();
  Connection& c = *x->conn;
  if (!u.tls) {
    c.plain = std::make_unique<beast::tcp_stream>(executor);
    auto [cec, ep] = co_await c.plain->async_connect(endpoints, kTuple);
    if (x->expired) cec = asio::error::operation_aborted;
    if (cec)
      co_return Error(ErrorKind::connect, "could not connect to " + where + ": " + cec.message(),
                      cec.message());
    co_return Ok();
  }
  HALVIK_CO_TRY_ASSIGN(c.tls_context,
                       detail::make_tls_context(options.verify_peer, options.ca_file));
  c.tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, *c.tls_context);
  if (!SSL_set_tlsext_host_name(c.tls->native_handle(), u.host.c_str()))
    co_return Error(ErrorKind::tls, "TLS server name for " + where);
  if (options.verify_peer) c.tls->set_verify_callback(asio::ssl::host_name_verification(u.host));
  auto [cec, ep] = co_await beast::get_lowest_layer(*c.tls).async_connect(endpoints, kTuple);
  if (x->expired) cec = asio::error::operation_aborted;
  if (cec)
    co_return Error(ErrorKind::connect, "could not connect to " + where + ": " + cec.message(),
                    cec.message());
  auto [hec] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (x->expired) hec = asio::error::operation_aborted;
  if (hec)
    co_return Error(ErrorKind::tls, "TLS with " + where + ": " + hec.message(), hec.message());
  co_return Ok();
}

asio::awaitable<Result<HttpResponse>> exchange_on(Connection& c, const HttpRequest& request,
                                                  const Url& u, const HttpOptions& options,
                                                  bool keep_alive, bool& reusable) {
  if (c.tls) {
    auto r = co_await exchange(*c.tls, request, u, options, keep_alive, reusable);
    co_return r;
  }
  auto r = co_await exchange(*c.plain, request, u, options, keep_alive, reusable);
  co_return r;
}

// The key of a server's idle connections: where, and how it is trusted.
std::string pool_key(const Url& u, const HttpOptions& options) {
  return std::string(u.tls ? "https://" : "http://") + u.host + ":" + u.port + "|" +
         (options.verify_peer ? "verify|" : "no-verify|") + options.ca_file;
}

asio::awaitable<Result<HttpResponse>> pooled_steps(std::shared_ptr<Exchange> x,
                                                   asio::any_io_executor executor, Url u,
                                                   HttpRequest request, HttpOptions options,
                                                   std::shared_ptr<HttpPool::Impl> pool) {
  const std::string key = pool_key(u, options);
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      if (auto idle = pool->take(key)) {
        x->conn = std::move(idle);
        reused = true;
      }
    }
    if (!reused) {
      auto opened = co_await open_connection(x, executor, u, options);
      HALVIK_CO_TRY(opened);
    }
    bool reusable = false;
    auto r = co_await exchange_on(*x->conn, request, u, options, true, reusable);
    if (!r && reused && !x->expired && r.error().kind == ErrorKind::io) {
      // The server closed the idle connection: once more on a new one.
      x->conn->close();
      continue;
    }
    if (r && reusable && !x->expired) {
      pool->put(key, std::move(x->conn));
    } else if (x->conn) {
      x->conn->close();
    }
    co_return r;
  }
}

asio::awaitable<Result<HttpResponse>> request_steps(std::shared_ptr<Exchange> x,
                                                    asio::any_io_executor executor, Url u,
                                                    HttpRequest request, HttpOptions options) {
  auto opened = co_await open_connection(x, executor, u, options);
  HALVIK_CO_TRY(opened);
  bool reusable = false;
  auto r = co_await exchange_on(*x->conn, request, u, options, false, reusable);
  if (x->conn->plain) {
    beast::error_code ignored;
    x->conn->plain->socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  // Connection: close; the TLS shutdown is skipped, as servers do not need it.
  co_return r;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> http_request(asio::any_io_executor executor,
                                                   HttpRequest request, HttpOptions options) {
  HALVIK_CO_TRY_ASSIGN(const Url u, parse_http_url(request.url));
  auto x = std::make_shared<Exchange>(executor);
  const base::Clock& clock = detail::clock_or_system(options.clock);
  const auto limit = options.timeout;
  auto steps = request_steps(x, executor, u, std::move(request), std::move(options));
  std::function<void()> expire = [x] { x->kill(); };
  Error timeout(ErrorKind::timeout, "request to " + u.where() + " timed out");
  auto result = co_await detail::within<HttpResponse>(clock, limit, std::move(steps),
                                                      std::move(expire), std::move(timeout));
  co_return result;
}

asio::awaitable<Result<HttpResponse>> http_request(asio::any_io_executor executor,
                                                   HttpRequest request, HttpOptions options,
                                                   HttpPool pool) {
  HALVIK_CO_TRY_ASSIGN(const Url u, parse_http_url(request.url));
  auto x = std::make_shared<Exchange>(executor);
  const base::Clock& clock = detail::clock_or_system(options.clock);
  const auto limit = options.timeout;
  auto steps = pooled_steps(x, executor, u, std::move(request), std::move(options), pool.impl());
  std::function<void()> expire = [x] { x->kill(); };
  Error timeout(ErrorKind::timeout, "request to " + u.where() + " timed out");
  auto result = co_await detail::within<HttpResponse>(clock, limit, std::move(steps),
                                                      std::move(expire), std::move(timeout));
  co_return result;
}

}  // namespace halvik::net
