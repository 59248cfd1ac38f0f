#include "browser/proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/oneshot.hpp"
#include "base/task.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "base/watch.hpp"
#include "core/log.hpp"

namespace halvik::browser {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

IpAddress from_asio(const asio::ip::address& a) {
  IpAddress out;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.bytes.begin());
  } else {
    out.v6 = true;
    out.bytes = a.to_v6().to_bytes();
  }
  return out;
}

asio::ip::address to_asio(const IpAddress& a) {
  if (!a.v6) return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  return asio::ip::address_v6(a.bytes);
}

bool v4_public(const uint8_t* b) {
  const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  struct Net {
    uint32_t base;
    int bits;
  };
  static constexpr Net kRefused[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
  };
  for (const auto& n : kRefused) {
    const uint32_t mask = ~uint32_t{0} << (32 - n.bits);
    if ((v & mask) == n.base) return false;
  }
  return true;
}

constexpr size_t kPumpBuffer = size_t{16} << 10;
constexpr size_t kSpliceChunk = size_t{1} << 20;

// Where the log lines of the proxy go.
constexpr std::string_view kTag = "browser";

const base::Clock& clock_of(const ProxyOptions& o) {
  return o.clock ? *o.clock : base::system_clock();
}

// Runs `op`; none when `limit` passes first (the operation is cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(const base::Clock& clock, std::chrono::milliseconds limit,
                                         asio::awaitable<T> op) {
  auto deadline = base::sleep_for(clock, limit);
  auto race = std::move(op) || std::move(deadline);
  auto which = co_await std::move(race);
  if (which.index() == 1) co_return std::nullopt;
  std::optional<T> out(std::move(std::get<0>(which)));
  co_return out;
}

struct Head {
  std::string text;
  std::string leftover;
};

// The request head and what came after it; none when the client closed
// first, the head grew too large or is not UTF-8.
asio::awaitable<std::optional<Head>> read_proxy_request_head(tcp::socket& client) {
  std::string buffer;
  std::array<char, 8192> chunk;
  for (;;) {
    auto [ec, n] =
        co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(chunk.data(), n);
    if (buffer.size() >= 4) {
      auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        Head head{buffer.substr(0, end + 4), buffer.substr(end + 4)};
        if (!base::is_valid_utf8(head.text)) co_return std::nullopt;
        co_return head;
      }
    }
    if (buffer.size() > kMaxRequestHead) co_return std::nullopt;
  }
}

asio::awaitable<void> proxy_error_response(tcp::socket& client, std::string_view status) {
  std::string text = proxy_error_text(status);
  co_await asio::async_write(client, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// The refusal line names only the reason: the target can tell what the
// user visited.
asio::awaitable<void> proxy_refuse(tcp::socket& client, std::string_view reason) {
  core::log_debug(kTag, [&] { return "proxy refused a connection: " + std::string(reason); });
  co_await proxy_error_response(client, "403 Forbidden");
}

// The connections of one proxy and their caps, shared by its tasks.
struct Limits {
  explicit Limits(const ProxyOptions& o) : options(o) {}
  const ProxyOptions options;
  std::atomic<int> splicing{0};
  mutable std::mutex mutex;
  ProxyCounts counts;                             // under mutex
  uint64_t next_head = 0;                         // under mutex
  std::map<uint64_t, base::OneShot<bool>> heads;  // unfinished heads, oldest first

  // A new connection: false when the proxy is full. Pushes out the oldest
  // unfinished head when there are too many.
  bool admit() {
    std::lock_guard lock(mutex);
    ++counts.taken;
    if (counts.connections >= options.max_connections) {
      ++counts.pushed_out;
      return false;
    }
    ++counts.connections;
    counts.most_connections = std::max(counts.most_connections, counts.connections);
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex);
    --counts.connections;
  }
  // Registers a head being read; the one-shot fires when it is pushed out.
  std::pair<uint64_t, base::OneShot<bool>> begin_head() {
    std::lock_guard lock(mutex);
    while (heads.size() >= options.max_unfinished_heads && !heads.empty()) {
      heads.begin()->second.send(true);
      heads.erase(heads.begin());
      ++counts.pushed_out;
    }
    uint64_t id = next_head++;
    base::OneShot<bool> out;
    heads.emplace(id, out);
    counts.unfinished_heads = heads.size();
    counts.most_unfinished_heads = std::max(counts.most_unfinished_heads, heads.size());
    return {id, out};
  }
  void end_head(uint64_t id) {
    std::lock_guard lock(mutex);
    heads.erase(id);
    counts.unfinished_heads = heads.size();
  }
};

struct Connected {
  std::optional<tcp::socket> socket;
  std::string_view refusal;
};

asio::awaitable<tcp::resolver::results_type> resolve(tcp::resolver& resolver, std::string host,
                                                     uint16_t port) {
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tcp::resolver::results_type{};
  co_return results;
}

asio::awaitable<bool> connect_one(tcp::socket& socket, tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<Connected> proxy_connect_public(std::string host, uint16_t port,
                                                const AddressFilter& allow,
                                                const ProxyOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  const base::Clock& clock = clock_of(options);
  std::vector<IpAddress> addresses;
  if (auto literal = IpAddress::parse(host)) {
    addresses.push_back(*literal);
  } else {
    tcp::resolver resolver(ex);
    auto lookup = resolve(resolver, host, port);
    auto results = co_await within(clock, options.resolve_limit, std::move(lookup));
    if (!results || results->empty()) co_return Connected{std::nullopt, "name not resolved"};
    for (const auto& entry : *results) addresses.push_back(from_asio(entry.endpoint().address()));
  }
  if (addresses.empty()) co_return Connected{std::nullopt, "not a public address"};
  for (const auto& a : addresses) {
    if (!allow(a)) co_return Connected{std::nullopt, "not a public address"};
  }
  for (const auto& a : addresses) {
    tcp::socket socket(ex);
    auto attempt = connect_one(socket, tcp::endpoint(to_asio(a), port));
    auto ok = co_await within(clock, options.connect_limit, std::move(attempt));
    if (ok && *ok) co_return Connected{std::move(socket), {}};
  }
  co_return Connected{std::nullopt, "could not connect"};
}

asio::awaitable<size_t> read_some(tcp::socket& from, std::vector<char>& buffer,
                                  boost::system::error_code& ec) {
  auto [e, n] =
      co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
  ec = e;
  co_return n;
}

asio::awaitable<bool> write_all(tcp::socket& to, const std::vector<char>& buffer, size_t n) {
  auto [e, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !e;
}

// Copies one direction until its end, then ends the sending side of the
// other connection. The next read overlaps the current write (two buffers),
// which keeps the copy near the loopback's own rate. A failure closes both.
asio::awaitable<void> copy_pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> reading(kPumpBuffer), writing(kPumpBuffer);
  boost::system::error_code ec;
  size_t n = co_await read_some(from, reading, ec);
  bool failed = false;
  while (!ec && n > 0) {
    std::swap(reading, writing);
    auto write = write_all(to, writing, n);
    auto read = read_some(from, reading, ec);
    auto [written, got] = co_await (std::move(write) && std::move(read));
    if (!written) {
      failed = true;
      break;
    }
    n = got;
  }
  boost::system::error_code ignored;
  if (!failed && (ec == asio::error::eof || (!ec && n == 0))) {
    to.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  from.close(ignored);
  to.close(ignored);
}

// Both directions of a tunnel, moved inside the kernel (splice through one
// pipe per direction) by two threads of the tunnel's own. Each thread owns
// one socket: it splices what that socket receives into the pipe towards the
// other socket, and what the other socket's pipe holds out into its own. So
// the receiving and the sending half of a direction run at once on two cores
// (on loopback each half also carries its peer's TCP work), tunnels run side
// by side, and their traffic stays off the shared event loop (where the
// proxy's strand carried every tunnel one splice at a time). The threads wait
// in poll(), and keep SIGPIPE blocked: a splice into a socket cannot ask for
// MSG_NOSIGNAL, and a peer that went away must not end the program.
//
// A direction that reaches its end ends the sending side of the other socket
// once its pipe is empty; a failure on either socket stops both threads.
// stop() (also the destructor) ends the threads at once and joins them. The
// sockets stay open and stay their owner's.
class SpliceTunnel {
 public:
  // Null when the system gives no pipes, event descriptor or threads.
  static std::unique_ptr<SpliceTunnel> start(int a, int b);
  ~SpliceTunnel();
  SpliceTunnel(const SpliceTunnel&) = delete;
  SpliceTunnel& operator=(const SpliceTunnel&) = delete;

  // Completes once both threads have ended: true when both directions ended
  // cleanly; false after a failure, or when the waiting task is cancelled
  // (the threads may then still run until stop()).
  asio::awaitable<bool> finished();
  // Ends both threads and waits for them. A second stop returns at once.
  void stop();

 private:
  struct Side {
    int socket = -1;
    int fill = -1;   // write end of the pipe away from this socket (the thread's own)
    int drain = -1;  // read end of the pipe towards this socket
  };
  SpliceTunnel() = default;
  void run(Side side);
  void fail();

  // [a to b], [b to a]; a write end passes to its thread once that starts.
  int pipes_[2][2] = {{-1, -1}, {-1, -1}};
  int wake_ = -1;  // an eventfd, readable once stopping
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> running_{0};
  base::Notify done_;
  std::thread threads_[2];
};

// Whether `fd` is ready for `events` right now.
bool poll_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

std::unique_ptr<SpliceTunnel> SpliceTunnel::start(int a, int b) {
  std::unique_ptr<SpliceTunnel> t(new SpliceTunnel);
  for (auto& p : t->pipes_) {
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    // Room for a whole chunk: fewer, larger moves and wake-ups (where the
    // system allows pipes this large).
    (void)::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  }
  t->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (t->wake_ < 0) return nullptr;
  const Side sides[2] = {{a, t->pipes_[0][1], t->pipes_[1][0]},
                         {b, t->pipes_[1][1], t->pipes_[0][0]}};
  t->running_ = 2;
  for (int i = 0; i < 2; ++i) {
    try {
      t->threads_[i] = std::thread([tunnel = t.get(), side = sides[i]] { tunnel->run(side); });
    } catch (const std::system_error&) {
      t->running_ -= 2 - i;
      t->stop();
      return nullptr;
    }
    t->pipes_[i][1] = -1;  // the thread's own from here on
  }
  return t;
}

SpliceTunnel::~SpliceTunnel() {
  stop();
  for (auto& p : pipes_) {
    for (int fd : p) {
      if (fd >= 0) ::close(fd);
    }
  }
  if (wake_ >= 0) ::close(wake_);
}

void SpliceTunnel::stop() {
  if (!stopping_.exchange(true) && wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void SpliceTunnel::fail() {
  failed_ = true;
  if (!stopping_.exchange(true)) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
}

asio::awaitable<bool> SpliceTunnel::finished() {
  try {
    while (running_.load() > 0) {
      auto wait = done_.notified();
      co_await std::move(wait);
    }
  } catch (const boost::system::system_error&) {
    co_return false;
  }
  co_return !failed_.load();
}

void SpliceTunnel::run(Side side) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  bool reading = true, writing = true;
  while ((reading || writing) && !stopping_.load()) {
    bool progress = false;
    short socket_events = 0;
    bool wait_fill = false, wait_drain = false;
    if (reading) {
      ssize_t n = ::splice(side.socket, nullptr, side.fill, nullptr, kSpliceChunk, kFlags);
      if (n > 0 || (n < 0 && errno == EINTR)) {
        progress = true;
      } else if (n == 0) {
        ::close(side.fill);  // the other thread's end of this direction
        side.fill = -1;
        reading = false;
        progress = true;
      } else if (errno == EAGAIN) {
        // Nothing to read, or no room in the pipe: wait for the one lacking.
        if (poll_ready(side.fill, POLLOUT)) {
          socket_events |= POLLIN;
        } else {
          wait_fill = true;
        }
      } else {
        fail();
        break;
      }
    }
    if (writing) {
      ssize_t n = ::splice(side.drain, nullptr, side.socket, nullptr, kSpliceChunk, kFlags);
      if (n > 0 || (n < 0 && errno == EINTR)) {
        progress = true;
      } else if (n == 0) {
        ::shutdown(side.socket, SHUT_WR);  // the other socket's end, all sent
        writing = false;
        progress = true;
      } else if (errno == EAGAIN) {
        if (poll_ready(side.drain, POLLIN)) {
          socket_events |= POLLOUT;
        } else {
          wait_drain = true;
        }
      } else {
        fail();
        break;
      }
    }
    if (progress) continue;
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {wake_, POLLIN, 0};
    if (socket_events != 0) fds[count++] = {side.socket, socket_events, 0};
    if (wait_fill) fds[count++] = {side.fill, POLLOUT, 0};
    if (wait_drain) fds[count++] = {side.drain, POLLIN, 0};
    if (::poll(fds, count, -1) < 0 && errno != EINTR) {
      fail();
      break;
    }
  }
  if (side.fill >= 0) ::close(side.fill);
  if (running_.fetch_sub(1) == 1) done_.notify_one();
}

asio::awaitable<void> relay(tcp::socket& client, tcp::socket& target, const std::string& leftover,
                            Limits& limits) {
  if (!leftover.empty()) {
    auto [ec, n] = co_await asio::async_write(target, asio::buffer(leftover),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  boost::system::error_code ec;
  client.non_blocking(true, ec);
  target.non_blocking(true, ec);
  // A few tunnels move their bytes inside the kernel on threads of their
  // own; beyond those, tunnels are tasks of the runtime that cost no thread
  // and no descriptor besides their two sockets.
  std::unique_ptr<SpliceTunnel> tunnel;
  if (limits.splicing.fetch_add(1) < limits.options.splice_tunnels) {
    tunnel = SpliceTunnel::start(client.native_handle(), target.native_handle());
  }
  struct Release {
    std::atomic<int>& n;
    ~Release() { n.fetch_sub(1); }
  } release{limits.splicing};
  if (!tunnel) {
    auto up = copy_pump(client, target);
    auto down = copy_pump(target, client);
    co_await (std::move(up) && std::move(down));
    co_return;
  }
  const bool clean = co_await tunnel->finished();
  tunnel->stop();
  if (!clean) {
    client.close(ec);
    target.close(ec);
  }
}

// The head, unless the time runs out or the connection is pushed out first.
asio::awaitable<std::optional<std::optional<Head>>> read_head_within(tcp::socket& client,
                                                                     Limits& limits) {
  auto [id, pushed] = limits.begin_head();
  auto reading = read_proxy_request_head(client);
  auto timed = within(clock_of(limits.options), limits.options.head_limit, std::move(reading));
  auto pushing = pushed.recv();
  auto which = co_await (std::move(timed) || std::move(pushing));
  limits.end_head(id);
  if (which.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(which));
}

asio::awaitable<void> proxy_connection(tcp::socket client, AddressFilter allow,
                                       std::shared_ptr<Limits> limits) {
  struct Leave {
    Limits& l;
    ~Leave() { l.leave(); }
  } leave{*limits};
  const ProxyOptions& options = limits->options;
  auto reading = read_head_within(client, *limits);
  auto head = co_await std::move(reading);
  if (!head || !*head) {
    co_await proxy_error_response(client, "400 Bad Request");
    co_return;
  }
  const std::string& text = (*head)->text;
  const std::array<std::string, 3> parts = split_request_line(text);
  const std::string &method = parts[0], &target = parts[1], &version = parts[2];

  if (ascii_lower(method) == "connect") {
    auto host_port = parse_host_port(target);
    if (!host_port) {
      co_await proxy_error_response(client, "400 Bad Request");
      co_return;
    }
    auto connecting = proxy_connect_public(host_port->first, host_port->second, allow, options);
    auto connected = co_await std::move(connecting);
    if (!connected.socket) {
      co_await proxy_refuse(client, connected.refusal);
      co_return;
    }
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kEstablished),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await relay(client, *connected.socket, (*head)->leftover, *limits);
    co_return;
  }

  auto plain = parse_plain_target(method, target, version);
  if (!plain) {
    co_await proxy_error_response(client, "400 Bad Request");
    co_return;
  }
  auto connecting = proxy_connect_public(plain->host, plain->port, allow, options);
  auto connected = co_await std::move(connecting);
  if (!connected.socket) {
    co_await proxy_refuse(client, connected.refusal);
    co_return;
  }
  std::string upstream = forward_head(text, plain->request_line);
  auto [ec, n] = co_await asio::async_write(*connected.socket, asio::buffer(upstream),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await relay(client, *connected.socket, (*head)->leftover, *limits);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  boost::system::error_code ec;
  auto v4 = asio::ip::make_address_v4(std::string(text), ec);
  if (!ec) return from_asio(v4);
  auto v6 = asio::ip::make_address_v6(std::string(text), ec);
  if (!ec && v6.scope_id() == 0) return from_asio(v6);
  return std::nullopt;
}

std::string IpAddress::text() const { return to_asio(*this).to_string(); }

bool is_public_address(const IpAddress& a) {
  if (!a.v6) return v4_public(a.bytes.data());
  const auto& b = a.bytes;
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                b[10] == 0xFF && b[11] == 0xFF;
  if (mapped) return v4_public(b.data() + 12);
  if ((b[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
  const uint16_t g0 = static_cast<uint16_t>((b[0] << 8) | b[1]);
  const uint16_t g1 = static_cast<uint16_t>((b[2] << 8) | b[3]);
  if (g0 == 0x2001 && g1 == 0x0db8) return false;
  if (g0 == 0x2001 && g1 <= 0x01ff) return false;
  if (g0 == 0x2002) return false;
  return true;
}

std::optional<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::pair{host, static_cast<uint16_t>(value)};
}

std::optional<PlainTarget> parse_plain_target(std::string_view method, std::string_view target,
                                              std::string_view version) {
  auto url = boost::urls::parse_uri(target);
  if (!url) return std::nullopt;
  if (ascii_lower(url->scheme()) != "http") return std::nullopt;
  if (version.size() < 5 || !version.starts_with("HTTP/")) return std::nullopt;
  if (!url->has_authority()) return std::nullopt;
  std::string host = url->host_address();
  if (host.empty()) return std::nullopt;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  uint16_t port = 80;
  if (url->has_port()) {
    if (url->port().empty()) {
      port = 80;  // "host:" means the default port
    } else {
      auto p = url->port();
      if (p.size() > 5) return std::nullopt;
      uint32_t value = 0;
      for (char ch : p) value = value * 10 + static_cast<uint32_t>(ch - '0');
      if (value > 65535) return std::nullopt;
      port = static_cast<uint16_t>(value);
    }
  }
  auto encoded = url->encoded_path();
  std::string path(encoded.data(), encoded.size());
  if (path.empty()) path = "/";
  if (url->has_query()) {
    auto query = url->encoded_query();
    path += "?" + std::string(query.data(), query.size());
  }
  PlainTarget out;
  out.host = std::move(host);
  out.port = port;
  out.request_line = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
  return out;
}

std::array<std::string, 3> split_request_line(std::string_view head) {
  std::string_view first = head.substr(0, head.find("\r\n"));
  std::array<std::string, 3> parts;
  for (size_t i = 0; i < parts.size() && !first.empty(); ++i) {
    auto space = first.find(' ');
    parts[i] = std::string(first.substr(0, space));
    first = space == std::string_view::npos ? std::string_view() : first.substr(space + 1);
  }
  return parts;
}

std::string forward_head(std::string_view client_head, std::string_view request_line) {
  std::string out(request_line);
  size_t pos = client_head.find("\r\n");
  pos = pos == std::string_view::npos ? client_head.size() : pos + 2;
  while (pos < client_head.size()) {
    size_t end = client_head.find("\r\n", pos);
    if (end == std::string_view::npos) end = client_head.size();
    std::string_view line = client_head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) continue;
    std::string name = ascii_lower(base::trim_white_space(line.substr(0, line.find(':'))));
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "proxy-authorization") {
      continue;
    }
    out.append(line);
    out.append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  return out;
}

std::string proxy_error_text(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

struct ProxyHandle::State {
  State(asio::any_io_executor ex, AddressFilter a, ProxyOptions o)
      : executor(ex),
        acceptor(ex),
        allow(std::move(a)),
        options(o),
        limits(std::make_shared<Limits>(o)),
        connections(ex) {}
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  AddressFilter allow;
  ProxyOptions options;
  std::shared_ptr<Limits> limits;
  base::TaskScope connections;
  base::Watch<bool> stop_channel{false};
  uint16_t port = 0;
  std::mutex mutex;
  std::optional<base::TaskHandle<void>> listener;  // under mutex
};

namespace {

struct Accepted {
  std::optional<tcp::socket> socket;
  boost::system::error_code error;
};

asio::awaitable<Accepted> accept_one(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Accepted{std::nullopt, ec};
  co_return Accepted{std::move(socket), {}};
}

asio::awaitable<void> proxy_listener(std::shared_ptr<ProxyHandle::State> s) {
  auto stop = s->stop_channel.subscribe();
  for (;;) {
    auto accepting = accept_one(s->acceptor);
    auto stopping = stop.changed();
    auto which = co_await (std::move(accepting) || std::move(stopping));
    if (which.index() == 1) break;
    auto& accepted = std::get<0>(which);
    if (!accepted.socket) {
      if (!s->acceptor.is_open()) break;
      const int code = accepted.error.value();
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors: the pending connection stays queued; trying
        // again at once would only spin. A stop still ends the pause.
        auto pause = base::sleep_for(clock_of(s->options), s->options.accept_backoff);
        auto stopping_now = stop.changed();
        auto paused = co_await (std::move(pause) || std::move(stopping_now));
        if (paused.index() == 1) break;
      }
      continue;
    }
    if (!s->limits->admit()) {
      boost::system::error_code ignored;
      accepted.socket->close(ignored);
      continue;
    }
    auto shared = std::make_shared<tcp::socket>(std::move(*accepted.socket));
    bool spawned =
        s->connections.spawn("proxy connection", [shared, allow = s->allow, limits = s->limits] {
          return proxy_connection(std::move(*shared), allow, limits);
        });
    if (!spawned) s->limits->leave();
  }
  boost::system::error_code ignored;
  s->acceptor.close(ignored);
  co_await s->connections.close();
}

}  // namespace

ProxyHandle::ProxyHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProxyHandle::~ProxyHandle() {
  state_->stop_channel.set(true);
  state_->stop_channel.close();
}

uint16_t ProxyHandle::port() const { return state_->port; }

ProxyCounts ProxyHandle::counts() const {
  std::lock_guard lock(state_->limits->mutex);
  return state_->limits->counts;
}

asio::awaitable<void> ProxyHandle::stop() {
  state_->stop_channel.set(true);
  std::optional<base::TaskHandle<void>> listener;
  {
    std::lock_guard lock(state_->mutex);
    listener.swap(state_->listener);
  }
  if (listener) co_await listener->join();
}

Result<std::unique_ptr<ProxyHandle>> start_proxy(asio::any_io_executor executor,
                                                 AddressFilter allow, ProxyOptions options) {
  auto strand = asio::make_strand(executor);
  auto state = std::make_shared<ProxyHandle::State>(strand, std::move(allow), options);
  boost::system::error_code ec;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(where.protocol(), ec);
  if (!ec) state->acceptor.bind(where, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  auto local = state->acceptor.local_endpoint(ec);
  if (ec) return Error(ec.message());
  state->port = local.port();
  auto task = base::spawn_task(strand, [state] { return proxy_listener(state); });
  {
    std::lock_guard lock(state->mutex);
    state->listener.emplace(std::move(task));
  }
  return std::make_unique<ProxyHandle>(std::move(state));
}

}  // namespace halvik::browser
