#pragma once

// The bot browser's only way out: a local HTTP proxy on 127.0.0.1 (a port
// the system picks) that serves CONNECT tunnels and plain requests for
// absolute http URLs, resolves the target itself and connects only when
// every address of the target passes the address filter, then copies bytes
// both ways. Anything else gets "400 Bad Request" or "403 Forbidden".
//
//   auto proxy = start_proxy(executor, &is_public_address);   // Result<...>
//   chrome_args(profile, (*proxy)->port(), ...);
//   co_await (*proxy)->stop();                 // closed when it returns

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::browser {

// An IPv4 or IPv6 address.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  bool operator==(const IpAddress&) const = default;

  // A literal of either family (the whole text must be one); none otherwise.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
};

// May the proxy connect to this address?
using AddressFilter = std::function<bool(const IpAddress&)>;

// Public Internet addresses only: no private, loopback, link-local, shared,
// documentation, benchmark, multicast or reserved ranges; an IPv4-mapped IPv6
// address is judged as its IPv4 address; other IPv6 only inside 2000::/3 but
// not 2001:db8::/32, 2001::/23 or 2002::/16.
bool is_public_address(const IpAddress& address);

// The first three words of a head's first line (method, target, version),
// split at single spaces; missing words are empty.
std::array<std::string, 3> split_request_line(std::string_view head);

// "host:port" of a CONNECT request: split at the last colon; "[v6]" loses
// its brackets; the port is decimal, 0 to 65535.
std::optional<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text);

// A plain request's absolute http URL: where to connect and the request
// line to send there (origin form: path and query, no fragment).
struct PlainTarget {
  std::string host;  // an IPv6 literal without brackets
  uint16_t port = 80;
  std::string request_line;  // "{method} {path[?query]} {version}"
};
std::optional<PlainTarget> parse_plain_target(std::string_view method, std::string_view target,
                                              std::string_view version);

// The head sent upstream for a plain request: the request line, then every
// header line of the client's head in order except empty lines and
// Connection, Keep-Alive, Proxy-Connection and Proxy-Authorization, then
// "Connection: close" and the empty line.
std::string forward_head(std::string_view client_head, std::string_view request_line);

// "HTTP/1.1 {status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
std::string proxy_error_text(std::string_view status);

// Longest request head read before it is refused.
inline constexpr size_t kMaxRequestHead = 65536;

struct ProxyOptions {
  // The time of the limits (30 s for the head, 10 s for the name lookup and
  // for each connection attempt); the system clock when null. Must outlive
  // the proxy.
  const base::Clock* clock = nullptr;
  std::chrono::milliseconds head_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds resolve_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(10)};
  // Client connections at once; one more is closed as soon as it is taken.
  size_t max_connections = 1024;
  // Of those, connections whose request head is not complete yet; one more
  // pushes out the one that has waited longest.
  size_t max_unfinished_heads = 128;
  // Tunnels at once whose bytes move inside the kernel (on two threads of
  // their own each); the others are copied by tasks of the runtime.
  int splice_tunnels = 8;
  // The pause after an accept fails for want of descriptors.
  std::chrono::milliseconds accept_backoff{100};
};

// What the proxy holds now (for tests).
struct ProxyCounts {
  size_t connections = 0;
  size_t unfinished_heads = 0;
  size_t most_connections = 0;  // the highest count seen
  size_t most_unfinished_heads = 0;
  size_t pushed_out = 0;  // connections closed for the caps
  size_t taken = 0;       // connections accepted so far
};

class ProxyHandle {
 public:
  struct State;
  explicit ProxyHandle(std::shared_ptr<State> state);
  // Tells the proxy to stop without waiting for it: it closes its socket
  // and its connections by itself.
  ~ProxyHandle();
  ProxyHandle(const ProxyHandle&) = delete;
  ProxyHandle& operator=(const ProxyHandle&) = delete;

  uint16_t port() const;
  ProxyCounts counts() const;
  // Stops the proxy and completes once its listener has closed the socket
  // and ended every connection. A second stop returns at once.
  boost::asio::awaitable<void> stop();

 private:
  std::shared_ptr<State> state_;
};

// Listens on 127.0.0.1:0. The error is the system's text.
Result<std::unique_ptr<ProxyHandle>> start_proxy(boost::asio::any_io_executor executor,
                                                 AddressFilter allow, ProxyOptions options = {});

}  // namespace halvik::browser
