/*
 * Tests UdpSocket against a plain asio socket on loopback. The socket is built on a strand:
 * receives and the close are run there, while try_send() is called straight from other threads.
 * The first test goes through the socket's life in order, since the peer learns where to reply
 * from the datagram it got first. The second checks that a host name is refused.
 */
#include "net/udp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "base/clock.hpp"
#include "base/timer.hpp"
#include "test_support.hpp"

namespace halvik::net {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<Result<std::size_t>> receive_into(UdpSocket& socket, std::span<uint8_t> buffer) {
  auto r = co_await socket.receive(buffer);
  co_return r;
}

// A receive that loses against a sleep is cancelled; the socket goes on.
asio::awaitable<int> receive_or_sleep(UdpSocket& socket, std::span<uint8_t> buffer) {
  using namespace asio::experimental::awaitable_operators;
  auto receive = socket.receive(buffer);
  auto sleep = base::sleep_for(base::system_clock(), std::chrono::milliseconds(20));
  auto race = std::move(receive) || std::move(sleep);
  // The operator gives a variant whose index names the winner: 0 for the receive, 1 for the sleep.
  auto which = co_await std::move(race);
  co_return static_cast<int>(which.index());
}

TEST(Udp, SendsFromAnyThreadAndReceivesOnItsExecutor) {
  testing::IoThread io;
  udp::socket peer(io.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto peer_port = peer.local_endpoint().port();
  auto strand = asio::make_strand(io.executor());
  UdpSocket socket(strand);
  ASSERT_TRUE(socket.connect("127.0.0.1", peer_port));

  // From another thread, as the voice pacing thread sends.
  const std::array<uint8_t, 3> hello{1, 2, 3};
  std::thread sender([&] { EXPECT_TRUE(socket.try_send(hello)); });
  sender.join();
  std::array<uint8_t, 16> got{};
  udp::endpoint from;
  boost::system::error_code ec;
  // This blocks the test's thread until the datagram arrives, and fills in from, the address the
  // reply is sent to later.
  const auto n = peer.receive_from(asio::buffer(got), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(got[2], 3);

  // Datagrams the other way; a longer one is cut to the buffer.
  std::array<uint8_t, 4> buffer{};
  EXPECT_EQ(io.run(receive_or_sleep(socket, buffer)), 1);  // nothing yet
  const std::array<uint8_t, 6> reply{9, 8, 7, 6, 5, 4};
  peer.send_to(asio::buffer(reply), from);
  // The earlier cancelled receive must not have harmed the socket. Of the 6 bytes sent, the 4-byte
  // buffer takes 9, 8, 7, 6.
  auto r = asio::co_spawn(strand, receive_into(socket, buffer), asio::use_future).get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(buffer[0], 9);

  // Closed: sends fail, a receive ends.
  asio::post(strand, [&] { socket.close(); });
  // close() is only posted, so a send may still succeed for a while; the wait repeats it until one
  // is refused.
  ASSERT_TRUE(testing::eventually([&] { return !socket.try_send(hello); }));
  auto after = asio::co_spawn(strand, receive_into(socket, buffer), asio::use_future).get();
  EXPECT_FALSE(after);
}

TEST(Udp, OnlyIpAddresses) {
  testing::IoThread io;
  UdpSocket socket(io.executor());
  auto r = socket.connect("voice.example", 50000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::invalid_address);
  // The failed connect() left no peer, so there is nowhere to send to.
  EXPECT_FALSE(socket.try_send(std::array<uint8_t, 1>{0}));
}

}  // namespace
}  // namespace halvik::net
