#include "base/http_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvik::base {
namespace {

struct StatusCase {
  long code;
  const char* text;
};

// Every code that the downloads and the engine's web API name in their
// errors, each with the text those errors have always carried.
constexpr StatusCase kListed[] = {
    {100, "100 Continue"},
    {101, "101 Switching Protocols"},
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {204, "204 No Content"},
    {206, "206 Partial Content"},
    {300, "300 Multiple Choices"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {303, "303 See Other"},
    {304, "304 Not Modified"},
    {307, "307 Temporary Redirect"},
    {308, "308 Permanent Redirect"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {405, "405 Method Not Allowed"},
    {408, "408 Request Timeout"},
    {409, "409 Conflict"},
    {410, "410 Gone"},
    {413, "413 Payload Too Large"},
    {415, "415 Unsupported Media Type"},
    {416, "416 Range Not Satisfiable"},
    {422, "422 Unprocessable Entity"},
    {429, "429 Too Many Requests"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
    {504, "504 Gateway Timeout"},
};

TEST(HttpStatus, ListedCodesCarryTheirReason) {
  for (const StatusCase& c : kListed) {
    EXPECT_EQ(http_status_with_reason(c.code), c.text) << c.code;
    const std::string phrase(http_reason_phrase(c.code));
    EXPECT_EQ(std::to_string(c.code) + " " + phrase, c.text) << c.code;
  }
}

TEST(HttpStatus, OtherCodesAreTheBareNumber) {
  // Neighbours of listed codes, codes no server sends, and the zero an
  // answer without a status line leaves.
  for (long code : {0L, -1L, 99L, 205L, 299L, 305L, 418L, 499L, 505L, 599L, 1000L, 404000L}) {
    EXPECT_EQ(http_reason_phrase(code), "") << code;
    EXPECT_EQ(http_status_with_reason(code), std::to_string(code)) << code;
  }
}

}  // namespace
}  // namespace halvik::base
