#pragma once

// Small text rules shared by the notes and the schedules: decimal IDs as the
// voice worker and the window send them, and white-space collapsing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvik::schedule {

// Decimal digits with an optional leading "+" and nothing else (no spaces,
// no "-"), at most 18446744073709551615; anything else gives none.
std::optional<uint64_t> parse_u64_text(std::string_view text);

// The pieces of `text` between runs of Unicode White_Space, joined with one
// ASCII space (so both ends are trimmed). Invalid UTF-8 becomes U+FFFD.
std::string collapse_white_space(std::string_view text);

}  // namespace halvik::schedule
