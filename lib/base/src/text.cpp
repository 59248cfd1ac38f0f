/*
 * Checks, repairs, counts, trims, cuts and converts UTF-8 text. The functions that walk the text
 * do so through decode(), which moves forward on any input, so their loops end even on broken
 * bytes. Case changes and normal forms go through ICU's UTF-16 strings instead and come back as
 * UTF-8.
 */
#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace halvik::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `text[i]`, advancing `i`. An invalid sequence
// yields U+FFFD and advances past its maximal subpart (at least one byte), as
// the Unicode Standard recommends (and as ICU and browsers do).
char32_t decode(std::string_view text, size_t& i, bool* invalid = nullptr) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // valid range of the second byte
  // C0 and C1 could only begin overlong forms and F5 to FF lie beyond Unicode, so they end in the
  // last branch along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    // A lower second byte would be an overlong form: E0 9F BF would spell U+07FF, which fits in
    // two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    if (invalid) *invalid = true;
    return kReplacement;
  }
  size_t k = i + 1;
  for (size_t n = 0; n < need; ++n, ++k) {
    unsigned char b = k < text.size() ? byte(k) : 0;
    unsigned char l = n == 0 ? lo : 0x80, h = n == 0 ? hi : 0xBF;
    if (k >= text.size() || b < l || b > h) {
      // The offending byte is left unread and decoded on its own next: E2 82 41 gives U+FFFD and
      // then "A".
      i = k;
      if (invalid) *invalid = true;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    c = (c << 6) | (b & 0x3F);
  }
  i = k;
  return c;
}

void encode(char32_t c, std::string& out) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them keeps the output valid
  // for any input.
  if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
  if (c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// `instance` is one of ICU's getters for a shared normalizer, which is not ours to delete. If ICU
// fails, the text comes back repaired but not normalized.
std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = instance(status);
  if (U_FAILURE(status) || n == nullptr) return to_valid_utf8(text);
  icu::UnicodeString out = n->normalize(to_icu(text), status);
  if (U_FAILURE(status)) return to_valid_utf8(text);
  return from_icu(out);
}

}  // namespace

// `i` must be below text.size(). `invalid` is set to true but never cleared, so the caller must
// start it at false; it tells a broken sequence from a real U+FFFD in the text.
char32_t decode_utf8_scalar(std::string_view text, size_t& i, bool* invalid) {
  return decode(text, i, invalid);
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    bool invalid = false;
    decode(text, i, &invalid);
    if (invalid) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Only a first guess: one bad byte becomes the three bytes of U+FFFD, so the result can outgrow
  // it.
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) encode(decode(text, i), out);
  return out;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  // There are never more scalar values than bytes, so this is enough room.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out.push_back(decode(text, i));
  return out;
}

std::string from_u32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) encode(c, out);
  return out;
}

size_t count_scalars(std::string_view text) {
  size_t n = 0, i = 0;
  while (i < text.size()) {
    decode(text, i);
    ++n;
  }
  return n;
}

// A scalar value above U+FFFF takes a surrogate pair and counts as two; a broken sequence counts
// as one, like its U+FFFD.
size_t count_utf16(std::string_view text) {
  size_t n = 0, i = 0;
  while (i < text.size()) n += decode(text, i) > 0xFFFF ? 2 : 1;
  return n;
}

bool is_white_space(char32_t c) {
  // The range test comes first because UChar32 is signed and a char32_t can hold values that do
  // not fit it.
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_letter_or_digit(char32_t c) { return c <= 0x10FFFF && u_isalnum(static_cast<UChar32>(c)); }

std::string trim_white_space(std::string_view text) {
  // Find the first and the end of the last non-space scalar value.
  size_t i = 0, begin = text.size(), end = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = decode(text, i);
    if (!is_white_space(c)) {
      // `begin` equal to text.size() means nothing was found yet, as no scalar value can start
      // there. Text of white space alone leaves it so, with `end` at 0.
      if (begin == text.size()) begin = start;
      end = i;
    }
  }
  if (begin >= end) return std::string();
  return to_valid_utf8(text.substr(begin, end - begin));
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  // The root locale makes the result the same on every machine; under a Turkish locale "I" would
  // become a dotless i.
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

std::string case_fold(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  // Folding is meant for comparing, not for display: "ß" becomes "ss".
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(s);
}

std::string nfc(std::string_view text) {
  return normalize(text, &icu::Normalizer2::getNFCInstance);
}

std::string nfkc(std::string_view text) {
  return normalize(text, &icu::Normalizer2::getNFKCInstance);
}

// Counts scalar values, not visible characters: an "e" followed by a combining accent uses up two
// of `max`.
std::string truncate_scalars(std::string_view text, size_t max) {
  size_t i = 0, n = 0;
  while (i < text.size() && n < max) {
    decode(text, i);
    ++n;
  }
  return to_valid_utf8(text.substr(0, i));
}

std::string truncate_utf8_bytes(std::string_view text, size_t max_bytes) {
  // Repair comes first because it can lengthen the text, and the limit applies to the repaired
  // bytes.
  std::string valid = to_valid_utf8(text);
  if (valid.size() <= max_bytes) return valid;
  // valid[cut] exists because the text is longer than the limit. With "€" (three bytes) and a
  // limit of 2, the cut steps from 2 to 0 and the result is empty.
  size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the cut scalar value.
  while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
  valid.resize(cut);
  return valid;
}

}  // namespace halvik::base
