#include "conversation/calls.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace halvik::conversation {
namespace {

CallSettings defaults() {
  CallSettings s;
  s.wake_words = {"할비크"};
  s.stop_words = {"멈춰", "그만", "정지", "stop"};
  s.similarity = 0.2;
  s.mode = CallMode::kWakeWord;
  return s;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// ---------------------------------------------------------------- normalize

TEST(NormalizeCallText, KeepsLettersAndNumbersLowercased) {
  struct Case {
    std::string text;
    std::u32string want;
  };
  const std::vector<Case> cases = {
      {"할비크, 오늘 날씨 알려줘", U"할비크오늘날씨알려줘"},
      {"Halvik STOP!", U"halvikstop"},
      {"...", U""},
      {"?!", U""},
      {"  \t\n", U""},
      {"", U""},
      {"R2-D2 ok 👍", U"r2d2ok"},
      // Hangul jamo are alphabetic and pass unchanged; no composition.
      {"ㅎㅏㄹ", U"ㅎㅏㄹ"},
      // No width folding and no normalization form.
      {"ＡＢ１", U"ａｂ１"},
      {"e\u0301", U"e"},      // the combining acute accent is dropped
      {"\u00C9", U"\u00E9"},  // a precomposed letter stays composed
      // Numbers of every numeric category stay (No, Nl lowercased too).
      {"x²½Ⅻ", U"x²½ⅻ"},
      // Each character by itself: a final capital sigma becomes σ, not ς.
      {"ΣΑΣ", U"σασ"},
      // Full lowercase mapping: İ becomes i and a dropped combining dot.
      {"İstanbul", U"istanbul"},
      // Invalid UTF-8 counts as U+FFFD, which is dropped.
      {"a\xff"
       "b",
       U"ab"},
      {"a\xed\xa0\x80"
       "b",
       U"ab"},  // an encoded surrogate
      {"a\xc0\xaf"
       "b",
       U"ab"},                      // an overlong form
      {"a\xe1\x80", U"a"},          // a sequence cut short at the end
      {"\xf4\x90\x80\x80z", U"z"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_call_text(c.text), c.want) << c.text;
  }
}

// The per-character mapping equals ICU's full lowercase mapping of that one
// character, filtered to Alphabetic and numeric characters, for every scalar.
TEST(NormalizeCallText, MatchesIcuForEveryScalarValue) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::u32string want;
    for (int32_t i = 0; i < len;) {
      UChar32 l;
      U16_NEXT(dst, i, len, l);
      const int8_t type = u_charType(l);
      if (u_hasBinaryProperty(l, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
          type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) {
        want.push_back(static_cast<char32_t>(l));
      }
    }
    ASSERT_EQ(normalize_call_text(utf8(c)), want) << "U+" << std::hex << static_cast<int>(c);
  }
}

// ------------------------------------------------------------ allowed edits

TEST(AllowedEdits, GrowsWithLengthAndSimilarity) {
  struct Case {
    double similarity;
    size_t length;
    size_t want;
  };
  const std::vector<Case> cases = {
      {0.2, 0, 0},
      {0.2, 1, 0},
      {0.2, 4, 0},
      {0.2, 5, 1},
      {0.2, 9, 1},
      {0.2, 10, 2},
      {0.2, 14, 2},
      {0.2, 15, 3},
      {0.5, 1, 0},
      {0.5, 2, 1},
      {0.5, 3, 1},
      {0.5, 4, 2},
      {0.5, 5, 2},
      {0.0, 100, 0},
      // The product falls a hair below 29 in floating point.
      {0.29, 100, 29},
      // Clamped to 0..0.5.
      {-1.0, 10, 0},
      {0.9, 10, 5},
      {1e300, 4, 2},
  };
  for (const Case& c : cases) {
    CallSettings s = defaults();
    s.similarity = c.similarity;
    EXPECT_EQ(allowed_edits(s, c.length), c.want)
        << "similarity " << c.similarity << " length " << c.length;
  }
  CallSettings nan = defaults();
  nan.similarity = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(allowed_edits(nan, 10), 0u);
}

// --------------------------------------------------------------- fuzzy find

// The search exactly as described: both tables whole.
std::optional<CallMatch> reference_find(std::u32string_view t, std::u32string_view p, size_t k) {
  const size_t n = t.size(), m = p.size();
  if (n == 0 || m == 0) return std::nullopt;
  std::vector<std::vector<size_t>> d(m + 1, std::vector<size_t>(n + 1));
  std::vector<std::vector<size_t>> s(m + 1, std::vector<size_t>(n + 1));
  for (size_t j = 0; j <= n; ++j) {
    d[0][j] = 0;
    s[0][j] = j;
  }
  for (size_t i = 1; i <= m; ++i) {
    d[i][0] = i;
    s[i][0] = 0;
  }
  for (size_t i = 1; i <= m; ++i) {
    for (size_t j = 1; j <= n; ++j) {
      const size_t cost = p[i - 1] == t[j - 1] ? 0 : 1;
      const size_t diagonal = d[i - 1][j - 1] + cost, up = d[i - 1][j] + 1, left = d[i][j - 1] + 1;
      if (diagonal <= up && diagonal <= left) {
        d[i][j] = diagonal;
        s[i][j] = s[i - 1][j - 1];
      } else if (left < up) {
        d[i][j] = left;
        s[i][j] = s[i][j - 1];
      } else {
        d[i][j] = up;
        s[i][j] = s[i - 1][j];
      }
    }
  }
  std::optional<size_t> best;
  for (size_t j = 1; j <= n; ++j) {
    if (d[m][j] <= k && (!best || d[m][j] < d[m][*best])) best = j;
  }
  if (!best) return std::nullopt;
  return CallMatch{s[m][*best], *best};
}

TEST(FuzzyFind, Cases) {
  struct Case {
    std::u32string text;
    std::u32string pattern;
    size_t limit;
    std::optional<CallMatch> want;
  };
  const std::vector<Case> cases = {
      {U"", U"ab", 1, std::nullopt},
      {U"ab", U"", 1, std::nullopt},
      // The smallest distance wins over the earliest end.
      {U"xab", U"ab", 1, CallMatch{1, 3}},
      {U"할비크오늘", U"할비크", 0, CallMatch{0, 3}},
      {U"오늘할비크", U"할비크", 0, CallMatch{2, 5}},
      {U"하비크오늘", U"할비크", 0, std::nullopt},
      {U"하비크오늘", U"할비크", 1, CallMatch{0, 3}},  // one substitution
      // An extra character: substituting the first character ties with
      // skipping the extra one, and the diagonal step is preferred.
      {U"할x비크", U"할비크", 1, CallMatch{1, 4}},
      // Distance 1 both without the last character and across the extra one:
      // the earliest end wins.
      {U"할비x크", U"할비크", 1, CallMatch{0, 2}},
      {U"할크야", U"할비크", 1, CallMatch{0, 2}},  // one character left out
      {U"할x비y크", U"할비크", 1, std::nullopt},
      // The first of two exact occurrences.
      {U"abcab", U"ab", 0, CallMatch{0, 2}},
      {U"abcab", U"ab", 1, CallMatch{0, 2}},
      // A pattern longer than the text.
      {U"ab", U"abc", 0, std::nullopt},
      {U"ab", U"abc", 1, CallMatch{0, 2}},
  };
  for (const Case& c : cases) {
    const auto got = fuzzy_find(c.text, c.pattern, c.limit);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(got->start, c.want->start);
      EXPECT_EQ(got->end, c.want->end);
    }
  }
}

// Random texts over a small alphabet (so that near matches are common) give
// the same match as the whole-table search, for every limit.
TEST(FuzzyFind, AgreesWithWholeTableSearch) {
  std::mt19937 rng(7);
  const std::u32string alphabet = U"ab할비";
  auto random_text = [&](size_t max) {
    std::u32string s(std::uniform_int_distribution<size_t>(0, max)(rng), U'a');
    for (char32_t& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, 3)(rng)];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::u32string text = random_text(12);
    const std::u32string pattern = random_text(5);
    const size_t limit = std::uniform_int_distribution<size_t>(0, 3)(rng);
    const auto got = fuzzy_find(text, pattern, limit);
    const auto want = reference_find(text, pattern, limit);
    ASSERT_EQ(got.has_value(), want.has_value()) << round;
    if (got) {
      ASSERT_EQ(got->start, want->start) << round;
      ASSERT_EQ(got->end, want->end) << round;
    }
  }
}

// --------------------------------------------------------- choosing the word

TEST(WakeWordMatch, EarliestStartThenShortestSpan) {
  struct Case {
    std::vector<std::string> wake_words;
    std::string text;
    std::optional<CallMatch> match;
    std::optional<std::u32string> stripped;
  };
  const std::vector<Case> cases = {
      // The one that starts earlier wins, wherever it is listed.
      {{"비크", "할비크"}, "할비크야", CallMatch{0, 3}, U"야"},
      // At the same start the shorter span wins.
      {{"할비크야", "할비크"}, "할비크야 안녕", CallMatch{0, 3}, U"야안녕"},
      {{"할비크", "할비크야"}, "할비크야 안녕", CallMatch{0, 3}, U"야안녕"},
      // Latin and Korean wake words together.
      {{"할비크", "Halvik"}, "hey HALVIK, 할비크", CallMatch{3, 9}, U"hey할비크"},
      // What precedes the wake word stays in front.
      {{"할비크"}, "아 할비크 멈춰", CallMatch{1, 4}, U"아멈춰"},
      // A wake word that normalizes to nothing never matches.
      {{"!!", "  "}, "!! 안녕", std::nullopt, std::nullopt},
      {{}, "할비크", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    CallSettings s = defaults();
    s.wake_words = c.wake_words;
    const NormalizedText text = normalize_call_text(c.text);
    const auto match = best_wake_word_match(s, text);
    ASSERT_EQ(match.has_value(), c.match.has_value()) << c.text;
    if (match) {
      EXPECT_EQ(*match, *c.match) << c.text;
    }
    EXPECT_EQ(strip_wake_word(s, text), c.stripped) << c.text;
  }
}

TEST(WakeWordMatch, ToleranceFollowsLengthOfEachWord) {
  CallSettings s = defaults();
  s.wake_words = {"assistant"};  // 9 characters: 1 edit at 0.2
  EXPECT_TRUE(best_wake_word_match(s, normalize_call_text("hey asistant there")));
  EXPECT_FALSE(best_wake_word_match(s, normalize_call_text("hey asistan")));
  s.wake_words = {"halvik"};  // 6 characters: 1 edit
  EXPECT_EQ(best_wake_word_match(s, normalize_call_text("halbik")), (CallMatch{0, 6}));
  s.wake_words = {"할비크"};
  EXPECT_FALSE(best_wake_word_match(s, normalize_call_text("하비크")));
  s.similarity = 0.5;
  EXPECT_EQ(best_wake_word_match(s, normalize_call_text("하비크")), (CallMatch{0, 3}));
  EXPECT_FALSE(best_wake_word_match(s, normalize_call_text("하비코")));  // two edits
}

// --------------------------------------------------------------- classify

struct ClassifyCase {
  std::string name;
  std::string text;
  Call want;
  CallSettings settings = defaults();
  uint64_t author = 1;
};

CallSettings with_mode(CallMode mode) {
  CallSettings s = defaults();
  s.mode = mode;
  return s;
}

CallSettings with_similarity(double similarity) {
  CallSettings s = defaults();
  s.similarity = similarity;
  return s;
}

CallSettings with_wake_words(std::vector<std::string> words) {
  CallSettings s = defaults();
  s.wake_words = std::move(words);
  return s;
}

CallSettings with_stop_words(std::vector<std::string> words) {
  CallSettings s = defaults();
  s.stop_words = std::move(words);
  return s;
}

CallSettings designated(std::set<uint64_t> people, bool only, bool no_wake_word,
                        CallMode mode = CallMode::kWakeWord) {
  CallSettings s = defaults();
  s.designated = std::move(people);
  s.designated_only = only;
  s.designated_no_wake_word = no_wake_word;
  s.mode = mode;
  return s;
}

TEST(ClassifyCall, Table) {
  const Call ignore = Call::ignore(), direct = Call::request(true), indirect = Call::request(false),
             ask = Call::ask(), stop = Call::stop();
  const std::vector<ClassifyCase> cases = {
      {"plain request", "할비크, 오늘 날씨 알려줘", direct},
      {"no wake word", "오늘 날씨 알려줘", ignore},
      {"misheard, exact needed", "하비크 오늘 날씨", ignore},
      {"misheard, one edit allowed", "하비크 오늘 날씨", direct, with_similarity(0.5)},
      {"lone wake word", "할비크", direct},
      {"lone wake word with mark", "할비크!", direct},
      // Punctuation only: ignored whatever the mode or the person.
      {"dots everything", "...", ignore, with_mode(CallMode::kEverything)},
      {"marks designated", "?!", ignore, designated({1}, false, true, CallMode::kEverything)},
      {"empty addressed", "", ignore, with_mode(CallMode::kAddressed)},
      // Stop words.
      {"stop after wake word", "할비크 멈춰", stop},
      {"one character after stop word", "할비크 그만해", stop},
      {"three characters after stop word", "할비크 그만 좀해라", stop},
      {"four characters after stop word", "할비크 그만 좀해줘요", direct},
      {"stop word before wake word", "멈춰 할비크", stop},
      {"latin stop", "Halvik STOP", stop, with_wake_words({"halvik"})},
      {"long tail after stop word", "할비크 그만 얘기하고 날씨 알려줘", direct},
      {"text ahead of wake word", "아 할비크 멈춰", direct},
      {"stop word inside the rest", "할비크 이제 멈춰", direct},
      {"stop word without wake word", "멈춰", ignore},
      {"stop word alone in everything", "멈춰", indirect, with_mode(CallMode::kEverything)},
      {"stop word alone in addressed", "멈춰", ask, with_mode(CallMode::kAddressed)},
      {"stop word normalizing to nothing", "할비크 !!", direct, with_stop_words({"!!"})},
      {"stop word list empty", "할비크 멈춰", direct, with_stop_words({})},
      {"blank stop word skipped", "할비크 정지", stop, with_stop_words({"!!", "정지"})},
      {"stop word with tolerance-free match", "할비크 멈처", direct},
      // Modes without a wake word.
      {"wakeWord mode", "날씨 알려줘", ignore, with_mode(CallMode::kWakeWord)},
      {"addressed mode", "날씨 알려줘", ask, with_mode(CallMode::kAddressed)},
      {"everything mode", "날씨 알려줘", indirect, with_mode(CallMode::kEverything)},
      {"wake word in everything mode", "할비크 날씨", direct, with_mode(CallMode::kEverything)},
      // An empty wake-word list never matches.
      {"no wake words, wakeWord", "할비크 날씨", ignore, with_wake_words({})},
      {"no wake words, addressed", "할비크 날씨", ask,
       [] {
         CallSettings s = with_wake_words({});
         s.mode = CallMode::kAddressed;
         return s;
       }()},
      // Designated people.
      {"designatedOnly, not designated, stop", "할비크 멈춰", ignore, designated({2}, true, false),
       1},
      {"designatedOnly, empty set ignores all", "할비크 날씨", ignore, designated({}, true, false),
       1},
      {"designatedOnly, designated", "할비크 날씨", direct, designated({1}, true, false), 1},
      {"designatedNoWakeWord in addressed", "날씨 알려줘", indirect,
       designated({1}, false, true, CallMode::kAddressed), 1},
      {"designatedNoWakeWord, other person", "날씨 알려줘", ask,
       designated({1}, false, true, CallMode::kAddressed), 2},
      {"designated without the switch", "날씨 알려줘", ignore, designated({1}, false, false), 1},
      {"designatedNoWakeWord keeps direct", "할비크 날씨", direct, designated({1}, false, true), 1},
  };
  for (const ClassifyCase& c : cases) {
    const Call got = classify_call(c.settings, c.author, c.text);
    EXPECT_EQ(got, c.want) << c.name << ": got " << call_text(got) << ", want "
                           << call_text(c.want);
  }
}

TEST(ClassifyCall, TextForms) {
  EXPECT_EQ(call_text(Call::ignore()), "Ignore");
  EXPECT_EQ(call_text(Call::request(true)), "Request { direct: true }");
  EXPECT_EQ(call_text(Call::request(false)), "Request { direct: false }");
  EXPECT_EQ(call_text(Call::ask()), "Ask");
  EXPECT_EQ(call_text(Call::stop()), "Stop");
}

TEST(IsLoneWakeWord, OnlyTheWakeWord) {
  struct Case {
    std::string text;
    bool want;
    CallSettings settings = defaults();
  };
  CallSettings two = defaults();
  two.wake_words = {"할비크", "Halvik"};
  CallSettings only = designated({2}, true, false);
  const std::vector<Case> cases = {
      {"할비크", true},
      {"할비크!", true},
      {" 할비크 ... ", true},
      {"할비크 안녕", false},
      {"안녕", false},
      {"", false},
      {"!!", false},
      {"HALVIK?", true, two},
      // Stop words and designated people do not matter here.
      {"할비크 멈춰", false},
      {"할비크", true, only},
      {"하비크", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_lone_wake_word(c.settings, c.text), c.want) << c.text;
}

}  // namespace
}  // namespace halvik::conversation
