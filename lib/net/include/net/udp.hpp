#pragma once

// A UDP socket connected to one peer: datagrams are awaited on the socket's
// executor, and sent without waiting from any thread (the voice send path
// paces its packets on a thread of its own).
//
//   UdpSocket udp(strand);
//   if (auto r = udp.connect("203.0.113.5", 50004); !r) ...
//   udp.try_send(packet);                          // any thread
//   auto n = co_await udp.receive(buffer);         // the executor's coroutines

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/error.hpp"

namespace halvik::net {

class UdpSocket {
 public:
  explicit UdpSocket(boost::asio::any_io_executor executor);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Opens the socket towards `address` (an IPv4 or IPv6 address, no name)
  // and `port`. Call once, before anything else.
  Result<void> connect(const std::string& address, std::uint16_t port);

  // The next datagram from the peer into `buffer` (a longer one is cut to
  // its size): the number of bytes. Ends (with an error) when the socket is
  // closed or the awaiting coroutine is cancelled. One receive at a time,
  // from coroutines on the socket's executor.
  boost::asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer);

  // Sends one datagram without waiting; false when it could not go out now
  // (closed, or the system's buffer is full): a lost packet. Thread-safe.
  bool try_send(std::span<const std::uint8_t> datagram);

  // Closes the socket; a receive in progress ends. Thread-safe.
  void close();

  struct Impl;  // implementation detail

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvik::net
