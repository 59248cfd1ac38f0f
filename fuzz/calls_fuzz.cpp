// Chat text classified as a call to the assistant or not.

#include "conversation/calls.hpp"
#include "core/settings.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvik;
  // Built on the first input, then reused unchanged by later ones.
  static const core::CallSettings settings = core::default_call_settings();
  fuzz::Input in(data, size);
  // Read before the text because rest() copies from the current position: bytes 05 68 69 give
  // author 5 and "hi", and empty input gives author 0 and empty text.
  const std::uint64_t author = in.byte();
  const std::string text = in.rest();
  auto call = conversation::classify_call(settings, author, text);
  (void)conversation::call_text(call);
  (void)conversation::normalize_call_text(text);
  (void)conversation::is_lone_wake_word(settings, text);
  return 0;
}
