// halvik-ui-bridge as a program: started for real, spoken to over loopback
// with hand-written HTTP, so that what a page of another site or another
// local program could send is exactly what arrives.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::admin {
namespace {

namespace fs = std::filesystem;

// The running bridge: its port and token from the line it prints.
class BridgeProcess {
 public:
  explicit BridgeProcess(const fs::path& location) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string program = std::string(HALVIK_BIN_DIR) + "/halvik-ui-bridge";
      ::execl(program.c_str(), program.c_str(), "--location", location.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 &&
           ::read(out_, &c, 1) == 1) {
      line += c;
    }
    // http://127.0.0.1:PORT/#token=TOKEN
    const std::string prefix = "http://127.0.0.1:";
    auto slash = line.find('/', prefix.size());
    auto mark = line.find("#token=");
    if (line.rfind(prefix, 0) != 0 || slash == std::string::npos || mark == std::string::npos) {
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size())));
    token_ = line.substr(mark + 7, line.find('\n') - mark - 7);
  }
  ~BridgeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool ready() const { return port_ != 0 && !token_.empty(); }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string token_;
};

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// What arrives within `wait`: the whole reply once the server has closed, or
// what came before the time ran out (none when nothing came at all).
std::optional<std::string> receive(int fd, std::chrono::milliseconds wait) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
    // One whole reply is enough when the connection stays open.
    auto head_end = got.find("\r\n\r\n");
    auto length = got.find("Content-Length: ");
    if (head_end != std::string::npos && length != std::string::npos && length < head_end) {
      size_t body = std::stoul(got.substr(length + 16));
      if (got.size() >= head_end + 4 + body) return got;
    }
  }
  if (got.empty()) return std::nullopt;
  return got;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class UiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bridge_.ready()) << "the bridge did not start"; }
  std::optional<std::string> exchange(const std::string& request,
                                      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    int fd = connect_to(bridge_.port());
    if (fd < 0) return std::nullopt;
    send_all(fd, request);
    auto reply = receive(fd, wait);
    ::close(fd);
    return reply;
  }
  std::string api_request(const std::string& command, const std::string& host,
                          const std::string& token, const std::string& body = "{}") {
    return "POST /api/" + command + " HTTP/1.1\r\nHost: " + host + "\r\nx-admin-token: " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  testing::TempDir dir_;
  BridgeProcess bridge_{dir_ / "appdata" / "location.json"};
};

// Only requests for this bridge's own origin are answered: a page of another
// site that reaches it through a name of its own gets nothing.
TEST_F(UiBridgeTest, AnswersOnlyItsOwnHost) {
  struct Case {
    std::string host;
    const char* status;
  };
  const std::vector<Case> cases = {
      {bridge_.host(), "HTTP/1.1 200 OK"},
      {"localhost:" + std::to_string(bridge_.port()), "HTTP/1.1 421 Misdirected Request"},
      {"attacker.example:" + std::to_string(bridge_.port()), "HTTP/1.1 421 Misdirected Request"},
      {"127.0.0.1", "HTTP/1.1 421 Misdirected Request"},
      {"127.0.0.1:1", "HTTP/1.1 421 Misdirected Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto page = exchange("GET / HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(status_line(*page), c.status);
    auto call = exchange(api_request("app_status", c.host, bridge_.token()));
    ASSERT_TRUE(call);
    if (std::string(c.status).ends_with("200 OK")) {
      EXPECT_EQ(status_line(*call), "HTTP/1.1 200 OK");
    } else {
      EXPECT_EQ(status_line(*call), c.status);
      EXPECT_EQ(body_of(*call), R"({"error":"bad host","ok":false})");
    }
  }
  auto no_host = exchange("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(no_host);
  EXPECT_EQ(status_line(*no_host), "HTTP/1.1 421 Misdirected Request");
}

// The token is checked from the head: a caller without it is answered at
// once, before the body it announces (up to 8 MB) is waited for or read.
TEST_F(UiBridgeTest, RefusesABadTokenBeforeTheBody) {
  const std::string head = "POST /api/app_status HTTP/1.1\r\nHost: " + bridge_.host() +
                           "\r\nx-admin-token: wrong\r\nContent-Length: 8000000\r\n\r\n";
  int fd = connect_to(bridge_.port());
  ASSERT_GE(fd, 0);
  send_all(fd, head);
  auto reply = receive(fd, std::chrono::seconds(10));
  ::close(fd);
  ASSERT_TRUE(reply) << "no answer while the body is missing";
  EXPECT_EQ(status_line(*reply), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(body_of(*reply), R"({"error":"bad token","ok":false})");
}

// A command name is shown escaped: a line feed in it cannot start a line of
// its own in the reply or the log.
TEST_F(UiBridgeTest, EscapesCommandNames) {
  struct Case {
    const char* raw;      // as the URL carries it
    const char* escaped;  // as the reply names it
  };
  for (const Case& c : {Case{"a%0Ab", "a\\nb"}, Case{"x%0D%0AINFO%20forged", "x\\r\\nINFO forged"},
                        Case{"t%09%01%5C", "t\\t\\x01\\\\"}}) {
    SCOPED_TRACE(c.raw);
    auto reply = exchange(api_request(c.raw, bridge_.host(), bridge_.token()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(status_line(*reply), "HTTP/1.1 200 OK");
    Result<base::Json> json = base::parse_json(body_of(*reply));
    ASSERT_TRUE(json) << *reply;
    EXPECT_EQ((*json)["ok"], false);
    EXPECT_EQ((*json)["error"], std::string("알 수 없는 명령: ") + c.escaped);
  }
}

// Connections beyond the cap are closed as they arrive; one that ends frees
// its place.
TEST_F(UiBridgeTest, CapsOpenConnections) {
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) {
    int fd = connect_to(bridge_.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Every one of them is served (a request on the last one is answered).
  send_all(idle.back(), "GET / HTTP/1.1\r\nHost: " + bridge_.host() + "\r\n\r\n");
  auto served = receive(idle.back(), std::chrono::seconds(10));
  ASSERT_TRUE(served);
  EXPECT_EQ(status_line(*served), "HTTP/1.1 200 OK");

  int over = connect_to(bridge_.port());
  ASSERT_GE(over, 0);
  send_all(over, "GET / HTTP/1.1\r\nHost: " + bridge_.host() + "\r\n\r\n");
  auto refused = receive(over, std::chrono::seconds(10));
  EXPECT_TRUE(!refused || refused->empty()) << *refused;
  ::close(over);

  for (int fd : idle) ::close(fd);
  // Once they are gone there is room again.
  std::optional<std::string> later;
  for (int attempt = 0; attempt < 1500; ++attempt) {
    later = exchange("GET / HTTP/1.1\r\nHost: " + bridge_.host() + "\r\nConnection: close\r\n\r\n");
    if (later && !later->empty()) break;
    ::usleep(20000);
  }
  ASSERT_TRUE(later && !later->empty());
  EXPECT_EQ(status_line(*later), "HTTP/1.1 200 OK");
}

// Another user holding every slot with heads that never end locks the
// bridge only for the head's short limit.
TEST_F(UiBridgeTest, HeadsThatNeverEndLetGoOfTheirSlotsSoon) {
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) {
    int fd = connect_to(bridge_.port());
    ASSERT_GE(fd, 0);
    send_all(fd, "GET / HTTP/1.1\r\nHost: ");
    held.push_back(fd);
  }
  // Each is closed by the bridge well within a minute.
  auto first = receive(held.front(), std::chrono::seconds(20));
  EXPECT_TRUE(!first || first->empty());
  std::optional<std::string> later;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    later = exchange("GET / HTTP/1.1\r\nHost: " + bridge_.host() + "\r\nConnection: close\r\n\r\n");
    if (later && !later->empty()) break;
    ::usleep(50000);
  }
  ASSERT_TRUE(later && !later->empty());
  EXPECT_EQ(status_line(*later), "HTTP/1.1 200 OK");
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace halvik::admin
