// 100 MB from a loopback server through the filtering proxy's CONNECT
// tunnel against the same download straight from the server, side by side.
// Goal: the tunnel at no less than 70% of the direct rate.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <thread>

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

Source& source() {
  static Source s;
  return s;
}

void BM_DirectDownload(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), source().port()));
    if (drain(s) != kSize) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DirectDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_TunnelledDownload(benchmark::State& state) {
  asio::io_context proxy_io;
  auto work = asio::make_work_guard(proxy_io);
  auto proxy =
      browser::start_proxy(proxy_io.get_executor(), [](const browser::IpAddress&) { return true; });
  if (!proxy) {
    state.SkipWithError(proxy.error().c_str());
    return;
  }
  std::thread runner([&] { proxy_io.run(); });
  asio::io_context io;
  const std::string request =
      "CONNECT 127.0.0.1:" + std::to_string(source().port()) + " HTTP/1.1\r\n\r\n";
  for (auto _ : state) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), (*proxy)->port()));
    asio::write(s, asio::buffer(request));
    std::array<char, 39> status;
    asio::read(s, asio::buffer(status));
    if (drain(s) != kSize) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  proxy->reset();
  work.reset();
  runner.join();
}
BENCHMARK(BM_TunnelledDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
