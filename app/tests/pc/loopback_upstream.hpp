#pragma once

// A loopback upstream of our own for the proxy and browser tests.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <thread>

namespace halvik::pc::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback upstream: accepts one connection at a time, records what it
// reads until the client half-closes (or the marker arrives), answers.
class Upstream {
 public:
  explicit Upstream(std::string answer, bool echo = false)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        answer_(std::move(answer)),
        echo_(echo) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Upstream() {
    // A blocking accept does not notice a close: wake it with a connection.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_.load(); }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      ++connections_;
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
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string answer_;
  bool echo_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace halvik::pc::testing
