#pragma once

// Small text rules shared by the notes and the schedules: white-space
// collapsing (decimal IDs are base::parse_u64).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvik::schedule {

// The pieces of `text` between runs of Unicode White_Space, joined with one
// ASCII space (so both ends are trimmed). Invalid UTF-8 becomes U+FFFD.
std::string collapse_white_space(std::string_view text);

}  // namespace halvik::schedule
