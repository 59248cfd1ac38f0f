#include "core/log_mask.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <unordered_set>

namespace halvik::core {
namespace {

// Characters of a token run.
constexpr std::array<bool, 256> make_run_table() {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['.'] = t['_'] = true;
  return t;
}
constexpr std::array<bool, 256> kRunChar = make_run_table();

// Shortest run that can hold a token: 20 + 1 + 5 + 1 + 25 bytes.
constexpr size_t kMinTokenRun = 52;

bool is_token_part(std::string_view part, size_t min_len) {
  if (part.size() < min_len) return false;
  for (unsigned char c : part) {
    if (c == '.' || !kRunChar[c]) return false;
  }
  return true;
}

// Whether `value` could match across or inside a mark in a text where an
// earlier value has been replaced: it contains the mark, lies inside it, or
// one of its ends overlaps one end of the mark.
bool touches_mark(std::string_view value) {
  std::string_view mark = kSecretMark;
  if (value.find(mark) != std::string_view::npos) return true;
  if (mark.find(value) != std::string_view::npos) return true;
  for (size_t k = 1; k < mark.size() && k <= value.size(); ++k) {
    if (value.substr(0, k) == mark.substr(mark.size() - k)) return true;   // mark, then value
    if (value.substr(value.size() - k) == mark.substr(0, k)) return true;  // value, then mark
  }
  return false;
}

// Appends `text` with its bot-token-shaped runs masked. Only runs of
// kMinTokenRun bytes or more can be tokens, and every such run holds one of
// the positions sampled kMinTokenRun apart: the text between the samples is
// copied whole, unread.
void token_pass(std::string_view text, std::string& out) {
  const size_t n = text.size();
  const char* t = text.data();
  auto is_run = [t](size_t i) { return kRunChar[static_cast<unsigned char>(t[i])]; };
  size_t copied = 0;  // text before this is in `out`
  size_t floor = 0;   // no run being looked for starts before this
  size_t p = kMinTokenRun - 1;
  while (p < n) {
    if (!is_run(p)) {
      p += kMinTokenRun;
      continue;
    }
    size_t s = p;
    while (s > floor && is_run(s - 1)) --s;
    size_t e = p + 1;
    while (e < n && is_run(e)) ++e;
    if (e - s >= kMinTokenRun) {
      out.append(t + copied, s - copied);
      mask_token_run(text.substr(s, e - s), out);
      copied = e;
    }
    // text[e] is not a run byte: the next run starts after it.
    floor = e + 1;
    p = floor + kMinTokenRun - 1;
  }
  out.append(t + copied, n - copied);
}

}  // namespace

void mask_token_run(std::string_view run, std::string& out) {
  if (run.size() < kMinTokenRun) {
    out.append(run);
    return;
  }
  size_t lead = 0;
  while (lead < run.size() && run[lead] == '.') ++lead;
  size_t trail = 0;
  while (trail < run.size() - lead && run[run.size() - 1 - trail] == '.') ++trail;
  std::string_view core = run.substr(lead, run.size() - lead - trail);
  size_t d1 = core.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  bool token = d2 != std::string_view::npos && core.find('.', d2 + 1) == std::string_view::npos &&
               is_token_part(core.substr(0, d1), 20) &&
               is_token_part(core.substr(d1 + 1, d2 - d1 - 1), 5) &&
               is_token_part(core.substr(d2 + 1), 25);
  if (!token) {
    out.append(run);
    return;
  }
  out.append(run.substr(0, lead));
  out.append(kSecretMark);
  out.append(run.substr(run.size() - trail));
}

std::string mask_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  token_pass(text, out);
  return out;
}

std::string replace_values_in_order(std::string_view text, const std::vector<std::string>& values) {
  std::string cur(text);
  for (const std::string& v : values) {
    if (v.size() < kMinSecretBytes) continue;
    size_t pos = cur.find(v);
    if (pos == std::string::npos) continue;
    std::string next;
    next.reserve(cur.size());
    size_t from = 0;
    while (pos != std::string::npos) {
      next.append(cur, from, pos - from);
      next.append(kSecretMark);
      from = pos + v.size();
      pos = cur.find(v, from);
    }
    next.append(cur, from, std::string::npos);
    cur = std::move(next);
  }
  return cur;
}

namespace {

// Every occurrence of a value (6 bytes or more) at b holds exactly one
// sampled position p = 4k in [b, b + 3]; the 3 bytes at p are the value's
// bytes at p - b (0 to 3), all among its first 6. The filter is a bit set
// over a hash of those 3 bytes; a set bit sends the sample to the bucket of
// candidates to compare in full.
constexpr size_t kSampleStride = 4;
constexpr size_t kGramOffsets = kMinSecretBytes - 3 + 1;
static_assert(kGramOffsets >= kSampleStride);

inline uint32_t gram_hash(uint32_t gram) { return (gram * 0x9E3779B1u) >> 16; }  // 16 bits

inline uint32_t gram_at(const char* p) {
  return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16;
}

}  // namespace

LogMasker::LogMasker() = default;

LogMasker::LogMasker(const std::vector<std::string>& values) {
  // A repeated value finds nothing left to replace after its first turn, so
  // only the first one takes part.
  std::unordered_set<std::string_view> seen;
  for (const std::string& v : values) {
    if (v.size() < kMinSecretBytes || !seen.insert(v).second) continue;
    patterns_.push_back(v);
    if (touches_mark(v)) mark_sensitive_ = true;
  }
  if (mark_sensitive_) {
    for (const std::string& v : values) {
      if (v.size() >= kMinSecretBytes) ordered_values_.push_back(v);
    }
  }
  if (patterns_.empty()) return;

  filter_.assign(kFilterBits / 64, 0);
  std::vector<Candidate> all;
  for (size_t pi = 0; pi < patterns_.size(); ++pi) {
    for (size_t off = 0; off < kSampleStride; ++off) {
      uint32_t gram = gram_at(patterns_[pi].data() + off);
      uint32_t h = gram_hash(gram);
      filter_[h / 64] |= uint64_t{1} << (h % 64);
      all.push_back({gram, static_cast<uint32_t>(pi), static_cast<uint32_t>(off)});
    }
  }
  // Buckets by the hash's top bits, in one array.
  bucket_start_.assign(kBuckets + 1, 0);
  for (const Candidate& c : all) ++bucket_start_[(gram_hash(c.gram) >> kBucketShift) + 1];
  for (size_t k = 0; k < kBuckets; ++k) bucket_start_[k + 1] += bucket_start_[k];
  candidates_.resize(all.size());
  std::vector<uint32_t> fill(bucket_start_.begin(), bucket_start_.end() - 1);
  for (const Candidate& c : all) candidates_[fill[gram_hash(c.gram) >> kBucketShift]++] = c;
}

bool LogMasker::replace_values(std::string_view text, std::string& out) const {
  if (patterns_.empty() || text.size() < kMinSecretBytes) return false;
  struct Match {
    uint32_t pattern;
    size_t start;
  };
  std::vector<Match> matches;
  const char* t = text.data();
  const size_t n = text.size();
  const uint64_t* filter = filter_.data();
  auto in_filter = [filter](uint32_t gram) {
    uint32_t h = gram_hash(gram);
    return static_cast<uint32_t>(filter[h / 64] >> (h % 64)) & 1u;
  };
  auto compare = [&](size_t p, uint32_t gram) {
    const uint32_t bucket = gram_hash(gram) >> kBucketShift;
    for (uint32_t k = bucket_start_[bucket]; k < bucket_start_[bucket + 1]; ++k) {
      const Candidate& c = candidates_[k];
      if (c.gram != gram || c.offset > p) continue;
      const size_t b = p - c.offset;
      const std::string& v = patterns_[c.pattern];
      if (v.size() > n - b || std::memcmp(t + b, v.data(), v.size()) != 0) continue;
      matches.push_back({c.pattern, b});
    }
  };
  size_t p = 0;
  // Four samples from two 8-byte loads at a time; most blocks have no bit set.
  for (; p + 16 <= n; p += 4 * kSampleStride) {
    uint64_t x, y;
    std::memcpy(&x, t + p, 8);
    std::memcpy(&y, t + p + 8, 8);
    const uint32_t g[4] = {
        static_cast<uint32_t>(x) & 0xFFFFFFu, static_cast<uint32_t>(x >> 32) & 0xFFFFFFu,
        static_cast<uint32_t>(y) & 0xFFFFFFu, static_cast<uint32_t>(y >> 32) & 0xFFFFFFu};
    const uint32_t any = in_filter(g[0]) | in_filter(g[1]) | in_filter(g[2]) | in_filter(g[3]);
    if (!any) continue;
    for (size_t j = 0; j < 4; ++j) {
      if (in_filter(g[j])) compare(p + j * kSampleStride, g[j]);
    }
  }
  for (; p + 3 <= n; p += kSampleStride) {
    uint32_t gram = gram_at(t + p);
    if (in_filter(gram)) compare(p, gram);
  }
  if (matches.empty()) return false;
  if (mark_sensitive_) {
    out = replace_values_in_order(text, ordered_values_);
    return true;
  }
  // Value after value in list order: an occurrence is replaced when it does
  // not overlap one replaced before it, by this value (left to right) or by
  // an earlier one.
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.pattern != b.pattern ? a.pattern < b.pattern : a.start < b.start;
  });
  std::map<size_t, size_t> chosen;  // start -> end, disjoint
  auto overlaps = [&](size_t b, size_t e) {
    auto it = chosen.lower_bound(e);  // first interval starting at or after e
    if (it == chosen.begin()) return false;
    --it;
    return it->second > b;
  };
  for (size_t i = 0; i < matches.size();) {
    uint32_t p = matches[i].pattern;
    size_t len = patterns_[p].size();
    size_t last_end = 0;
    for (; i < matches.size() && matches[i].pattern == p; ++i) {
      size_t b = matches[i].start;
      if (b < last_end || overlaps(b, b + len)) continue;
      chosen.emplace(b, b + len);
      last_end = b + len;
    }
  }
  out.reserve(text.size() + chosen.size() * kSecretMark.size());
  size_t from = 0;
  for (const auto& [b, e] : chosen) {
    out.append(text.substr(from, b - from));
    out.append(kSecretMark);
    from = e;
  }
  out.append(text.substr(from));
  return true;
}

void LogMasker::mask_into(std::string_view text, std::string& out) const {
  if (patterns_.empty()) {
    token_pass(text, out);
    return;
  }
  std::string replaced;
  if (replace_values(text, replaced)) {
    token_pass(replaced, out);
  } else {
    token_pass(text, out);
  }
}

std::string LogMasker::mask(std::string_view text) const {
  std::string out;
  out.reserve(text.size() + 16);
  mask_into(text, out);
  return out;
}

std::string redact(std::string_view text, const std::vector<std::string>& values) {
  return LogMasker(values).mask(text);
}

}  // namespace halvik::core
