#pragma once

// The console: text written by console programs in the system's console
// (OEM) code page, for programs that do not write UTF-8, and the
// application's own standard error.

#include <optional>
#include <string>
#include <string_view>

namespace halvik::platform {

// The name of the console code page for the user's locale, as the converter
// knows it: "CP949" for Korean, "CP932" for Japanese, "CP936" and "CP950"
// for Chinese, "CP437" otherwise. Read once per process from LC_ALL, else
// LC_CTYPE, else LANG.
const std::string& console_code_page();

// The code page for a locale name such as "ko_KR.UTF-8" (empty or "C": the
// default "CP437").
std::string console_code_page_for_locale(std::string_view locale);

// `bytes` converted from `code_page` to UTF-8. A byte sequence that the code
// page cannot map becomes U+FFFD, like the system converter does without its
// strict flag. None when the code page is unknown or the text is empty.
std::optional<std::string> decode_code_page(std::string_view bytes, std::string_view code_page);

// Writes all of `bytes` to the application's standard error, unbuffered.
// Failures are ignored (there is nowhere to report them).
void write_stderr(std::string_view bytes);

}  // namespace halvik::platform
