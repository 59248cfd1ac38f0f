#pragma once

// The bot browser's DevTools, as other programs reach it. Chromium speaks
// DevTools only over a pipe to this process (a socket pair, so that a write
// after the browser is gone fails instead of raising SIGPIPE); the relay listens on
// 127.0.0.1 under a fresh random token and serves, under "/TOKEN/", what a
// DevTools client asks of a browser's debugging port: /json/version,
// /json/list and WebSocket sessions on /devtools/browser and
// /devtools/page/ID. A request without the token is refused before anything
// reaches the browser. Each WebSocket client gets a browser session of its
// own on the pipe and sees its own answers and events only; methods that hand
// the browser the user's files or put files on the user's disk are answered
// with a DevTools error instead of being passed on.
//
// The navigation guard runs on the pipe's own session, inside the relay:
// every page is attached (held until it is), its requests are intercepted and
// anything but http and https is failed.
//
//   auto relay = DevToolsRelay::start(executor, socket_fd, on_end);
//   co_await (*relay)->wait_ready(limit);       // the browser answered, guard attached
//   environment["HALVIK_BROWSER_CDP"] = (*relay)->address();
//   co_await (*relay)->stop();

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::pc {

// The guard's side of the DevTools conversation: it reads what the browser
// sends on the guard's sessions and answers with the messages to send (each
// with its own "id"; "sessionId" where it is for a page). A message it
// cannot read is skipped with a warning; a request it cannot read the
// address of is failed, never let through.
class NavigationGuard {
 public:
  enum class State { starting, ready, failed };

  // The first messages: attach to every page (held until attached), tell of
  // new ones, list those there are.
  std::vector<base::Json> start();
  std::vector<base::Json> on_message(const base::Json& message);

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  int refused() const { return refused_; }

 private:
  base::Json command(std::string method, base::Json params,
                     const std::optional<std::string>& session);

  State state_ = State::starting;
  std::string error_;
  int refused_ = 0;
  int next_id_ = 1;
  int targets_id_ = 0;
  bool listed_ = false;
  std::set<int> outstanding_;
  std::map<std::string, std::string> sessions_;  // page target -> its session
};

// Methods the relay never passes on, by name; some only with certain
// arguments (a file URL to load, files to drop). The refusal text, or none.
std::optional<std::string> refused_devtools_call(const base::Json& message);

// One WebSocket message of a client: the object to pass on, or the DevTools
// error to answer it with.
struct ClientCall {
  std::optional<base::Json> pass;
  std::optional<base::Json> answer;
};
ClientCall read_client_call(std::string_view text);

struct RelayOptions {
  // How long a connection may take to send its request head.
  std::chrono::milliseconds head_limit{std::chrono::seconds(10)};
  // Connections at once (WebSocket sessions and unfinished requests alike).
  size_t max_connections = 64;
  // Of those, requests whose head is not complete yet; one more pushes out
  // the one that has waited longest, so that connections that never finish
  // a head cannot keep a client with the token out.
  size_t max_unfinished_heads = 16;
};

class DevToolsRelay {
 public:
  struct State;
  explicit DevToolsRelay(std::shared_ptr<State> state);
  // Ends everything without waiting: the pipe is closed (the browser ends
  // with it), the listener and every session end by themselves.
  ~DevToolsRelay();
  DevToolsRelay(const DevToolsRelay&) = delete;
  DevToolsRelay& operator=(const DevToolsRelay&) = delete;

  // Takes our end of the browser's DevTools socket (a Unix stream socket
  // pair: the browser reads and writes the other end). `on_end` is called
  // once, from the relay's task, when that connection ends or the guard
  // fails while the relay was not being stopped.
  static Result<std::unique_ptr<DevToolsRelay>> start(boost::asio::any_io_executor executor,
                                                      int browser_socket,
                                                      std::function<void()> on_end,
                                                      RelayOptions options = {});

  // Waits (up to `limit`) until the browser answered and the guard has
  // attached to every page: Ok, or why not ("timeout", the guard's error,
  // "connection closed").
  boost::asio::awaitable<Result<void>> wait_ready(std::chrono::milliseconds limit);

  uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT/TOKEN".
  std::string address() const;
  // Navigations the guard refused so far.
  int refused() const;

  // One command on the pipe's own session (or `session`): its answer's
  // "result", or its error message, "timeout" or "connection closed".
  boost::asio::awaitable<Result<base::Json>> call(std::string method, base::Json params,
                                                  std::chrono::milliseconds limit);
  // Sends a command without waiting for its answer.
  void send(std::string method, base::Json params);

  // Closes the listener and every session and completes when all of the
  // relay's tasks have ended. A second stop returns at once.
  boost::asio::awaitable<void> stop();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvik::pc
