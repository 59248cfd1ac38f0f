// Log text from outside (worker lines, messages with secrets in them):
// masking and redaction, and the dates in log and journal file names.

#include "core/activity.hpp"
#include "core/log_mask.hpp"
#include "core/logs.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvik::core;
  halvik::fuzz::Input in(data, size);
  std::vector<std::string> secrets;
  for (int n = in.byte() % 4; n > 0; --n) secrets.emplace_back(in.line());
  const std::string_view text = in.rest_view();
  const std::string redacted = redact(text, secrets);
  // One value that shares no byte with the mark never survives masking.
  if (secrets.size() == 1 && secrets[0].size() >= kMinSecretBytes &&
      secrets[0].find_first_of(kSecretMark) == std::string::npos &&
      redacted.find(secrets[0]) != std::string::npos) {
    halvik::fuzz::fail();
  }
  (void)replace_values_in_order(text, secrets);
  (void)mask_tokens(text);
  (void)log_file_date(text);
  (void)activity_file_date(text);
  return 0;
}
