#pragma once

// Unsigned decimal numbers in text: the ids of Discord users, channels and
// messages as the voice worker and the settings write them, and the numbers
// of notes, schedules and rankings.

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvik::base {

// An optional "+" and one or more ASCII digits whose value fits in 64 bits;
// anything else (an empty text, a space, another sign, a letter, a value of
// 2^64 or more) is none.
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace halvik::base
