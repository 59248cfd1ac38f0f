#pragma once

// The TLS client context of a connection (not a public header).

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "net/error.hpp"

namespace halvik::net::detail {

// A client context that checks the peer's chain against `ca_file` (a PEM
// file) or the system's trust store when `verify`, and nothing otherwise.
Result<std::unique_ptr<boost::asio::ssl::context>> make_tls_context(bool verify,
                                                                    const std::string& ca_file);

}  // namespace halvik::net::detail
