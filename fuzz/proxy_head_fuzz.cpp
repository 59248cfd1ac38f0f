// The request heads a browser (or anyone on this machine) sends the
// filtering proxy: the request line's target as a CONNECT address or an
// absolute http URL, and the head forwarded upstream.

#include <string>
#include <string_view>

#include "browser/proxy.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  const std::string head = in.rest();
  const auto parts = halvik::browser::split_request_line(head);
  (void)halvik::browser::parse_host_port(parts[1]);
  if (auto plain = halvik::browser::parse_plain_target(parts[0], parts[1], parts[2])) {
    std::string forwarded = halvik::browser::forward_head(head, plain->request_line + "\r\n");
    // The forwarded head always ends the way the proxy promises.
    if (!forwarded.ends_with("Connection: close\r\n\r\n")) __builtin_trap();
    if (auto a = halvik::browser::IpAddress::parse(plain->host)) {
      (void)halvik::browser::is_public_address(*a);
    }
  }
  return 0;
}
