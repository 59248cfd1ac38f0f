// 100 MB from a loopback server through the filtering proxy's CONNECT
// tunnel against the same download straight from the server. Goal: the
// tunnel at no less than 70% of the direct rate.
//
// BM_TunnelAgainstDirect is the figure to read: every iteration makes one
// download of each kind, in alternating order, from the same server with the
// same client code, after one untimed download of each; its counters are the
// median rates of both and the median of the per-iteration ratios, so that
// load on the machine weighs on both sides alike. The two single benchmarks
// after it give each side alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser/proxy.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace halvik;

constexpr size_t kSize = size_t{100} << 20;

// Sends kSize bytes to every connection, then closes it.
class Source {
 public:
  Source() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      std::vector<char> block(1 << 20, 'x');
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        for (size_t sent = 0; sent < kSize && !ec; sent += block.size()) {
          asio::write(s, asio::buffer(block), ec);
        }
        s.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~Source() {
    stop_ = true;
    tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Source& source() {
  static Source s;
  return s;
}

// The filtering proxy (letting loopback through) on a thread of its own.
class Proxy {
 public:
  Proxy() : work_(asio::make_work_guard(io_)) {
    auto started =
        browser::start_proxy(io_.get_executor(), [](const browser::IpAddress&) { return true; });
    if (!started) {
      error_ = started.error();
      return;
    }
    handle_ = std::move(*started);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Proxy() {
    handle_.reset();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }
  uint16_t port() const { return handle_ ? handle_->port() : 0; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<browser::ProxyHandle> handle_;
  std::string error_;
  std::thread thread_;
};

size_t drain(tcp::socket& s) {
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    total += n;
  }
  return total;
}

// One download straight from the source: the bytes received.
size_t download_direct(asio::io_context& io) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), source().port()));
  return drain(s);
}

// One download through a CONNECT tunnel of the proxy: the bytes received
// after the proxy's answer.
size_t download_tunnelled(asio::io_context& io, uint16_t proxy_port) {
  const std::string request =
      "CONNECT 127.0.0.1:" + std::to_string(source().port()) + " HTTP/1.1\r\n\r\n";
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
  asio::write(s, asio::buffer(request));
  std::array<char, 39> status;  // "HTTP/1.1 200 Connection Established\r\n\r\n"
  asio::read(s, asio::buffer(status));
  return drain(s);
}

template <class F>
double seconds_of(F&& f, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = f() == kSize;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_TunnelAgainstDirect(benchmark::State& state) {
  Proxy proxy;
  if (!proxy.error().empty()) {
    state.SkipWithError(proxy.error().c_str());
    return;
  }
  asio::io_context io;
  if (download_direct(io) != kSize || download_tunnelled(io, proxy.port()) != kSize) {
    state.SkipWithError("short warm-up download");
    return;
  }
  std::vector<double> direct, tunnel, ratio;
  bool tunnel_first = false;
  for (auto _ : state) {
    bool direct_ok = false, tunnel_ok = false;
    double d = 0, t = 0;
    auto run_direct = [&] { d = seconds_of([&] { return download_direct(io); }, direct_ok); };
    auto run_tunnel = [&] {
      t = seconds_of([&] { return download_tunnelled(io, proxy.port()); }, tunnel_ok);
    };
    if (tunnel_first) {
      run_tunnel();
      run_direct();
    } else {
      run_direct();
      run_tunnel();
    }
    tunnel_first = !tunnel_first;
    if (!direct_ok || !tunnel_ok) {
      state.SkipWithError("short download");
      break;
    }
    state.SetIterationTime(d + t);
    direct.push_back(d);
    tunnel.push_back(t);
    ratio.push_back(d / t);
  }
  if (direct.empty()) return;
  const double bytes = static_cast<double>(kSize);
  state.counters["direct_GBps"] = bytes / median(direct) / 1e9;
  state.counters["tunnel_GBps"] = bytes / median(tunnel) / 1e9;
  state.counters["tunnel_pct"] = 100 * median(ratio);
}
BENCHMARK(BM_TunnelAgainstDirect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

void BM_DirectDownload(benchmark::State& state) {
  asio::io_context io;
  if (download_direct(io) != kSize) state.SkipWithError("short warm-up download");
  for (auto _ : state) {
    if (download_direct(io) != kSize) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DirectDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TunnelledDownload(benchmark::State& state) {
  Proxy proxy;
  if (!proxy.error().empty()) {
    state.SkipWithError(proxy.error().c_str());
    return;
  }
  asio::io_context io;
  if (download_tunnelled(io, proxy.port()) != kSize) state.SkipWithError("short warm-up download");
  for (auto _ : state) {
    if (download_tunnelled(io, proxy.port()) != kSize) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_TunnelledDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
