#pragma once

// The texts of HTTP status codes, for error messages that name a server's
// answer.

#include <string>
#include <string_view>

namespace halvik::base {

// The standard reason phrase of `code` ("Not Found" for 404); empty for a
// code without one here.
std::string_view http_reason_phrase(long code);

// The code with its reason phrase ("404 Not Found"), or the bare number
// ("299") when it has none.
std::string http_status_with_reason(long code);

}  // namespace halvik::base
