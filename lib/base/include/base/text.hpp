#pragma once

// Unicode text helpers (ICU underneath). Every std::string here is UTF-8.
// Functions that take text which may be invalid UTF-8 replace each invalid
// sequence by U+FFFD unless said otherwise.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvik::base {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
// Decodes the scalar value at text[i] (i < text.size()) and advances i. An
// invalid sequence gives U+FFFD, advances past its maximal subpart and sets
// *invalid when given.
char32_t decode_utf8_scalar(std::string_view text, size_t& i, bool* invalid = nullptr);

bool is_valid_utf8(std::string_view text);

// `text` with every maximal invalid subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Unicode scalar values of `text` (invalid sequences become U+FFFD).
std::u32string to_u32(std::string_view text);

// UTF-8 of the scalar values (surrogates and values above U+10FFFF become
// U+FFFD).
std::string from_u32(std::u32string_view text);

// Number of Unicode scalar values (an invalid sequence counts as one U+FFFD).
size_t count_scalars(std::string_view text);

// Number of UTF-16 code units the text takes (scalars above U+FFFF count two).
size_t count_utf16(std::string_view text);

// The Unicode White_Space property (includes U+00A0, U+3000, U+2028, ...).
bool is_white_space(char32_t c);

// A letter (general category L*) or a decimal digit (Nd); Korean syllables
// and jamo are letters.
bool is_letter_or_digit(char32_t c);

// `text` without Unicode White_Space at both ends.
std::string trim_white_space(std::string_view text);

// Full Unicode case mappings (root locale).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Full case folding, for caseless comparison.
std::string case_fold(std::string_view text);

// Normalization forms C and KC.
std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);

// The first `max` scalar values of `text` (the whole text when it is shorter);
// never splits a scalar value.
std::string truncate_scalars(std::string_view text, size_t max);

// The first bytes of `text` that fit in `max_bytes` without splitting a
// scalar value.
std::string truncate_utf8_bytes(std::string_view text, size_t max_bytes);

}  // namespace halvik::base
