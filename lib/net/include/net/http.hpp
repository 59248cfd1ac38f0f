#pragma once

// One HTTP/1.1 request over a TCP or TLS connection (http:// or https://;
// the peer's certificate chain and host name are checked unless the options
// say otherwise), bounded as a whole by a time limit on the options' clock.
// Without a pool each request has a connection of its own; with one, the
// connections are kept alive and used again for the same server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/error.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http(s)://host[:port]/path?query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct HttpOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  // The time of the bound; the system clock when null. Must outlive the request.
  const base::Clock* clock = nullptr;
  std::size_t max_body = 32u * 1024u * 1024u;
  bool verify_peer = true;
  std::string ca_file;  // a PEM file of trusted certificates instead of the system's
};

// Idle keep-alive connections, by server (and TLS settings). Thread-safe;
// copies share the same pool. The connections belong to the executor of the
// request that opened them: use a pool with one executor.
class HttpPool {
 public:
  explicit HttpPool(std::size_t max_idle_per_server = 4);
  // Idle connections now held (for tests).
  std::size_t idle() const;
  struct Impl;  // implementation detail
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The answer, whatever its status; an error only when there is none (the
// address, the network, TLS, a malformed or too long answer, the time limit).
boost::asio::awaitable<Result<HttpResponse>> http_request(boost::asio::any_io_executor executor,
                                                          HttpRequest request,
                                                          HttpOptions options = {});
// The same over a kept-alive connection of `pool` when one is idle (a new
// one otherwise); a connection that the server closed while idle is
// replaced once.
boost::asio::awaitable<Result<HttpResponse>> http_request(boost::asio::any_io_executor executor,
                                                          HttpRequest request, HttpOptions options,
                                                          HttpPool pool);

}  // namespace halvik::net
