// The link task: one session after another until the link is stopped.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/run_on_strand.hpp"
#include "base/timer.hpp"
#include "worker/worker_client_state.hpp"

namespace halvik::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

bool stop_requested(WorkerClient& client) {
  return client.link.with([](const LinkState& l) { return l.stop_requested; });
}

}  // namespace

asio::awaitable<void> worker_client_task(WorkerClientRef client) {
  auto ex = co_await asio::this_coro::executor;
  auto delay = client->config.reconnect_delay;
  for (;;) {
    if (stop_requested(*client)) co_return;
    // The session's socket and its reader and writer share one strand.
    auto session = base::run_on_strand(asio::make_strand(ex), run_session(client));
    const bool reached_hello_ok = co_await std::move(session);
    if (reached_hello_ok) delay = client->config.reconnect_delay;
    on_disconnected(*client);
    if (stop_requested(*client)) co_return;
    co_await (base::sleep_for(client->clock, delay) || client->wake.notified());
    delay = std::min(2 * delay, client->config.max_reconnect_delay);
  }
}

void stop_worker_client(WorkerClient& client) {
  client.link.with([](LinkState& l) {
    l.stop_requested = true;
    if (l.outgoing) {
      l.outgoing->send(WsMessage{WsMessage::Kind::close, {}});
      l.outgoing->close();
      l.outgoing.reset();
    }
  });
  // Wake a reconnect wait in progress, and leave a permit for one about to
  // begin.
  client.wake.notify_waiters();
  client.wake.notify_one();
  on_disconnected(client);
}

}  // namespace halvik::worker
