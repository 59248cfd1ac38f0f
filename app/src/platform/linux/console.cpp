#include "platform/console.hpp"

#include <iconv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace halvik::platform {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string locale_from_environment() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::string console_code_page_for_locale(std::string_view locale) {
  if (starts_with(locale, "ko")) return "CP949";
  if (starts_with(locale, "ja")) return "CP932";
  if (starts_with(locale, "zh_TW") || starts_with(locale, "zh_HK")) return "CP950";
  if (starts_with(locale, "zh")) return "CP936";
  return "CP437";
}

const std::string& console_code_page() {
  static const std::string page = console_code_page_for_locale(locale_from_environment());
  return page;
}

std::optional<std::string> decode_code_page(std::string_view bytes, std::string_view code_page) {
  if (bytes.empty()) return std::nullopt;
  Converter conv{std::string(code_page)};
  if (!conv.ok()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    size_t r = iconv(conv.get(), &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // A byte the code page cannot map (or an incomplete sequence at the end):
    // one replacement character, then go on after it.
    out.append("\xEF\xBF\xBD");
    ++in;
    --in_left;
    iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace halvik::platform
