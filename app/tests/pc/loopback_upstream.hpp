#pragma once

// Loopback servers of our own for the proxy and browser tests.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace halvik::pc::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// A blocking loopback server on a thread of its own: accepts one connection
// at a time on 127.0.0.1 (a port the system chose) and hands each to
// `serve_one`, until it goes. Its owner declares it last, so that the thread
// has ended before the state that `serve_one` uses.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(tcp::socket&)> serve_one)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        serve_one_(std::move(serve_one)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // A blocking accept does not notice a close: wake it with a connection.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      serve_one_(s);
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket&)> serve_one_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback upstream: records what it reads from each connection until the
// client half-closes (or the marker arrives), answers.
class Upstream {
 public:
  explicit Upstream(std::string answer, bool echo = false)
      : answer_(std::move(answer)), echo_(echo) {}
  uint16_t port() const { return server_.port(); }
  int connections() const { return connections_.load(); }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve_one(tcp::socket& s) {
    ++connections_;
    boost::system::error_code ec;
    std::string got;
    std::array<char, 4096> buf;
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf.data(), n);
      if (echo_) {
        asio::write(s, asio::buffer(buf.data(), n), ec);
      } else if (got.find("\r\n\r\n") != std::string::npos) {
        break;
      }
    }
    {
      std::lock_guard lock(mutex_);
      received_ += got;
    }
    if (!echo_) asio::write(s, asio::buffer(answer_), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
  }
  std::string answer_;
  bool echo_;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;
  LoopbackServer server_{[this](tcp::socket& s) { serve_one(s); }};
};

}  // namespace halvik::pc::testing
