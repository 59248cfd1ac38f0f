/*
 * Decodes the text scalar by scalar and holds each space back until another character follows,
 * which drops white space at the end.
 */
#include "schedule/text_rules.hpp"

#include "base/text.hpp"

namespace halvik::schedule {

std::string collapse_white_space(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = base::decode_utf8_scalar(text, i);
    if (base::is_white_space(c)) {
      // White space before the first character leaves no space behind.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return base::from_u32(out);
}

}  // namespace halvik::schedule
