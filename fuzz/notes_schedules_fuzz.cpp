// config/notes.json and config/schedules.json as a user or another program
// may leave them (the first byte picks the file): a file that reads is
// written back, and what is written must read again.

#include "fuzz_input.hpp"
#include "schedule/notes.hpp"
#include "schedule/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvik::fuzz::Input in(data, size);
  const bool notes = in.byte() % 2 == 0;
  const std::string text = in.rest();
  if (notes) {
    auto file = halvik::schedule::parse_notes_file(text);
    if (!file) return 0;
    const std::string written = halvik::schedule::notes_file_text(*file);
    auto again = halvik::schedule::parse_notes_file(written);
    if (!again) __builtin_trap();
  } else {
    auto file = halvik::schedule::parse_schedules_file(text);
    if (!file) return 0;
    const std::string written = halvik::schedule::schedules_file_text(*file);
    auto again = halvik::schedule::parse_schedules_file(written);
    if (!again) __builtin_trap();
  }
  return 0;
}
