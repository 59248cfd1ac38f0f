#pragma once

// HTTP/1.1 requests over kept-alive TCP or TLS connections, bounded by a
// time limit: lib/net's (net/http.hpp). Used by the REST client.

#include "discord_client/result.hpp"
#include "net/http.hpp"

namespace discord_client {

using HttpRequest = halvik::net::HttpRequest;
using HttpResponse = halvik::net::HttpResponse;
using HttpOptions = halvik::net::HttpOptions;
using HttpPool = halvik::net::HttpPool;
using halvik::net::http_request;

}  // namespace discord_client
