#pragma once

// One HTTP/1.1 request over a fresh TCP or TLS connection (http:// or
// https://; the peer's certificate chain and host name are checked unless the
// options say otherwise), bounded as a whole by a time limit on the options'
// clock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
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

// The answer, whatever its status; an error only when there is none (the
// address, the network, TLS, a malformed or too long answer, the time limit).
boost::asio::awaitable<Result<HttpResponse>> http_request(boost::asio::any_io_executor executor,
                                                          HttpRequest request,
                                                          HttpOptions options = {});

}  // namespace halvik::net
