/*
 * Tests both layers that stand between a client and a browser's debugging protocol.
 * NavigationGuard and read_client_call are fed JSON directly, while a running DevToolsRelay is
 * reached over loopback sockets. For the relay, a PipeBrowser holds one end of a socketpair and
 * the relay the other; the fixture starts the relay, then the browser's thread, and waits until
 * the relay is ready. A client's request thus goes through the relay to that thread, which replies
 * and records the method name, so a test can compare what the client was told with what reached
 * the browser.
 */
#include "pc/devtools_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/block_on.hpp"
#include "base/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "pc/browser.hpp"

namespace halvik::pc {
namespace {

using base::Json;

// --- The guard -------------------------------------------------------------

// Answers every command the guard sent (the list of targets empty), so that
// it is ready.
void make_ready(NavigationGuard& guard) {
  // Works through the commands as a stack, since each answer can make the guard issue more; it
  // ends when nothing is left unanswered.
  std::vector<Json> pending = guard.start();
  while (!pending.empty()) {
    Json command = pending.back();
    pending.pop_back();
    Json answer = {{"id", command["id"]}, {"result", Json::object()}};
    if (command["method"] == "Target.getTargets") answer["result"]["targetInfos"] = Json::array();
    for (auto& more : guard.on_message(answer)) pending.push_back(more);
  }
  // ASSERT_EQ returns from this helper only, so a failure is recorded but the calling test runs
  // on.
  ASSERT_EQ(guard.state(), NavigationGuard::State::ready);
}

// Wraps a request of any JSON shape in a pause event with the fixed session S1 and request id r1,
// so that the answer can be checked for both.
Json paused(Json request) {
  return {{"method", "Fetch.requestPaused"},
          {"sessionId", "S1"},
          {"params", {{"requestId", "r1"}, {"request", std::move(request)}}}};
}

TEST(NavigationGuard, MessagesItCannotReadLeaveNavigationGuarded) {
  NavigationGuard guard;
  make_ready(guard);
  // Shapes that used to end the guard: each is skipped, none throws.
  for (const char* text :
       {R"({"method":"Target.attachedToTarget","params":5})",
        R"({"method":"Target.attachedToTarget","params":{"sessionId":"S9","targetInfo":[1]}})",
        R"({"method":"Target.attachedToTarget","params":{"sessionId":7}})",
        R"({"method":"Target.targetInfoChanged","params":{"targetInfo":[]}})",
        R"({"method":"Target.targetInfoChanged","params":{"targetInfo":"x"}})",
        R"({"method":"Target.detachedFromTarget","params":[]})",
        R"({"method":"Fetch.requestPaused","params":{"requestId":"r0","request":"file:///x"}})",
        R"({"method":"Fetch.requestPaused","params":{"requestId":3,"request":{"url":"x"}}})",
        R"({"method":"Fetch.requestPaused","params":"p"})", R"({"id":"1","result":5})",
        R"({"id":99,"result":[]})", R"([1,2])", R"("text")", R"({"method":5})"}) {
    SCOPED_TRACE(text);
    std::vector<Json> out;
    ASSERT_NO_THROW(out = guard.on_message(Json::parse(text)));
    // A skipped message may still bring commands out, but none of them may let a request go on.
    for (const Json& m : out) EXPECT_NE(m["method"], "Fetch.continueRequest");
  }
  EXPECT_EQ(guard.state(), NavigationGuard::State::ready);

  struct Case {
    Json request;
    const char* answer;
  };
  // The last two requests are not objects at all. A bare string and an array hold no url member to
  // judge, so they must be refused like the address that is a number.
  for (const Case& c : std::vector<Case>{
           {{{"url", "https://example.com/"}}, "Fetch.continueRequest"},
           {{{"url", "file:///etc/passwd"}}, "Fetch.failRequest"},
           {{{"url", 5}}, "Fetch.failRequest"},  // an address it cannot read is refused
           {"file:///etc/passwd", "Fetch.failRequest"},
           {Json::array(), "Fetch.failRequest"},
       }) {
    SCOPED_TRACE(c.request.dump());
    auto out = guard.on_message(paused(c.request));
    // Exactly one command: the browser holds a paused request until it is continued or failed, so
    // none would leave the page hanging and a second would name a request already settled.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["method"], c.answer);
    EXPECT_EQ(out[0]["sessionId"], "S1");
    EXPECT_EQ(out[0]["params"]["requestId"], "r1");
  }

  // A page attached after the bad messages is still intercepted and sent
  // back when it shows the browser's own pages.
  auto attached = guard.on_message(Json::parse(
      R"({"method":"Target.attachedToTarget","params":{"sessionId":"P1",
          "targetInfo":{"type":"page","targetId":"T1"}}})"));
  // The order matters. Interception is switched on first and the page is let run last, so that it
  // cannot load anything before its requests are held.
  ASSERT_EQ(attached.size(), 3u);
  EXPECT_EQ(attached[0]["method"], "Fetch.enable");
  EXPECT_EQ(attached[2]["method"], "Runtime.runIfWaitingForDebugger");
  auto back = guard.on_message(Json::parse(
      R"({"method":"Target.targetInfoChanged","params":{"targetInfo":
          {"type":"page","targetId":"T1","url":"chrome://settings"}}})"));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["params"]["url"], "about:blank");
  // The change event names only the target T1, so P1 shows that the guard remembered the session
  // from the attach event above.
  EXPECT_EQ(back[0]["sessionId"], "P1");
}

TEST(NavigationGuard, AnErrorWhileStartingFailsIt) {
  NavigationGuard guard;
  auto first = guard.start();
  // Only the first start command is answered, and with an error; that alone must end the start and
  // keep the message text for error().
  guard.on_message({{"id", first[0]["id"]}, {"error", {{"message", "no auto attach"}}}});
  EXPECT_EQ(guard.state(), NavigationGuard::State::failed);
  EXPECT_EQ(guard.error(), "no auto attach");
}

// --- What a client may send -------------------------------------------------

TEST(DevToolsRelayCalls, RefusedMethodsAndUnreadableMessages) {
  struct Case {
    const char* text;
    bool passes;
    int code;  // of the answer when it does not
  };
  // Some methods are refused by name, others by their arguments: Network.loadNetworkResource
  // passes with an https address and not with a file one, and Input.dispatchDragEvent passes with
  // an empty file list and not with one path in it. The codes follow JSON-RPC: -32700 for text
  // that is not a JSON object, -32600 for a bad id, method or session, -32602 for params of the
  // wrong type and -32000 for a refusal.
  for (const Case& c : std::vector<Case>{
           {R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1"}})", true, 0},
           {R"({"id":2,"method":"Page.navigate","params":{"url":"https://a/"},"sessionId":"S"})",
            true, 0},
           {R"({"id":3,"method":"Network.loadNetworkResource","params":{"url":"https://a/"}})",
            true, 0},
           {R"({"id":4,"method":"Input.dispatchDragEvent","params":{"data":{"files":[]}}})", true,
            0},
           {R"({"id":5,"method":"DOM.setFileInputFiles","params":{"files":["/etc/shadow"]}})",
            false, -32000},
           {R"({"id":6,"method":"Browser.setDownloadBehavior","params":{"behavior":"allow"}})",
            false, -32000},
           {R"({"id":7,"method":"Page.setDownloadBehavior","params":{}})", false, -32000},
           {R"({"id":8,"method":"Page.handleFileChooser","params":{}})", false, -32000},
           {R"({"id":9,"method":"Extensions.loadUnpacked","params":{"path":"/tmp/x"}})", false,
            -32000},
           {R"({"id":10,"method":"Network.loadNetworkResource","params":{"url":"file:///x"}})",
            false, -32000},
           {R"({"id":11,"method":"Input.dispatchDragEvent","params":{"data":{"files":["/a"]}}})",
            false, -32000},
           {R"({"id":12,"method":"PWA.install","params":{"installUrlOrBundleUrl":"file:///b"}})",
            false, -32000},
           {R"({"id":13,"method":"Target.sendMessageToTarget","params":{"message":"{}"}})", false,
            -32000},
           {R"({"id":14,"method":"Target.exposeDevToolsProtocol","params":{"targetId":"T"}})",
            false, -32000},
           {R"(not json)", false, -32700},
           {R"([1])", false, -32700},
           {R"({"id":"1","method":"Runtime.evaluate"})", false, -32600},
           {R"({"id":1})", false, -32600},
           {R"({"id":1,"method":"Runtime.evaluate","sessionId":5})", false, -32600},
           {R"({"id":1,"method":"Runtime.evaluate","params":[]})", false, -32602},
       }) {
    SCOPED_TRACE(c.text);
    ClientCall call = read_client_call(c.text);
    // A message gives either a call to pass on or an answer for the client, never both and never
    // neither.
    EXPECT_EQ(call.pass.has_value(), c.passes);
    EXPECT_EQ(call.answer.has_value(), !c.passes);
    if (call.answer) {
      EXPECT_EQ((*call.answer)["error"]["code"], c.code);
      EXPECT_TRUE((*call.answer)["error"]["message"].is_string());
    }
  }
  // The answer keeps the caller's id and session.
  auto refused = read_client_call(R"({"id":41,"method":"DOM.setFileInputFiles","sessionId":"S2"})");
  ASSERT_TRUE(refused.answer);
  EXPECT_EQ((*refused.answer)["id"], 41);
  EXPECT_EQ((*refused.answer)["sessionId"], "S2");
}

// --- The relay against a browser of ours on the pipe --------------------------

// Plays the browser's side of the pipe: answers every command and records
// what reached it.
class PipeBrowser {
 public:
  // A stream socketpair carries both directions: pair_[0] is for the relay and pair_[1] stays
  // here.
  PipeBrowser() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0); }
  // The order matters: the shutdown wakes the blocking read in serve(), which lets the join
  // return, and only then are the descriptors closed, so the thread never reads from a number that
  // is closed or reused.
  ~PipeBrowser() {
    close_writer();
    if (thread_.joinable()) thread_.join();
    for (int fd : pair_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // The relay's end.
  int relay_end() { return std::exchange(pair_[0], -1); }

  // Call this once at most, because assigning to a thread that is still joinable terminates the
  // program.
  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  // Ends the browser's side of the connection, as a browser that is gone.
  void close_writer() {
    std::lock_guard lock(mutex_);
    // A shutdown, unlike a close, wakes the reading thread while its descriptor number stays
    // valid, and the relay sees the end of the stream. The flag makes the destructor's later call
    // do nothing.
    if (!shut_) ::shutdown(pair_[1], SHUT_RDWR);
    shut_ = true;
  }
  std::vector<std::string> methods() {
    // The lock covers making the copy, as the serving thread may append at any moment.
    std::lock_guard lock(mutex_);
    return methods_;
  }
  void send(const Json& message) {
    std::string text = message.dump();
    // Each message on the pipe ends with a zero byte, which is also what serve() splits on.
    text.push_back('\0');
    std::lock_guard lock(mutex_);
    if (shut_) return;
    size_t done = 0;
    while (done < text.size()) {
      // A stream socket can take just a part of the text, hence the loop. MSG_NOSIGNAL turns a
      // peer that is gone into an error return; without it SIGPIPE would end the whole test
      // program.
      ssize_t n = ::send(pair_[1], text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Waits until `method` reached the browser (or the pipe ended).
  bool wait_for(const std::string& method) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return ended_ || std::find(methods_.begin(), methods_.end(), method) != methods_.end();
    }) && !ended_;
  }

 private:
  void serve() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(pair_[1], chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      // One read can bring half a message or several. Complete ones are answered in turn, and the
      // start of an unfinished one stays in the buffer for the next read.
      for (size_t end; (end = buffer.find('\0')) != std::string::npos;) {
        Json m = Json::parse(buffer.substr(0, end));
        buffer.erase(0, end + 1);
        answer(m);
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void answer(const Json& m) {
    const std::string method = m.value("method", "");
    Json result = Json::object();
    if (method == "Browser.getVersion") result = {{"product", "PipeBrowser/1"}};
    if (method == "Target.getTargets") result = {{"targetInfos", Json::array()}};
    if (method == "Target.attachToBrowserTarget") {
      // Session ids run B1, B2 and so on. The counter needs no lock because only the serving
      // thread touches it.
      result = {{"sessionId", "B" + std::to_string(++sessions_)}};
    }
    if (method == "Runtime.evaluate") result = {{"result", {{"type", "number"}, {"value", 2}}}};
    Json reply = {{"id", m["id"]}, {"result", result}};
    if (m.contains("sessionId")) reply["sessionId"] = m["sessionId"];
    // send() takes mutex_ itself and std::mutex is not recursive, so the reply has to go out
    // before the lock below is taken.
    send(reply);
    std::lock_guard lock(mutex_);
    methods_.push_back(method);
    changed_.notify_all();
  }

  int pair_[2] = {-1, -1};
  bool shut_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> methods_;
  bool ended_ = false;
  int sessions_ = 0;
};

// One request over a fresh connection; the whole answer.
std::string http_exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    // Reads until the other side closes, without looking at any length header, so it relies on the
    // relay ending the connection after its answer. A failed connect or write gives an empty
    // string.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  }
  ::close(fd);
  return out;
}

std::string upgrade(const std::string& path) {
  // Callers put the token into the path themselves. One fixed key is enough, as these requests are
  // judged by their status line only.
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Sends each request from a child that has dropped to a user id nobody
// uses, as another local user would; the bit of each request whose answer
// was not "403 Forbidden" is set in the exit code (90: could not drop).
int as_another_user(uint16_t port, const std::vector<std::string>& requests) {
  // Everything the child uses is made before the fork.
  std::vector<const char*> texts;
  for (const auto& r : requests) texts.push_back(r.c_str());
  static const char kForbidden[] = "HTTP/1.1 403 Forbidden";
  // Other threads are running here, and only the calling one exists in the child. A lock another
  // thread held, such as the allocator's, would stay locked there, so the child keeps to plain
  // system calls and memory made beforehand.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and group id go before the user id, because after setuid the process no longer has
    // the right to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(54321) != 0 || ::setuid(54321) != 0 ||
        ::getuid() != 54321) {
      ::_exit(90);
    }
    // Request i sets bit i, so if the first and third got through the code would be 1 + 4 = 5. An
    // exit status keeps eight bits, so at most eight requests can be told apart.
    int code = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char got[sizeof kForbidden] = {};
      size_t have = 0;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        size_t len = std::strlen(texts[i]);
        if (::write(fd, texts[i], len) == static_cast<ssize_t>(len)) {
          for (ssize_t n;
               have < sizeof got - 1 && (n = ::read(fd, got + have, sizeof got - 1 - have)) > 0;) {
            have += static_cast<size_t>(n);
          }
        }
      }
      ::close(fd);
      // A failed connection or a short answer leaves zeros in the buffer and so counts as not
      // forbidden.
      if (std::memcmp(got, kForbidden, sizeof kForbidden - 1) != 0) code |= 1 << i;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

class RelayTest : public ::testing::Test {
 protected:
  template <class F>
  auto run(F make) {
    // Blocks the test's thread until the asynchronous call has finished on the runtime, so lambdas
    // passed in may capture locals by reference.
    return base::block_on(runtime_.executor(), std::move(make));
  }
  void SetUp() override {
    runtime_.start(2);
    auto relay = DevToolsRelay::start(runtime_.executor(), browser_.relay_end(),
                                      [this] { ended_.store(true); });
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
    // The browser must be answering before the wait below, since the relay becomes ready through
    // its answers.
    browser_.start();
    auto ready = run([&] { return relay_->wait_ready(std::chrono::seconds(20)); });
    ASSERT_TRUE(ready) << ready.error();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no relay to stop.
    if (relay_) run([&] { return relay_->stop(); });
  }

  // Members are destroyed in reverse order, so the relay goes first, while the flag, the browser
  // and the runtime it was given still exist.
  base::Runtime runtime_{2};
  PipeBrowser browser_;
  std::atomic<bool> ended_{false};
  std::unique_ptr<DevToolsRelay> relay_;
};

TEST_F(RelayTest, NothingReachesTheBrowserWithoutTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  // Taken after SetUp, so it already holds the commands of the relay's own start; an equal list at
  // the end means that nothing was added.
  const auto before = browser_.methods();
  const uint16_t port = relay_->port();
  std::string wrong = relay_->token();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // No token, a token wrong in its first character, and the right token with one character too
  // many, which shows that a matching prefix is not enough.
  std::vector<std::string> requests = {
      "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /" + wrong + "/json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /" + relay_->token() + "x/json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      upgrade("/devtools/browser"),
      upgrade("/" + wrong + "/devtools/browser"),
      upgrade("/devtools/page/T1"),
  };
  EXPECT_EQ(as_another_user(port, requests), 0);
  // With the token the same user gets through.
  std::string version = http_exchange(
      port, "GET /" + relay_->token() + "/json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(version.starts_with("HTTP/1.1 200 OK")) << version;
  EXPECT_NE(version.find("PipeBrowser/1"), std::string::npos);
  EXPECT_NE(version.find("ws://127.0.0.1:" + std::to_string(port) + "/" + relay_->token() +
                         "/devtools/browser"),
            std::string::npos);
  // Not one command went to the browser for the refused requests.
  EXPECT_EQ(browser_.methods(), before);
}

TEST_F(RelayTest, ClientsGetTheirAnswersAndRefusedMethodsNeverReachTheBrowser) {
  const std::string address = "ws://127.0.0.1:" + std::to_string(relay_->port()) + "/" +
                              relay_->token() + "/devtools/browser";
  auto ask = [&](Json request) {
    return run([&]() { return cdp_call(address, request, std::chrono::seconds(10)); });
  };
  auto evaluated =
      ask({{"id", 7}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "1+1"}}}});
  ASSERT_TRUE(evaluated) << evaluated.error();
  // PipeBrowser computes nothing and gives 2 for each Runtime.evaluate, so this shows that the
  // browser's answer came back through the relay.
  EXPECT_EQ((*evaluated)["result"]["value"], 2);
  for (const char* method : {"DOM.setFileInputFiles", "Browser.setDownloadBehavior"}) {
    auto refused = ask({{"id", 8}, {"method", method}, {"params", Json::object()}});
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error(), std::string("not allowed: ") + method);
  }
  auto methods = browser_.methods();
  // Finding the allowed method proves that the record works, which gives the absence of the
  // refused ones below its meaning.
  EXPECT_NE(std::find(methods.begin(), methods.end(), "Runtime.evaluate"), methods.end());
  for (const char* method : {"DOM.setFileInputFiles", "Browser.setDownloadBehavior"}) {
    EXPECT_EQ(std::find(methods.begin(), methods.end(), method), methods.end()) << method;
  }
}

TEST_F(RelayTest, HeadsThatNeverEndDoNotKeepAClientWithTheTokenOut) {
  std::vector<int> held;
  for (int i = 0; i < 60; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(relay_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Five bytes start a request line but never finish the head, and the connection stays open
    // until after the real request has been answered.
    ASSERT_EQ(::send(fd, "GET /", 5, MSG_NOSIGNAL), 5);
    held.push_back(fd);
  }
  std::string version =
      http_exchange(relay_->port(), "GET /" + relay_->token() +
                                        "/json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(version.starts_with("HTTP/1.1 200 OK")) << version;
  for (int fd : held) ::close(fd);
}

TEST_F(RelayTest, ThePipeEndingEndsTheBrowser) {
  EXPECT_FALSE(ended_.load());
  // The relay reads the end of the stream and calls the function given to it in SetUp. That can
  // happen on another thread, so the flag is atomic and the test polls for it.
  browser_.close_writer();
  EXPECT_TRUE(
      base::testing::eventually([this] { return ended_.load(); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace halvik::pc
