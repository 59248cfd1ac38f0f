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

// One exchange's sockets, shared with the time limit that may close them.
struct Exchange {
  explicit Exchange(asio::any_io_executor ex) : resolver(ex) {}
  tcp::resolver resolver;
  std::unique_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  bool expired = false;

  beast::tcp_stream& tcp_layer() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  void kill() {
    expired = true;
    resolver.cancel();
    beast::error_code ignored;
    if (plain || tls) tcp_layer().socket().close(ignored);
  }
};

template <class Stream>
asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const HttpRequest& req, const Url& u,
                                               const HttpOptions& options) {
  http::request<http::string_body> r;
  auto verb = http::string_to_verb(req.method);
  if (verb == http::verb::unknown)
    co_return Error(ErrorKind::other, "unknown HTTP method " + req.method);
  r.method(verb);
  r.target(u.target);
  r.version(11);
  r.set(http::field::host, u.host_header());
  r.set(http::field::connection, "close");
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
  co_return out;
}

asio::awaitable<Result<HttpResponse>> request_steps(std::shared_ptr<Exchange> x,
                                                    asio::any_io_executor executor, Url u,
                                                    HttpRequest request, HttpOptions options) {
  const std::string where = u.where();
  auto [rec, endpoints] = co_await x->resolver.async_resolve(u.host, u.port, kTuple);
  if (x->expired) rec = asio::error::operation_aborted;
  if (rec)
    co_return Error(ErrorKind::resolve, "could not resolve " + where + ": " + rec.message(),
                    rec.message());

  if (!u.tls) {
    x->plain = std::make_unique<beast::tcp_stream>(executor);
    auto [cec, ep] = co_await x->plain->async_connect(endpoints, kTuple);
    if (x->expired) cec = asio::error::operation_aborted;
    if (cec)
      co_return Error(ErrorKind::connect, "could not connect to " + where + ": " + cec.message(),
                      cec.message());
    auto r = co_await exchange(*x->plain, request, u, options);
    beast::error_code ignored;
    x->plain->socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return r;
  }

  HALVIK_CO_TRY_ASSIGN(x->tls_context,
                       detail::make_tls_context(options.verify_peer, options.ca_file));
  x->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, *x->tls_context);
  if (!SSL_set_tlsext_host_name(x->tls->native_handle(), u.host.c_str()))
    co_return Error(ErrorKind::tls, "TLS server name for " + where);
  if (options.verify_peer) x->tls->set_verify_callback(asio::ssl::host_name_verification(u.host));
  auto [cec, ep] = co_await beast::get_lowest_layer(*x->tls).async_connect(endpoints, kTuple);
  if (x->expired) cec = asio::error::operation_aborted;
  if (cec)
    co_return Error(ErrorKind::connect, "could not connect to " + where + ": " + cec.message(),
                    cec.message());
  auto [hec] = co_await x->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (x->expired) hec = asio::error::operation_aborted;
  if (hec)
    co_return Error(ErrorKind::tls, "TLS with " + where + ": " + hec.message(), hec.message());
  auto r = co_await exchange(*x->tls, request, u, options);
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

}  // namespace halvik::net
