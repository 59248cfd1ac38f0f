#pragma once

// Masking of secrets in log text.
//
// Two passes over a text:
//  1. every value of 6 or more bytes in the list is replaced, exactly and
//     case-sensitively, by "[비밀값]": value after value in list order, each
//     left to right without overlaps, each on the result of those before it;
//  2. every run of [A-Za-z0-9._-] whose core (the run without its leading and
//     trailing dots) is three dot-separated parts of at least 20, 5 and 25
//     bytes of [A-Za-z0-9_-] (a bot token) is replaced by the mark, its outer
//     dots kept.
//
// LogMasker compiles a list once into a sampled filter, so that masking a
// text reads a quarter of its positions whatever the number of values, and
// the token pass reads only around the positions it samples.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvik::core {

inline constexpr std::string_view kSecretMark = "[비밀값]";
inline constexpr size_t kMinSecretBytes = 6;

class LogMasker {
 public:
  // The token rule alone.
  LogMasker();
  explicit LogMasker(const std::vector<std::string>& values);

  std::string mask(std::string_view text) const;
  // Appends the masked text to `out`.
  void mask_into(std::string_view text, std::string& out) const;

  // The values that take part (6 bytes or more, repeats dropped), in order.
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  // Writes the text with the values replaced to `out` (empty before) and
  // answers true, or answers false when no value occurs.
  bool replace_values(std::string_view text, std::string& out) const;

  // Sampled filter (see log_mask.cpp): a bit per hash of 3 value bytes, and
  // the candidates (value, offset of those bytes) in buckets by hash.
  static constexpr size_t kFilterBits = 1 << 16;
  static constexpr unsigned kBucketShift = 4;
  static constexpr size_t kBuckets = kFilterBits >> kBucketShift;
  struct Candidate {
    uint32_t gram;
    uint32_t pattern;
    uint32_t offset;
  };
  std::vector<std::string> patterns_;
  std::vector<uint64_t> filter_;
  std::vector<uint32_t> bucket_start_;
  std::vector<Candidate> candidates_;
  // True when a value could match across a mark put in by an earlier value;
  // such lists are replaced value by value whenever a line holds a match.
  bool mark_sensitive_ = false;
  std::vector<std::string> ordered_values_;  // kept only for such lists
};

// Masks `text` with `values` (a LogMasker built for this one call).
std::string redact(std::string_view text, const std::vector<std::string>& values);

// The value pass exactly as stated, value by value (the reference form).
std::string replace_values_in_order(std::string_view text, const std::vector<std::string>& values);

// The token pass alone.
std::string mask_tokens(std::string_view text);

// Appends `run` (a maximal run of [A-Za-z0-9._-]) to `out`, masked when it
// has the shape of a bot token.
void mask_token_run(std::string_view run, std::string& out);

}  // namespace halvik::core
