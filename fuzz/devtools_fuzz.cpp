// DevTools messages as the bot browser's relay reads them from a client and
// as the navigation guard reads them from the browser: a client's call, then
// a run of browser messages (one a line) fed to one guard.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "pc/browser.hpp"
#include "pc/devtools_relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  auto call = halvik::pc::read_client_call(in.line());
  // Either passed on or answered, never both.
  if (call.pass.has_value() == call.answer.has_value()) __builtin_trap();
  if (call.pass) (void)halvik::pc::refused_devtools_call(*call.pass);

  halvik::pc::NavigationGuard guard;
  (void)guard.start();
  while (in.remaining() > 0) {
    std::string_view line = in.line();
    auto message = halvik::base::parse_json(line);
    if (!message) continue;
    for (const auto& out : guard.on_message(*message)) {
      // A held request the guard answers is let through only for http(s).
      if (out.value("method", "") != "Fetch.continueRequest") continue;
      const auto& params = (*message)["params"];
      const auto& request = params["request"];
      const bool readable =
          request.is_object() && request.contains("url") && request["url"].is_string();
      if (!readable || !halvik::pc::is_allowed_navigation(request["url"].get<std::string>())) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
