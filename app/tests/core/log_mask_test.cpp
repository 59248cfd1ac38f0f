#include "core/log_mask.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

namespace halvik::core {
namespace {

const std::string kMark(kSecretMark);

std::string letters(size_t n, char c = 'a') { return std::string(n, c); }

TEST(Redact, SecretValues) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"five bytes stay", {"abcde"}, "xabcdex", "xabcdex"},
      {"six bytes go, also inside words",
       {"abcdef"},
       "abcdef xabcdefx abcdefabcdef",
       kMark + " x" + kMark + "x " + kMark + kMark},
      {"case-sensitive", {"Secret1"}, "secret1 SECRET1 Secret1", "secret1 SECRET1 " + kMark},
      {"left to right without overlaps", {"aaaaaa"}, letters(13), kMark + kMark + "a"},
      {"korean value", {"비밀번호"}, "값은 비밀번호입니다", "값은 " + kMark + "입니다"},
      {"list order: the first value wins an overlap",
       {"cdefgh", "abcdef"},
       "abcdefgh",
       "ab" + kMark},
      {"list order, the other way", {"abcdef", "cdefgh"}, "abcdefgh", kMark + "gh"},
      {"a shorter value inside a longer one",
       {"secret", "my-secret-key"},
       "my-secret-key",
       "my-" + kMark + "-key"},
      {"empty and short values ignored", {"", "a", "12345"}, "a 12345", "a 12345"},
      {"repeated values", {"abcdef", "abcdef"}, "abcdef", kMark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text, c.values), c.expected);
    EXPECT_EQ(replace_values_in_order(c.text, c.values), c.expected);
  }
}

TEST(Redact, TokenShapes) {
  const std::string a20 = letters(20, 'A'), b5 = letters(5, 'b'), c25 = letters(25, 'c');
  const std::string token = a20 + "." + b5 + "." + c25;
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exact minimum", token, kMark},
      {"with digits, dashes and underscores",
       "MTA" + letters(17, '9') + ".G-_x1." + letters(24, 'Z') + "_", kMark},
      {"19 in the first part", letters(19, 'A') + "." + b5 + "." + c25,
       letters(19, 'A') + "." + b5 + "." + c25},
      {"4 in the second part", a20 + ".bbbb." + c25, a20 + ".bbbb." + c25},
      {"24 in the third part", a20 + "." + b5 + "." + letters(24, 'c'),
       a20 + "." + b5 + "." + letters(24, 'c')},
      {"four parts stay", token + ".dddd", token + ".dddd"},
      {"two parts stay", a20 + "." + c25, a20 + "." + c25},
      {"empty part stays", a20 + ".." + b5 + "." + c25, a20 + ".." + b5 + "." + c25},
      {"equals sign before", "token=" + token, "token=" + kMark},
      {"full stop after", "is " + token + ".", "is " + kMark + "."},
      {"dots on both sides", ".." + token + "...", ".." + kMark + "..."},
      {"korean letter before", "토큰" + token + "이다", "토큰" + kMark + "이다"},
      {"quotes around", "\"" + token + "\"", "\"" + kMark + "\""},
      {"two tokens", token + " " + token, kMark + " " + kMark},
      {"plain text", "voice worker started pid=12 port=3456",
       "voice worker started pid=12 port=3456"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text, {}), c.expected);
    EXPECT_EQ(mask_tokens(c.text), c.expected);
  }
}

TEST(Redact, ValuesFirstThenTokens) {
  const std::string token = letters(20, 'A') + "." + letters(5, 'b') + "." + letters(25, 'c');
  // A value that cuts a token apart leaves parts too short to be one.
  EXPECT_EQ(redact(token, {"AAAA.bbbbb.cccc"}), letters(16, 'A') + kMark + letters(21, 'c'));
  EXPECT_EQ(redact(token, {"AAAAAAAAAA"}),
            kMark + kMark + "." + letters(5, 'b') + "." + letters(25, 'c'));
  EXPECT_EQ(redact("x " + token, {"zzzzzz"}), "x " + kMark);
}

// The compiled matcher must give exactly what replacing value after value
// gives, also for overlapping values, values that repeat, and values that can
// match across a mark put in by an earlier value.
TEST(LogMasker, AgreesWithValueByValueReplacement) {
  std::mt19937 rng(12345);
  const std::vector<std::string> alphabet = {"a", "b", "c", "[", "]", "비", "밀", "값", " "};
  auto random_text = [&](size_t max_pieces) {
    std::string s;
    size_t n = rng() % (max_pieces + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> values;
    size_t count = rng() % 6;
    for (size_t i = 0; i < count; ++i) {
      std::string v = random_text(5);
      if (rng() % 4 == 0 && !values.empty()) v = values[rng() % values.size()];
      if (rng() % 8 == 0) v = kMark + "a";
      values.push_back(v);
    }
    std::string text = random_text(40);
    if (!values.empty() && rng() % 2 == 0) {
      text += values[rng() % values.size()] + random_text(3) + values[rng() % values.size()];
    }
    LogMasker masker(values);
    ASSERT_EQ(masker.mask(text), mask_tokens(replace_values_in_order(text, values)))
        << "round " << round << " text " << text;
  }
}

// The token rule read straight from its statement: every maximal run of
// [A-Za-z0-9._-] is split into dot-separated parts after its outer dots.
std::string tokens_by_rule(std::string_view text) {
  auto run_byte = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  };
  auto part_ok = [](std::string_view p, size_t min) {
    if (p.size() < min) return false;
    for (char c : p) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    return true;
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!run_byte(text[i])) {
      out += text[i++];
      continue;
    }
    size_t j = i;
    while (j < text.size() && run_byte(text[j])) ++j;
    std::string_view run = text.substr(i, j - i);
    size_t lead = run.find_first_not_of('.');
    if (lead == std::string_view::npos) {
      out.append(run);
    } else {
      size_t last = run.find_last_not_of('.');
      std::string_view core = run.substr(lead, last + 1 - lead);
      std::vector<std::string_view> parts;
      for (size_t from = 0;;) {
        size_t dot = core.find('.', from);
        parts.push_back(core.substr(from, dot - from));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
      }
      if (parts.size() == 3 && part_ok(parts[0], 20) && part_ok(parts[1], 5) &&
          part_ok(parts[2], 25)) {
        out.append(run.substr(0, lead));
        out.append(kSecretMark);
        out.append(run.substr(last + 1));
      } else {
        out.append(run);
      }
    }
    i = j;
  }
  return out;
}

// Long lines of log-like text with values and tokens at every offset and
// near both ends, many values sharing their first bytes, and runs just
// around the shortest token: the sampled matcher must miss nothing.
TEST(LogMasker, AgreesWithTheRulesOnLongLines) {
  std::mt19937 rng(777);
  const std::string chars = "abcXYZ019.-_ =:\"/";
  auto random_word = [&](size_t n, std::string_view from) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += from[rng() % from.size()];
    return s;
  };
  const std::string alnum = "abcdefghABCDEFGH0123456789_-";
  auto token = [&] {
    return random_word(20 + rng() % 3, alnum) + "." + random_word(5 + rng() % 2, alnum) + "." +
           random_word(25 + rng() % 3 - 1, alnum);
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> values;
    size_t count = rng() % 12;
    std::string stem = random_word(6, alnum);
    for (size_t i = 0; i < count; ++i) {
      // Some values share a prefix, some are long, some are too short.
      std::string v = rng() % 3 == 0 ? stem + random_word(rng() % 4, alnum)
                                     : random_word(4 + rng() % 40, alnum);
      values.push_back(v);
    }
    std::string text;
    size_t pieces = rng() % 30;
    for (size_t i = 0; i < pieces; ++i) {
      switch (rng() % 5) {
        case 0:
          if (!values.empty()) text += values[rng() % values.size()];
          break;
        case 1:
          text += token();
          break;
        default:
          text += random_word(1 + rng() % 60, chars);
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + " text " + text);
    LogMasker masker(values);
    ASSERT_EQ(masker.mask(text), tokens_by_rule(replace_values_in_order(text, values)));
    ASSERT_EQ(mask_tokens(text), tokens_by_rule(text));
  }
}

TEST(LogMasker, PatternsAreTheLongEnoughValuesOnce) {
  LogMasker masker({"abcdef", "abc", "abcdef", "ghijkl"});
  EXPECT_EQ(masker.patterns(), (std::vector<std::string>{"abcdef", "ghijkl"}));
  std::string out = "> ";
  masker.mask_into("abcdef", out);
  EXPECT_EQ(out, "> " + kMark);
}

TEST(LogMasker, ManyValuesAndEveryByte) {
  std::vector<std::string> values;
  for (int i = 0; i < 256; ++i) values.push_back(std::string(6, static_cast<char>(i)));
  LogMasker masker(values);
  std::string text = "x" + std::string(6, '\0') + "y" + std::string(7, '\xFF');
  EXPECT_EQ(masker.mask(text), "x" + kMark + "y" + kMark + "\xFF");
}

}  // namespace
}  // namespace halvik::core
