// halvik-ui-bridge: a development tool that serves the embedded web UI to a
// plain browser and answers its administration calls through a real AdminApi.
//
//   halvik-ui-bridge [--location FILE] [--discord-api URL] [--discord-gateway URL]
//                    [--install-stand-ins]
//
// --discord-api points the administration core's Discord requests (and the
// services' login) at another REST address, --discord-gateway the services'
// gateway connection at another gateway (the fake Discord).
// --install-stand-ins replaces the runtime components with stand-ins of the
// same names that take a moment and succeed, so the first-run wizard can be
// walked through without the downloads. The application itself has no such
// switches.
//
// Listens on 127.0.0.1 on a free port with a random token, prints
//   http://127.0.0.1:PORT/#token=TOKEN
// when ready, and ends on SIGTERM or SIGINT. The page posts the args of a
// command as JSON to /api/{command} with the header x-admin-token and gets
// {ok, value, error} back.

#include <sodium.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_api.hpp"
#include "admin/application.hpp"
#include "admin/window_app.hpp"
#include "base/block_on.hpp"
#include "base/embedded_file.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "install/components.hpp"
#include "install/installer.hpp"

const halvik::EmbeddedFile* halvik_ui_files();
unsigned long halvik_ui_count();

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using halvik::base::Json;

constexpr size_t kMaxBody = 8 * 1024 * 1024;

std::string random_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += k[b >> 4];
    out += k[b & 15];
  }
  return out;
}

// Constant-time comparison of the token.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A command name as it may appear in a reply or a log line: control
// characters and the backslash escaped, invalid UTF-8 replaced. Real command
// names are unchanged by it; any other name is unknown to the core anyway.
std::string escaped_name(std::string_view raw) {
  const std::string name = halvik::base::to_valid_utf8(raw);
  std::string out;
  for (unsigned char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* k = "0123456789abcdef";
          out += "\\x";
          out += k[c >> 4];
          out += k[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// At most this many connections are served at once; more are closed as they
// arrive.
constexpr int kMaxConnections = 32;
// How long a request head may take (and an open connection may wait for
// its next one), so that connections that never finish a head cannot hold
// the slots for long.
constexpr auto kHeadLimit = std::chrono::seconds(5);
// How long the body of a request may take once its head was accepted.
constexpr auto kBodyLimit = std::chrono::seconds(30);

struct Bridge {
  std::shared_ptr<halvik::admin::AdminApi> api;
  std::string token;
  std::string host;  // "127.0.0.1:PORT", the only Host header answered
  std::atomic<int> connections{0};
};

// Holds one of the connection slots for as long as it lives.
struct ConnectionSlot {
  explicit ConnectionSlot(std::shared_ptr<Bridge> b) : bridge(std::move(b)) {}
  ~ConnectionSlot() { --bridge->connections; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  std::shared_ptr<Bridge> bridge;
};

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<Bridge> bridge) {
  ConnectionSlot slot(bridge);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    stream.expires_after(kHeadLimit);
    // The head first: a request that is refused never has its body read.
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto& head = parser.get();

    http::response<http::string_body> res{http::status::ok, head.version()};
    res.keep_alive(head.keep_alive());
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    std::string target(head.target());
    std::string path = target.substr(0, target.find('?'));
    const bool api_call = path.rfind("/api/", 0) == 0;
    // A refusal ends the connection, as the rest of the request is unread.
    auto refuse = [&](http::status status, std::string_view error) {
      res.result(status);
      res.keep_alive(false);
      if (api_call) {
        res.set(http::field::content_type, "application/json");
        res.body() = halvik::base::write_json(Json{{"ok", false}, {"error", std::string(error)}});
      } else {
        res.set(http::field::content_type, "text/plain");
        res.body() = std::string(error);
      }
    };

    // Only a page of this bridge's own origin: a name that merely resolves
    // to this machine (another site's DNS rebinding) is not answered.
    if (head[http::field::host] != bridge->host) {
      refuse(http::status::misdirected_request, "bad host");
    } else if (api_call) {
      if (head.method() != http::verb::post) {
        refuse(http::status::method_not_allowed, "POST only");
      } else if (!same_token(std::string(head["x-admin-token"]), bridge->token)) {
        refuse(http::status::forbidden, "bad token");
      } else {
        stream.expires_after(kBodyLimit);
        auto [body_ec, body_n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (body_ec) co_return;
        const auto& req = parser.get();
        res.set(http::field::content_type, "application/json");
        Json reply;
        std::string command = escaped_name(percent_decode(path.substr(5)));
        auto args = req.body().empty() ? halvik::Result<Json>(Json::object())
                                       : halvik::base::parse_json(req.body());
        if (!args) {
          reply = {{"ok", false}, {"error", args.error()}};
        } else {
          auto result = co_await bridge->api->call(command, *args);
          if (result) {
            reply = {{"ok", true}, {"value", *result}};
          } else {
            reply = {{"ok", false}, {"error", result.error()}};
          }
        }
        res.body() = halvik::base::write_json(reply);
      }
    } else {
      if (path == "/") path = "/index.html";
      const halvik::EmbeddedFile* found = nullptr;
      const halvik::EmbeddedFile* files = halvik_ui_files();
      for (unsigned long i = 0; i < halvik_ui_count(); ++i) {
        if (files[i].path == path) found = &files[i];
      }
      if (!parser.is_done()) {
        refuse(http::status::bad_request, "no body expected");
      } else if (!found || head.method() != http::verb::get) {
        res.result(http::status::not_found);
        res.set(http::field::content_type, "text/plain");
        res.body() = "not found";
      } else {
        res.set(http::field::content_type, std::string(halvik::mime_type_for(path)));
        res.set("Content-Security-Policy", halvik::admin::content_security_policy());
        res.body() = std::string(found->bytes());
      }
    }
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Each connection is a child of `connections`, which outlives the loop.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Bridge> bridge,
                                  halvik::base::TaskScope& connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or the like: the bridge goes on accepting after a
      // pause instead of ending (or spinning).
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (++bridge->connections > kMaxConnections) {
      --bridge->connections;
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    connections.spawn("connection", [socket = std::move(socket), bridge]() mutable {
      return serve(std::move(socket), bridge);
    });
  }
}

// A runtime component that waits a moment and succeeds, under a real
// component's id and names.
class StandInComponent : public halvik::install::Component {
 public:
  explicit StandInComponent(std::shared_ptr<const halvik::install::Component> real)
      : real_(std::move(real)) {}
  std::string id() const override { return real_->id(); }
  std::string label() const override { return real_->label(); }
  std::string size_hint() const override { return real_->size_hint(); }
  std::string fingerprint(const std::filesystem::path&,
                          const std::filesystem::path&) const override {
    return "stand-in";
  }
  asio::awaitable<halvik::Result<void>> install(halvik::install::StepContext) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await timer.async_wait(asio::use_awaitable);
    co_return halvik::Ok();
  }

 private:
  std::shared_ptr<const halvik::install::Component> real_;
};

halvik::install::ComponentList stand_in_components() {
  halvik::install::ComponentList list;
  for (auto& real : halvik::install::component_list()) {
    list.push_back(std::make_shared<StandInComponent>(real));
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::filesystem::path> location;
  std::optional<std::string> discord_api;
  std::optional<std::string> discord_gateway;
  bool install_stand_ins = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--install-stand-ins") {
      install_stand_ins = true;
      continue;
    }
    if (i + 1 >= args.size()) break;
    if (args[i] == "--location")
      location = args[++i];
    else if (args[i] == "--discord-api")
      discord_api = args[++i];
    else if (args[i] == "--discord-gateway")
      discord_gateway = args[++i];
  }
  if (!location) location = halvik::core::default_location_path();
  if (!location) {
    std::fprintf(stderr, "no location file path: pass --location\n");
    return 101;
  }
  auto data = halvik::core::data_dir(*location);
  std::optional<std::filesystem::path> logs;
  if (data) logs = halvik::core::logs_dir(*data);
  auto logger = halvik::core::new_logger(logs);
  halvik::core::install_logger(logger);

  halvik::base::Runtime runtime;
  asio::io_context& io = runtime.context();
  halvik::admin::AdminDependencies dependencies;
  if (discord_api) dependencies.discord_api_base = *discord_api;
  if (discord_gateway) dependencies.discord_gateway_url = *discord_gateway;
  if (install_stand_ins) dependencies.install_components = &stand_in_components;
  dependencies.services = halvik::admin::real_services_factory(io, dependencies);

  auto bridge = std::make_shared<Bridge>();
  bridge->api = halvik::admin::new_admin_api(*location, logger, std::move(dependencies));
  bridge->token = random_token();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  halvik::base::TaskScope tasks(io.get_executor());
  std::promise<void> signalled;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    signalled.set_value();
  });
  bridge->host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  tasks.spawn("accept",
              [&acceptor, bridge, &tasks] { return accept_loop(acceptor, bridge, tasks); });
  std::cout << "http://127.0.0.1:" << acceptor.local_endpoint().port()
            << "/#token=" << bridge->token << std::endl;
  runtime.start(std::max(2u, std::thread::hardware_concurrency()));
  // The runtime's threads run until the signal; then the accept loop and the
  // open connections end before the runtime stops.
  signalled.get_future().wait();
  halvik::base::block_on(runtime.executor(), [&tasks] { return tasks.close(); });
  // The services stop before the runtime does: no child process stays.
  auto api = bridge->api;
  (void)halvik::base::block_on(runtime.executor(), [api] { return api->stop_everything(); });
  // The install and update download tasks end, and are awaited, before the
  // core goes.
  halvik::base::block_on(runtime.executor(), [api] { return api->close(); });
  // What the commands made on the runtime's executors goes before the runtime.
  api.reset();
  bridge.reset();
  runtime.stop();
  return 0;
}
