#pragma once

// A value or the text of an error, for the DAVE session's public calls: the
// Result of base/result.hpp.

#include "base/result.hpp"

namespace discord_client::dave {

using halvik::Error;
using halvik::Ok;
template <typename T>
using Result = halvik::Result<T>;

}  // namespace discord_client::dave
