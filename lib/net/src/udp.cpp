#include "net/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace halvik::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The socket is in non-blocking mode from its opening on, so that a send
// from another thread never waits and asio's own state of the socket is only
// read once it is open. Sends and the close take `mu`; receives run on the
// executor, where the close is also seen.
struct UdpSocket::Impl {
  explicit Impl(asio::any_io_executor ex) : socket(std::move(ex)) {}
  std::mutex mu;
  udp::socket socket;
  bool open = false;  // under mu
};

UdpSocket::UdpSocket(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}

UdpSocket::~UdpSocket() { close(); }

Result<void> UdpSocket::connect(const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Error(ErrorKind::invalid_address, "not an IP address: " + address, ec.message());
  const udp::endpoint peer(ip, port);
  std::lock_guard lock(impl_->mu);
  impl_->socket.open(peer.protocol(), ec);
  if (!ec) impl_->socket.non_blocking(true, ec);
  if (!ec) impl_->socket.connect(peer, ec);
  if (ec) {
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
    return Error(ErrorKind::connect,
                 "could not open a UDP socket to " + peer.address().to_string() + ":" +
                     std::to_string(port) + ": " + ec.message(),
                 ec.message());
  }
  impl_->open = true;
  return Ok();
}

asio::awaitable<Result<std::size_t>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  auto self = impl_;
  auto [ec, n] = co_await self->socket.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return Error(ec == asio::error::operation_aborted ? ErrorKind::closed : ErrorKind::io,
                    "UDP receive: " + ec.message(), ec.message());
  }
  co_return n;
}

bool UdpSocket::try_send(std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->open) return false;
  boost::system::error_code ec;
  impl_->socket.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
  return !ec;
}

void UdpSocket::close() {
  std::lock_guard lock(impl_->mu);
  impl_->open = false;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace halvik::net
