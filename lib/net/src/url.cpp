/*
 * Splits a WebSocket or HTTP address into scheme, host, port and request target, or returns an
 * invalid_address error. Both public parsers share one routine and differ only in the schemes they
 * accept and the error wording. The resulting Url can then render itself as a Host header value or
 * as host:port text.
 */
#include "net/url.hpp"

#include <cctype>

namespace halvik::net {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `kind` names the address kind in errors ("WebSocket", "HTTP"), `a_kind`
// with its article.
Result<Url> parse(const std::string& url, const char* kind, const char* a_kind, const char* plain,
                  const char* secure) {
  auto bad = [&](const std::string& why) { return Error(ErrorKind::invalid_address, why); };
  Url out;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return bad(std::string("not ") + a_kind + " address: " + url);
  out.scheme = lower(url.substr(0, scheme_end));
  if (out.scheme == secure) {
    out.tls = true;
    out.port = "443";
  } else if (out.scheme == plain) {
    out.port = "80";
  } else {
    return bad(std::string("not ") + a_kind + " address (" + plain + ":// or " + secure +
               "://): " + url);
  }
  std::string rest = url.substr(scheme_end + 3);
  auto path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  std::string target = path_at == std::string::npos ? "/" : rest.substr(path_at);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target = "/" + target;
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string::npos)
    return bad(std::string(kind) + " address must not carry credentials");
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return bad("bad IPv6 host in " + url);
    // The host is stored without brackets: "[::1]:8080" gives "::1" and "8080". host_header() puts
    // them back.
    out.host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("bad host in " + url);
      out.port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      out.host = authority.substr(0, colon);
      out.port = authority.substr(colon + 1);
    } else {
      out.host = authority;
    }
  }
  if (out.host.empty()) return bad("no host in " + url);
  // The length and digit checks must come before std::stoi, which throws on non-numeric or
  // out-of-range text.
  if (out.port.empty() || out.port.size() > 5 ||
      out.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(out.port) > 65535)
    return bad("bad port in " + url);
  out.target = target;
  return out;
}

}  // namespace

std::string Url::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The port is left out only when it is the scheme's default, so TLS on port 80 still shows
  // ":80".
  if (!((tls && port == "443") || (!tls && port == "80"))) h += ":" + port;
  return h;
}

std::string Url::where() const { return host + ":" + port; }

Result<Url> parse_websocket_url(const std::string& url) {
  return parse(url, "WebSocket", "a WebSocket", "ws", "wss");
}

Result<Url> parse_http_url(const std::string& url) {
  return parse(url, "HTTP", "an HTTP", "http", "https");
}

}  // namespace halvik::net
