#include "tls.hpp"

namespace halvik::net::detail {

namespace asio = boost::asio;

Result<std::unique_ptr<asio::ssl::context>> make_tls_context(bool verify,
                                                             const std::string& ca_file) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (verify) {
    if (!ca_file.empty())
      ctx->load_verify_file(ca_file, ec);
    else
      ctx->set_default_verify_paths(ec);
    if (ec) return Error(ErrorKind::tls, "TLS trust store: " + ec.message(), ec.message());
    ctx->set_verify_mode(asio::ssl::verify_peer);
  } else {
    ctx->set_verify_mode(asio::ssl::verify_none);
  }
  return ctx;
}

}  // namespace halvik::net::detail
