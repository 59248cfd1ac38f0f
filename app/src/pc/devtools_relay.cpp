/*
 * Shares one Chromium DevTools pipe between a navigation guard, the program's own calls and
 * outside WebSocket clients. Commands from all three go through send_locked, which gives them ids
 * unique on the pipe, and pipe_writer sends them; pipe_reader hands each incoming message to
 * on_browser_message, which routes answers by id and events by session. The guard attaches to
 * pages, holds their requests and lets through http and https addresses. Clients connect over
 * loopback HTTP with a token in the path, and each gets a browser session of its own. The routing
 * tables, the guard and the end state share one mutex, and relay_main decides when everything
 * ends.
 */
#include "pc/devtools_relay.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/clock.hpp"
#include "base/oneshot.hpp"
#include "base/queue.hpp"
#include "base/task.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "base/watch.hpp"
#include "core/log.hpp"
#include "pc/browser.hpp"

namespace halvik::pc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Json;
using namespace asio::experimental::awaitable_operators;

namespace relay_detail {

constexpr std::string_view kRelayTag = "browser";
// Makes operations return their error code as part of a tuple instead of throwing, so that a
// closed connection is an ordinary end of a loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Largest message either side may send (a full-page screenshot fits).
constexpr size_t kMaxMessage = 256u * 1024u * 1024u;

void relay_warn(const std::string& text) { core::log(core::LogLevel::warn, kRelayTag, text); }

// Gives null for a missing field and for a value that is not an object, so lookups can be chained
// without checks. The pointer leads into the object and holds only while that object is unchanged.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A missing value and one of another type both become the empty string, so callers compare against
// the text they expect.
std::string text_of(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The empty object is static because a reference to it is returned.
const Json& object_or_empty(const Json* value) {
  static const Json empty = Json::object();
  return value && value->is_object() ? *value : empty;
}

}  // namespace relay_detail
using namespace relay_detail;

// ---------------------------------------------------------------------------
// The navigation guard.

Json NavigationGuard::command(std::string method, Json params,
                              const std::optional<std::string>& session) {
  // These ids are the guard's own count. The relay replaces them on the pipe and puts them back in
  // the answers, so they cannot collide with those of clients.
  Json message = {{"id", next_id_}, {"method", std::move(method)}, {"params", std::move(params)}};
  // The id stays in the set until its answer arrives; an empty set is one of the conditions for
  // being ready.
  outstanding_.insert(next_id_++);
  if (session) message["sessionId"] = *session;
  return message;
}

std::vector<Json> NavigationGuard::start() {
  std::vector<Json> out;
  // waitForDebuggerOnStart holds a new target before it runs anything, which gives the guard time
  // to set up its request filter. flatten makes the session's messages travel on this same
  // connection, marked with a sessionId.
  Json auto_attach = {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
  out.push_back(command("Target.setAutoAttach", auto_attach, std::nullopt));
  out.push_back(command("Target.setDiscoverTargets", {{"discover", true}}, std::nullopt));
  // Notes the id that the next command will take, so on_message can recognise the answer that
  // lists the targets.
  targets_id_ = next_id_;
  out.push_back(command("Target.getTargets", Json::object(), std::nullopt));
  return out;
}

// Takes one message of the browser and returns the commands to send in response; the guard itself
// does no input or output. A message with an id is an answer, any other is an event.
std::vector<Json> NavigationGuard::on_message(const Json& message) {
  std::vector<Json> out;
  if (!message.is_object()) {
    relay_warn("the navigation guard skipped a DevTools message it cannot read");
    return out;
  }
  std::optional<std::string> session;
  if (const Json* s = member(message, "sessionId"); s && s->is_string()) {
    session = s->get<std::string>();
  }
  if (const Json* id = member(message, "id")) {
    if (!id->is_number_integer()) {
      relay_warn("the navigation guard skipped a DevTools answer it cannot read");
      return out;
    }
    const int n = id->get<int>();
    outstanding_.erase(n);
    // An error before the target list has arrived fails the start. After that an error just counts
    // as an answer, since a page may close while the guard is attaching to it.
    if (member(message, "error") && !listed_ && state_ == State::starting) {
      const Json& error = object_or_empty(member(message, "error"));
      std::string text = text_of(member(error, "message"));
      error_ = text.empty() ? "error" : text;
      state_ = State::failed;
      return out;
    }
    if (n == targets_id_) {
      listed_ = true;
      const Json& result = object_or_empty(member(message, "result"));
      const Json* infos = member(result, "targetInfos");
      if (infos && infos->is_array()) {
        // Pages that were open before auto-attach was on are attached by hand. Those marked as
        // attached are skipped, as they would otherwise get a second session.
        for (const Json& info : *infos) {
          const Json* attached = member(info, "attached");
          if (text_of(member(info, "type")) == "page" &&
              !(attached && attached->is_boolean() && attached->get<bool>())) {
            out.push_back(
                command("Target.attachToTarget",
                        {{"targetId", text_of(member(info, "targetId"))}, {"flatten", true}},
                        std::nullopt));
          }
        }
      }
    }
    // Ready means that the list has come and no command is open. The attach commands added just
    // above are in the set too, as are the set-up commands sent for each attached page. With two
    // unattached pages, for example, the list answer leaves at least two commands open and the
    // state stays at starting.
    if (listed_ && outstanding_.empty() && state_ == State::starting) state_ = State::ready;
    return out;
  }

  const std::string method = text_of(member(message, "method"));
  const Json* params_value = member(message, "params");
  if (params_value && !params_value->is_object()) {
    // A request that is held must still be answered; without readable
    // parameters there is nothing to answer with.
    relay_warn("the navigation guard skipped a DevTools message it cannot read: " + method);
    return out;
  }
  const Json& params = object_or_empty(params_value);
  if (method == "Target.attachedToTarget") {
    const Json* child_value = member(params, "sessionId");
    if (!child_value || !child_value->is_string()) {
      relay_warn("the navigation guard skipped a DevTools message it cannot read: " + method);
      return out;
    }
    std::string child = child_value->get<std::string>();
    const Json& info = object_or_empty(member(params, "targetInfo"));
    const std::string type = text_of(member(info, "type"));
    // Remembers the session by target id, because Target.targetInfoChanged names the target and
    // the guard has to send its command into that target's session.
    if (type == "page") sessions_[text_of(member(info, "targetId"))] = child;
    if (type == "page" || type == "iframe") {
      // Pauses the requests of this target, whatever their address, so that each one comes back as
      // Fetch.requestPaused. This has to be queued before the target is allowed to run, or its
      // first load could slip by.
      out.push_back(command("Fetch.enable", {{"patterns", {{{"urlPattern", "*"}}}}}, child));
      out.push_back(command(
          "Target.setAutoAttach",
          {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, child));
    }
    // Sent for targets of other types as well: auto-attach holds them all at their start, and one
    // that is not released would stay frozen.
    out.push_back(command("Runtime.runIfWaitingForDebugger", Json::object(), child));
  } else if (method == "Target.detachedFromTarget") {
    const std::string child = text_of(member(params, "sessionId"));
    // The event names the session while the map is keyed by target, so the entry is found by its
    // value.
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second == child; });
  } else if (method == "Target.targetInfoChanged") {
    // The browser's own pages load without a request that can be held: a
    // page that shows one is sent back to a blank page at once.
    const Json& info = object_or_empty(member(params, "targetInfo"));
    const std::string url = text_of(member(info, "url"));
    auto it = sessions_.find(text_of(member(info, "targetId")));
    // Acts only on a page with a known session, as there would be nowhere to send the command
    // otherwise. The blank page it is sent to passes is_allowed_page, so this does not trigger
    // itself again.
    if (text_of(member(info, "type")) == "page" && it != sessions_.end() && !is_allowed_page(url)) {
      ++refused_;
      core::log(core::LogLevel::info, kRelayTag,
                "navigation refused: " + base::truncate_scalars(url, 200));
      out.push_back(command("Page.navigate", {{"url", "about:blank"}}, it->second));
    }
  } else if (method == "Fetch.requestPaused") {
    const Json* request_id = member(params, "requestId");
    if (!request_id || !request_id->is_string()) {
      relay_warn("the navigation guard skipped a DevTools message it cannot read: " + method);
      return out;
    }
    // An address that cannot be read is refused like a forbidden one.
    const std::string url = text_of(member(object_or_empty(member(params, "request")), "url"));
    if (is_allowed_navigation(url)) {
      // The decision goes back into the session in which the request was paused. Each paused
      // request needs one of the two answers, or the page would go on waiting for it.
      out.push_back(command("Fetch.continueRequest", {{"requestId", *request_id}}, session));
    } else {
      ++refused_;
      core::log(core::LogLevel::info, kRelayTag,
                "navigation refused: " + base::truncate_scalars(url, 200));
      out.push_back(command("Fetch.failRequest",
                            {{"requestId", *request_id}, {"errorReason", "AccessDenied"}},
                            session));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// What a client may send.

std::optional<std::string> refused_devtools_call(const Json& message) {
  // Gives the reason for a refusal, or none if the command may pass. It judges the method and its
  // parameters alone and knows nothing of sessions or clients.
  const std::string method = text_of(member(message, "method"));
  const Json& params = object_or_empty(member(message, "params"));
  // Files of the user handed to a page, or files put on the user's disk;
  // and the two ways of sending commands that the relay would not see (a
  // message wrapped for another session, DevTools handed to a page's
  // script).
  static const std::set<std::string, std::less<>> never = {
      "DOM.setFileInputFiles",        "Page.handleFileChooser",  "Browser.setDownloadBehavior",
      "Page.setDownloadBehavior",     "Extensions.loadUnpacked", "Target.sendMessageToTarget",
      "Target.exposeDevToolsProtocol"};
  if (never.contains(method)) return "not allowed: " + method;
  // Loads an address outside the page (a file URL would read a local file).
  if (method == "Network.loadNetworkResource" || method == "PWA.install") {
    // The two methods name their address field differently. A file address in either one fails
    // is_allowed_navigation, and so does a value that is not a string, because text_of turns it
    // into the empty string.
    const char* field = method == "PWA.install" ? "installUrlOrBundleUrl" : "url";
    const Json* url = member(params, field);
    if (url && !is_allowed_navigation(text_of(url))) return "not allowed: " + method;
  }
  // A drag that carries files of the disk.
  if (method == "Input.dispatchDragEvent") {
    const Json* files = member(object_or_empty(member(params, "data")), "files");
    // An empty list means a drag without files and passes. Anything else in this field is refused,
    // even a value that is not a list.
    if (files && !(files->is_array() && files->empty())) return "not allowed: " + method;
  }
  return std::nullopt;
}

// Fills exactly one of the two fields: pass with a command to forward, or answer with an error for
// the client. on_client_message relies on this and reads pass without a check once answer is
// empty.
ClientCall read_client_call(std::string_view text) {
  ClientCall call;
  base::JsonReadOptions options;
  options.max_depth = 1000;
  auto parsed = base::parse_json(text, options);
  auto error = [&](int code, std::string text_) {
    Json answer = {{"error", {{"code", code}, {"message", std::move(text_)}}}};
    // Repeats the id and the session of the command where they can be read, so the client can
    // match the error to its call. Text that did not parse gets an error without an id.
    if (parsed && parsed->is_object()) {
      if (const Json* id = member(*parsed, "id")) answer["id"] = *id;
      if (const Json* s = member(*parsed, "sessionId"); s && s->is_string()) {
        answer["sessionId"] = *s;
      }
    }
    call.answer = std::move(answer);
    return call;
  };
  // The checks run from the outer shape inwards, and the refusal list comes last, when method and
  // params are known to have the right types. The codes follow JSON-RPC: -32700 for unreadable
  // input, -32600 for a bad request, -32602 for bad parameters.
  if (!parsed || !parsed->is_object()) return error(-32700, "Message must be a JSON object");
  const Json* id = member(*parsed, "id");
  const Json* method = member(*parsed, "method");
  if (!id || !id->is_number_integer() || !method || !method->is_string()) {
    return error(-32600, "Message must have integer 'id' and string 'method' properties");
  }
  const Json* session = member(*parsed, "sessionId");
  if (session && !session->is_string()) return error(-32600, "sessionId must be a string");
  const Json* params = member(*parsed, "params");
  if (params && !params->is_object()) return error(-32602, "params must be an object");
  if (auto refused = refused_devtools_call(*parsed)) return error(-32000, *refused);
  call.pass = std::move(*parsed);
  return call;
}

// ---------------------------------------------------------------------------
// The relay.

namespace relay_detail {

// Who a command on the pipe came from.
struct Pending {
  int peer = 0;  // 0: the guard; -1: the relay's own call
  Json id;       // the id as its sender wrote it
  // Used for the relay's own calls, where own_call waits on it. Answers to the guard and to
  // clients go through on_message and deliver instead.
  base::OneShot<Json> answer;
};

// One WebSocket client.
struct Peer {
  // Filled by whichever task handles a browser message and emptied by the client's ws_writer, so a
  // slow client does not hold up the pipe.
  base::UnboundedQueue<std::string> out;
  std::string browser_session;  // its own browser session on the pipe
  std::string session;          // where its commands without a session go
};

// Gives 16 random bytes as 32 hex digits; the byte 0xa3 becomes "a3". An empty string means that
// the system gave no randomness, and the relay then refuses to start.
std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from where it got to.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// Goes through all characters even after a difference, so the time taken does not tell a caller
// how much of a guessed token was right. Texts of unequal length return early.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace relay_detail
using namespace relay_detail;

// Everything the relay's tasks share. Each task holds it by shared_ptr, so it outlives the
// DevToolsRelay object until the last task has ended.
struct DevToolsRelay::State {
  State(asio::any_io_executor ex, int to, int from, std::function<void()> end, RelayOptions o)
      : executor(ex),
        acceptor(ex),
        to_browser(ex, asio::local::stream_protocol(), to),
        from_browser(ex, asio::local::stream_protocol(), from),
        on_end(std::move(end)),
        options(o),
        tasks(ex) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  // The two directions of the browser's socket, each used by one task.
  asio::local::stream_protocol::socket to_browser;
  asio::local::stream_protocol::socket from_browser;
  std::function<void()> on_end;
  RelayOptions options;
  base::TaskScope tasks;
  // A queue, so that send_locked can add to it with the mutex held and without waiting. The single
  // writer behind it keeps messages whole and in order.
  base::UnboundedQueue<std::string> pipe_out;
  base::Watch<int> ready{0};  // 0 starting, 1 ready, 2 ended or failed
  base::Watch<bool> stopping{false};
  std::atomic<size_t> connections{0};
  std::atomic<int> refused{0};
  std::string token;
  uint16_t port = 0;
  Json version = Json::object();  // Browser.getVersion's result

  std::mutex mutex;  // the tables below, the guard and the end state
  NavigationGuard guard;
  std::string end_error;
  int64_t next_id = 1;
  // Starts at 1 because 0 stands for the guard and -1 for the relay's own calls.
  int next_peer = 1;
  std::map<int64_t, Pending> pending;
  std::map<int, std::shared_ptr<Peer>> peers;
  std::map<std::string, int> sessions;  // session -> its peer (0: the guard)
  uint64_t next_head = 0;
  std::map<uint64_t, base::OneShot<bool>> heads;  // unfinished request heads, oldest first

  std::optional<base::TaskHandle<void>> main;  // under mutex

  // Under mutex: queues a command of `peer` (its id replaced by one of the
  // pipe's) and remembers whom its answer goes to.
  int64_t send_locked(Json message, int peer, base::OneShot<Json> answer = {}) {
    // Two senders may use the same id, so each command gets a fresh one. If client 3 sends id 7
    // and it goes out as 41, the table holds 41 -> (3, 7), and the answer to 41 reaches client 3
    // as 7 again.
    int64_t id = next_id++;
    Pending p;
    p.peer = peer;
    // The sender's id has to be saved before it is overwritten below.
    p.id = message.contains("id") ? message["id"] : Json(nullptr);
    p.answer = answer;
    pending.emplace(id, std::move(p));
    message["id"] = id;
    pipe_out.send(base::write_json(message));
    return id;
  }

  void send_guard_locked(std::vector<Json> messages) {
    // Sends the guard's commands, then publishes its state. Callers also come here with an empty
    // list, because an answer that calls for no command may still be the one that makes the guard
    // ready.
    for (auto& m : messages) send_locked(std::move(m), 0);
    // Moves only away from 0, so a relay that is ready or has ended is not set back.
    if (ready.get() == 0) {
      if (guard.state() == NavigationGuard::State::ready) ready.set(1);
      if (guard.state() == NavigationGuard::State::failed) {
        end_error = guard.error();
        ready.set(2);
      }
    }
  }

  // Queues a message for one client; a client that has left in the meantime is skipped.
  void deliver(int peer, Json message, const std::optional<std::string>& session) {
    auto it = peers.find(peer);
    if (it == peers.end()) return;
    Peer& p = *it->second;
    if (session && *session == p.browser_session && p.session != p.browser_session) {
      return;  // a page client's own browser session: nothing of it is shown
    }
    // The client sent its commands without a session, so messages of its default session lose the
    // id again. Messages of other sessions, such as an iframe's below the page, keep theirs.
    if (session && *session == p.session) message.erase("sessionId");
    p.out.send(base::write_json(message));
  }

  // One message of the browser, routed to whom it is for.
  void on_browser_message(std::string_view text) {
    base::JsonReadOptions read;
    read.max_depth = 100000;
    // Parsed before the lock is taken, so that a large message does not hold up the other tasks.
    auto parsed = base::parse_json(text, read);
    std::lock_guard lock(mutex);
    if (!parsed || !parsed->is_object()) {
      relay_warn("skipped a DevTools message of the browser that is not a JSON object");
      return;
    }
    Json& message = *parsed;
    std::optional<std::string> session;
    if (const Json* s = member(message, "sessionId"); s && s->is_string()) {
      session = s->get<std::string>();
    }
    if (const Json* id = member(message, "id"); id && id->is_number_integer()) {
      auto it = pending.find(id->get<int64_t>());
      // An id that is not in the table has nobody waiting for it, for example after
      // fail_pending_locked has emptied the table.
      if (it == pending.end()) return;
      Pending p = std::move(it->second);
      pending.erase(it);
      // The relay's own answers go to the waiting call as they are, still with the pipe's id.
      // Sessions they open are not entered here; ws_session does that itself.
      if (p.peer == -1) {
        p.answer.send(std::move(message));
        return;
      }
      // A session a command attached belongs to whom sent it.
      const Json& result = object_or_empty(member(message, "result"));
      // Entered before the answer is passed on, so the client owns the session by the time it can
      // use it.
      if (const Json* child = member(result, "sessionId"); child && child->is_string()) {
        sessions[child->get<std::string>()] = p.peer;
      }
      message["id"] = p.id;
      if (p.peer == 0) {
        send_guard_locked(guard.on_message(message));
      } else {
        deliver(p.peer, std::move(message), session);
      }
      return;
    }
    // An event without a session belongs to the pipe's own session, which the guard uses. Clients
    // work in sessions of their own, so their events carry an id, and one with an unknown id is
    // dropped.
    int owner = 0;
    if (session) {
      auto it = sessions.find(*session);
      if (it == sessions.end()) return;
      owner = it->second;
    }
    const std::string method = text_of(member(message, "method"));
    const Json& params = object_or_empty(member(message, "params"));
    if (method == "Target.attachedToTarget") {
      const std::string child = text_of(member(params, "sessionId"));
      const Json& info = object_or_empty(member(params, "targetInfo"));
      // The pipe's own session attaching a client's browser session: the
      // answer says whose it is.
      if (!session && text_of(member(info, "type")) == "browser") return;
      // A child session belongs to whoever owns the session it was attached in. If client 2 owns
      // session A and an iframe attaches in A as B, then B is client 2's as well.
      if (!child.empty()) sessions[child] = owner;
    }
    if (owner == 0) {
      // An exception here would end pipe_reader and with it the browser, so a message with
      // unexpected contents is logged and skipped.
      try {
        send_guard_locked(guard.on_message(message));
      } catch (const std::exception& e) {
        relay_warn(std::string("the navigation guard skipped a DevTools message: ") + e.what());
      }
    } else {
      deliver(owner, message, session);
    }
    // Removed after the event has been delivered, for both kinds of owner.
    if (method == "Target.detachedFromTarget") {
      const std::string child = text_of(member(params, "sessionId"));
      if (!child.empty()) sessions.erase(child);
    }
  }

  // A client's command: passed on in its session, or answered at once.
  void on_client_message(int peer, std::string_view text) {
    ClientCall call = read_client_call(text);
    std::lock_guard lock(mutex);
    auto it = peers.find(peer);
    // The client may have been taken out of the table while its message was being read.
    if (it == peers.end()) return;
    Peer& p = *it->second;
    if (call.answer) {
      p.out.send(base::write_json(*call.answer));
      return;
    }
    Json& message = *call.pass;
    if (const Json* s = member(message, "sessionId")) {
      // A client may name only sessions it owns. Another client's session and one that does not
      // exist give the same error, so the answer does not reveal which ids are in use.
      auto owner = sessions.find(s->get<std::string>());
      if (owner == sessions.end() || owner->second != peer) {
        Json answer = {
            {"id", message["id"]},
            {"error", {{"code", -32001}, {"message", "Session with given id not found."}}},
            {"sessionId", *s}};
        p.out.send(base::write_json(answer));
        return;
      }
    } else {
      // Without a session the command goes to the page the client connected to, or to its browser
      // session. Left empty, it would act in the pipe's own session, where the guard works.
      message["sessionId"] = p.session;
    }
    send_locked(std::move(message), peer);
  }

  // Closing an answer wakes the own_call that waits on it, which then returns "connection closed"
  // instead of running into its time limit.
  void fail_pending_locked() {
    for (auto& [id, p] : pending) p.answer.close();
    pending.clear();
  }
};

namespace relay_detail {

using StatePtr = std::shared_ptr<DevToolsRelay::State>;

// Chromium's pipe protocol ends each message with a zero byte. The loop ends when relay_main
// closes the queue or a write fails.
asio::awaitable<void> pipe_writer(StatePtr s) {
  for (;;) {
    auto next = co_await s->pipe_out.recv();
    if (!next) co_return;
    next->push_back('\0');
    auto [ec, n] = co_await asio::async_write(s->to_browser, asio::buffer(*next), kTuple);
    if (ec) co_return;
  }
}

// Splits the byte stream at the zero bytes, whatever the size of the reads. With "ab" left over
// and "c\0de\0f" arriving, it hands on "abc" and "de" and keeps "f" for the next round.
asio::awaitable<void> pipe_reader(StatePtr s) {
  std::string buffer;
  std::array<char, 65536> chunk;
  for (;;) {
    auto [ec, n] = co_await s->from_browser.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) co_return;
    // The search begins at the new bytes, since the older ones are known to hold no zero byte.
    // This avoids scanning a long message again with each read.
    size_t start = buffer.size();
    buffer.append(chunk.data(), n);
    size_t begin = 0;
    for (size_t end = buffer.find('\0', start); end != std::string::npos;
         end = buffer.find('\0', begin)) {
      s->on_browser_message(std::string_view(buffer).substr(begin, end - begin));
      begin = end + 1;
    }
    buffer.erase(0, begin);
    // What is left here is one unfinished message, so this limits its size. Returning ends the
    // reader, which makes relay_main shut the relay down.
    if (buffer.size() > kMaxMessage) {
      relay_warn("a DevTools message of the browser is too long");
      co_return;
    }
  }
}

// The relay's own command on the pipe's session.
asio::awaitable<Result<Json>> own_call(StatePtr s, Json message, std::chrono::milliseconds limit) {
  // Sends a command as peer -1 and waits for its answer or the deadline. After a timeout the entry
  // in the pending table stays until the answer comes or the relay ends; a late answer then finds
  // nobody waiting.
  base::OneShot<Json> answer;
  {
    std::lock_guard lock(s->mutex);
    s->send_locked(std::move(message), -1, answer);
  }
  auto receiving = answer.recv();
  auto deadline = base::sleep_for(base::system_clock(), limit);
  auto which = co_await (std::move(receiving) || std::move(deadline));
  if (which.index() == 1) co_return Error("timeout");
  auto& got = std::get<0>(which);
  if (!got) co_return Error("connection closed");
  if (const Json* error = member(*got, "error")) {
    std::string text = text_of(member(object_or_empty(error), "message"));
    co_return Error(text.empty() ? "error" : text);
  }
  const Json* result = member(*got, "result");
  co_return result ? *result : Json(nullptr);
}

const std::string_view kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Takes the text by value so that it stays alive in the coroutine until the write has finished. A
// write error is ignored, as the connection ends after the answer anyway.
asio::awaitable<void> write_text(beast::tcp_stream& stream, std::string text) {
  co_await asio::async_write(stream, asio::buffer(text), kTuple);
}

asio::awaitable<void> answer_json(beast::tcp_stream& stream, int status, const Json& body) {
  std::string text = base::write_json(body);
  std::string reason = status == 200 ? "OK" : "Not Found";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: " +
                     std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
  co_await write_text(stream, head + text);
}

// The only task that writes messages to this client, because a Beast stream allows one write at a
// time. It ends when the queue is closed or the client is gone.
asio::awaitable<void> ws_writer(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<Peer> p) {
  for (;;) {
    auto next = co_await p->out.recv();
    if (!next) co_return;
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(*next), kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> ws_reader(websocket::stream<beast::tcp_stream>& ws, StatePtr s, int peer) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    auto data = buffer.cdata();
    // The view points into the buffer, so the message has to be handled before consume() below
    // releases it.
    s->on_client_message(peer,
                         std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
  }
}

// A WebSocket session: a browser session of its own on the pipe, and for a
// page the page attached in it.
asio::awaitable<void> ws_session(StatePtr s, beast::tcp_stream stream,
                                 http::request<http::empty_body> request,
                                 std::optional<std::string> page) {
  // Gives the client its own browser session, so that settings it changes and events it turns on
  // stay apart from those of the guard and of other clients.
  auto attaching =
      own_call(s, {{"method", "Target.attachToBrowserTarget"}}, std::chrono::seconds(5));
  auto attached = co_await std::move(attaching);
  // Indexing adds a null for a missing field, so an answer without a session id fails the string
  // test like one of the wrong type.
  if (!attached || !attached->is_object() || !(*attached)["sessionId"].is_string()) {
    co_await write_text(stream, std::string(kForbidden));
    co_return;
  }
  const std::string browser_session = (*attached)["sessionId"].get<std::string>();
  auto p = std::make_shared<Peer>();
  p->browser_session = browser_session;
  p->session = browser_session;
  int peer = 0;
  {
    // Client and session are entered together, before the WebSocket is accepted. Events that
    // arrive in between wait in the client's queue until ws_writer starts.
    std::lock_guard lock(s->mutex);
    peer = s->next_peer++;
    s->peers[peer] = p;
    s->sessions[browser_session] = peer;
  }
  bool ok = true;
  if (page) {
    Json attach = {{"method", "Target.attachToTarget"},
                   {"params", {{"targetId", *page}, {"flatten", true}}},
                   {"sessionId", browser_session}};
    auto paging = own_call(s, std::move(attach), std::chrono::seconds(5));
    auto paged = co_await std::move(paging);
    if (paged && paged->is_object() && (*paged)["sessionId"].is_string()) {
      std::lock_guard lock(s->mutex);
      // From here on the page is the default session. The browser session stays in the table, so
      // that its events are recognised and held back from a page client.
      p->session = (*paged)["sessionId"].get<std::string>();
      s->sessions[p->session] = peer;
    } else {
      ok = false;
    }
  }
  if (ok) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kMaxMessage);
    auto [ec] = co_await ws.async_accept(request, kTuple);
    if (!ec) {
      // The WebSocket stream has timeouts of its own, set above; the timer of the TCP layer must
      // be off or the two would interfere.
      beast::get_lowest_layer(ws).expires_never();
      auto reading = ws_reader(ws, s, peer);
      auto writing = ws_writer(ws, p);
      // Whichever direction ends first cancels the other: the client leaving ends the reader, the
      // relay shutting down ends the writer.
      co_await (std::move(reading) || std::move(writing));
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  } else {
    co_await write_text(stream,
                        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                        "Connection: close\r\n\r\n");
  }
  std::lock_guard lock(s->mutex);
  s->peers.erase(peer);
  // Drops all sessions of this client, those it attached later included, so that events still on
  // their way find no owner.
  std::erase_if(s->sessions, [&](const auto& entry) { return entry.second == peer; });
  s->send_locked(
      {{"method", "Target.detachFromTarget"}, {"params", {{"sessionId", browser_session}}}}, -1);
}

asio::awaitable<void> connection(StatePtr s, tcp::socket socket) {
  // Gives back the place that listener reserved, on each way out of this function, early returns
  // included.
  struct Count {
    std::atomic<size_t>& n;
    ~Count() { n.fetch_sub(1); }
  } count{s->connections};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  stream.expires_after(s->options.head_limit);
  base::OneShot<bool> pushed;
  uint64_t head_id = 0;
  {
    std::lock_guard lock(s->mutex);
    // Makes room by dropping the oldest unfinished request rather than refusing the new one, so
    // idle connections cannot block the relay. With a limit of 2 and heads 5 and 6 waiting, a new
    // connection ends 5 and becomes 7.
    while (s->heads.size() >= s->options.max_unfinished_heads && !s->heads.empty()) {
      s->heads.begin()->second.send(true);
      s->heads.erase(s->heads.begin());
    }
    head_id = s->next_head++;
    s->heads.emplace(head_id, pushed);
  }
  auto reading = http::async_read(stream, buffer, parser, kTuple);
  auto pushing = pushed.recv();
  auto which = co_await (std::move(reading) || std::move(pushing));
  {
    std::lock_guard lock(s->mutex);
    // Needed when the head was read or failed; a connection that was pushed out has already been
    // removed, and erasing it again does nothing.
    s->heads.erase(head_id);
  }
  if (which.index() == 1) co_return;
  auto [ec, n] = std::get<0>(which);
  if (ec) co_return;
  // Without this the deadline for the request head would also cut off the answer or the WebSocket
  // session.
  stream.expires_never();
  const std::string target(parser.get().target());
  const std::string prefix = "/" + s->token;
  // The token must fill the whole first segment: "/TOKEN" and "/TOKEN/json" pass, "/TOKENx" is
  // refused. This comes before any look at the path, so without the token all paths get the same
  // answer.
  if (target.size() < prefix.size() || !same_text(target.substr(0, prefix.size()), prefix) ||
      (target.size() > prefix.size() && target[prefix.size()] != '/')) {
    co_await write_text(stream, std::string(kForbidden));
    co_return;
  }
  std::string rest = target.substr(prefix.size());
  if (auto q = rest.find('?'); q != std::string::npos) rest.erase(q);
  // The addresses given out below repeat the prefix, so a client that follows them presents the
  // token again.
  const std::string base = "127.0.0.1:" + std::to_string(s->port) + prefix;
  if (websocket::is_upgrade(parser.get())) {
    std::optional<std::string> page;
    if (rest.starts_with("/devtools/page/")) {
      page = rest.substr(std::string_view("/devtools/page/").size());
    } else if (rest != "/devtools/browser" && !rest.starts_with("/devtools/browser/")) {
      co_await write_text(stream,
                          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n");
      co_return;
    }
    auto request = parser.release();
    co_await ws_session(s, std::move(stream), std::move(request), std::move(page));
    co_return;
  }
  if (rest == "/json/version" || rest == "/json/version/") {
    Json version;
    {
      std::lock_guard lock(s->mutex);
      version = s->version;
    }
    // The fields carry the names Chromium's own /json/version uses, so that existing DevTools
    // clients can find the WebSocket address. A field missing from the stored answer becomes an
    // empty string.
    Json body = {{"Browser", text_of(member(version, "product"))},
                 {"Protocol-Version", text_of(member(version, "protocolVersion"))},
                 {"User-Agent", text_of(member(version, "userAgent"))},
                 {"V8-Version", text_of(member(version, "jsVersion"))},
                 {"WebKit-Version", text_of(member(version, "revision"))},
                 {"webSocketDebuggerUrl", "ws://" + base + "/devtools/browser"}};
    co_await answer_json(stream, 200, body);
    co_return;
  }
  if (rest == "/json" || rest == "/json/" || rest == "/json/list" || rest == "/json/list/") {
    auto listing = own_call(s, {{"method", "Target.getTargets"}}, std::chrono::seconds(5));
    auto listed = co_await std::move(listing);
    Json out = Json::array();
    // If the browser does not answer in time or gives an error, the list stays empty and the
    // status is still 200.
    if (listed && listed->is_object() && (*listed)["targetInfos"].is_array()) {
      for (const Json& info : (*listed)["targetInfos"]) {
        const std::string type = text_of(member(info, "type"));
        if (type == "browser") continue;
        const std::string id = text_of(member(info, "targetId"));
        out.push_back({{"id", id},
                       {"type", type},
                       {"title", text_of(member(info, "title"))},
                       {"url", text_of(member(info, "url"))},
                       {"description", ""},
                       {"webSocketDebuggerUrl", "ws://" + base + "/devtools/page/" + id}});
      }
    }
    co_await answer_json(stream, 200, out);
    co_return;
  }
  co_await answer_json(stream, 404, Json::object());
}

asio::awaitable<void> listener(StatePtr s) {
  auto stop = s->stopping.subscribe();
  for (;;) {
    auto accepting = s->acceptor.async_accept(kTuple);
    auto [ec, socket] = co_await std::move(accepting);
    if (ec) {
      if (!s->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or the like: wait a little instead of spinning.
      co_await base::sleep_for(base::system_clock(), std::chrono::milliseconds(100));
      continue;
    }
    // At the limit a new connection is closed without an answer. The ones already open go on
    // undisturbed.
    if (s->connections.load() >= s->options.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    s->connections.fetch_add(1);
    // A socket can only be moved; the shared pointer keeps the lambda that carries it copyable.
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    bool spawned = s->tasks.spawn("devtools connection", [s, shared]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The connection's socket runs on this task's strand.
      tcp::socket own(ex);
      boost::system::error_code ec2;
      // Hands the bare descriptor to a socket made on this task's executor. The protocol has to
      // match the acceptor's, which is opened for IPv4.
      own.assign(tcp::v4(), shared->release(), ec2);
      if (ec2) {
        // The guard object in connection() does not exist yet on this path, so the place is given
        // back by hand; the same holds below when the task could not be spawned.
        s->connections.fetch_sub(1);
        co_return;
      }
      co_await connection(s, std::move(own));
    });
    if (!spawned) s->connections.fetch_sub(1);
  }
}

// Runs the relay until the pipe ends, the guard fails or stop() is asked.
asio::awaitable<void> relay_main(StatePtr s) {
  s->tasks.spawn("devtools pipe writer", [s] { return pipe_writer(s); });
  s->tasks.spawn("devtools listener", [s] { return listener(s); });
  // Kept apart from the task scope because its end is a signal of its own: it means that the
  // browser's pipe has closed.
  auto reading = base::spawn_task(s->executor, [s] { return pipe_reader(s); });
  {
    std::lock_guard lock(s->mutex);
    s->send_guard_locked(s->guard.start());
  }
  auto stop = s->stopping.subscribe();
  auto ready = s->ready.subscribe();
  auto wait_stop = [&]() -> asio::awaitable<void> {
    while (!stop.get()) {
      if (!co_await stop.changed()) co_return;
    }
  };
  auto wait_failed = [&]() -> asio::awaitable<void> {
    while (ready.get() != 2) {
      if (!co_await ready.changed()) co_return;
    }
  };
  auto joining = reading.join();
  auto stopping = wait_stop();
  auto failing = wait_failed();
  auto which = co_await (std::move(joining) || std::move(stopping) || std::move(failing));
  // Remembers whether stop() or the destructor asked for the end. Otherwise the pipe ended or the
  // guard failed, and on_end has to be called.
  const bool asked = which.index() == 1;
  // The reader must have finished before its socket is closed below, and joining it also makes
  // sure no further message reaches the tables.
  reading.abort();
  co_await reading.join();
  boost::system::error_code ignored;
  s->acceptor.close(ignored);
  s->from_browser.close(ignored);
  // Closing the queues is what ends their tasks: this one stops pipe_writer, and those of the
  // clients below stop each ws_writer and with it the session.
  s->pipe_out.close();
  std::function<void()> end;
  {
    std::lock_guard lock(s->mutex);
    // Keeps an earlier reason, such as the guard's own error, and fills in the general one
    // otherwise.
    if (s->end_error.empty()) s->end_error = "connection closed";
    s->fail_pending_locked();
    for (auto& [id, p] : s->peers) p->out.close();
    // Moved out here and called at the very end without the mutex, because the callback takes a
    // lock of its owner.
    if (!asked) end = std::move(s->on_end);
  }
  // Set after end_error, so that a wait_ready woken by it finds the reason.
  s->ready.set(2);
  // The connections and the writer end before to_browser is closed, since the writer may still be
  // using it.
  co_await s->tasks.close();
  s->to_browser.close(ignored);
  // A guard that is gone leaves nothing unguarded: the browser ends.
  if (end) end();
}

}  // namespace relay_detail
using namespace relay_detail;

DevToolsRelay::DevToolsRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Only signals the end and does not wait. relay_main holds the state and finishes on its own; use
// stop() where the end has to be awaited.
DevToolsRelay::~DevToolsRelay() { state_->stopping.set(true); }

Result<std::unique_ptr<DevToolsRelay>> DevToolsRelay::start(asio::any_io_executor executor,
                                                            int browser_socket,
                                                            std::function<void()> on_end,
                                                            RelayOptions options) {
  auto token = random_token();
  const int to_browser = browser_socket;
  // A second descriptor for the same socket lets reading and writing each have a socket object of
  // their own, as they run in different tasks.
  const int from_browser = ::fcntl(browser_socket, F_DUPFD_CLOEXEC, 0);
  // The descriptors have no owner yet, so both are closed by hand. Once State exists its sockets
  // own them, and the later error return needs no such step.
  if (token.empty() || from_browser < 0) {
    std::string text = token.empty() ? "no system randomness for the DevTools token"
                                     : std::string(std::strerror(errno));
    ::close(to_browser);
    if (from_browser >= 0) ::close(from_browser);
    return Error(text);
  }
  auto s = std::make_shared<State>(executor, to_browser, from_browser, std::move(on_end), options);
  s->token = std::move(token);
  boost::system::error_code ec;
  // Listens on loopback only, and port 0 lets the system pick a free port, which is read back
  // below.
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  s->acceptor.open(where.protocol(), ec);
  if (!ec) s->acceptor.bind(where, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) s->port = s->acceptor.local_endpoint(ec).port();
  if (ec) return Error(ec.message());
  auto task = base::spawn_task(executor, [s] { return relay_main(s); });
  {
    std::lock_guard lock(s->mutex);
    // Stored for stop() to join. It is set under the mutex because the task is already running by
    // now.
    s->main.emplace(std::move(task));
  }
  return std::make_unique<DevToolsRelay>(std::move(s));
}

asio::awaitable<Result<void>> DevToolsRelay::wait_ready(std::chrono::milliseconds limit) {
  StatePtr s = state_;
  // The first call shows that the browser answers on the pipe, and its result later serves
  // /json/version. The limit applies to this call and to the wait for the guard separately.
  auto version = own_call(s, {{"method", "Browser.getVersion"}}, limit);
  auto got = co_await std::move(version);
  if (!got) co_return Error(got.error());
  if (got->is_object()) {
    std::lock_guard lock(s->mutex);
    s->version = *got;
  }
  auto rx = s->ready.subscribe();
  auto settled = [&]() -> asio::awaitable<int> {
    // Waits until the state leaves 0. A watch that is closed counts as ended.
    while (rx.get() == 0) {
      if (!co_await rx.changed()) co_return 2;
    }
    co_return rx.get();
  };
  auto waiting = settled();
  auto deadline = base::sleep_for(base::system_clock(), limit);
  auto which = co_await (std::move(waiting) || std::move(deadline));
  if (which.index() == 1) co_return Error("timeout");
  if (std::get<0>(which) == 1) co_return Ok();
  // State 2 was published after end_error had been written, so the reason can be read here.
  std::lock_guard lock(s->mutex);
  co_return Error(s->end_error.empty() ? std::string("connection closed") : s->end_error);
}

uint16_t DevToolsRelay::port() const { return state_->port; }
const std::string& DevToolsRelay::token() const { return state_->token; }
std::string DevToolsRelay::address() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/" + state_->token;
}
int DevToolsRelay::refused() const {
  // The guard is changed by the pipe's task, so even its counter is read under the mutex.
  std::lock_guard lock(state_->mutex);
  return state_->guard.refused();
}

asio::awaitable<Result<Json>> DevToolsRelay::call(std::string method, Json params,
                                                  std::chrono::milliseconds limit) {
  // Runs in the pipe's own session and bypasses refused_devtools_call, which applies to clients.
  Json message = {{"method", std::move(method)}, {"params", std::move(params)}};
  auto calling = own_call(state_, std::move(message), limit);
  co_return co_await std::move(calling);
}

// Queues the command without waiting. Its answer is taken out of the pending table when it comes,
// and nobody reads it.
void DevToolsRelay::send(std::string method, Json params) {
  std::lock_guard lock(state_->mutex);
  state_->send_locked({{"method", std::move(method)}, {"params", std::move(params)}}, -1);
}

asio::awaitable<void> DevToolsRelay::stop() {
  state_->stopping.set(true);
  std::optional<base::TaskHandle<void>> main;
  {
    std::lock_guard lock(state_->mutex);
    // Taking the handle out makes sure it is joined once; a second stop() finds none and returns.
    // The join happens outside the mutex, which relay_main needs in order to finish.
    main.swap(state_->main);
  }
  if (main) co_await main->join();
}

}  // namespace halvik::pc
