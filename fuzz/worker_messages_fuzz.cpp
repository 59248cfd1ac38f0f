// Text messages of the voice worker, read as every kind of record.

#include "fuzz_input.hpp"
#include "worker/worker_records.hpp"

// Parses the input once and hands the same message to every reader without looking at its type, so
// each reader also meets records meant for another. The results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvik::worker;
  halvik::fuzz::Input in(data, size);
  auto message = parse_worker_text(in.rest_view());
  // Text that does not parse stops here, since the readers take the parsed message.
  if (!message) return 0;
  (void)message_type(*message);
  (void)read_hello_ok(*message);
  (void)read_final(*message);
  (void)read_partial(*message);
  (void)read_speech_start(*message);
  (void)read_tts_done(*message);
  (void)read_worker_error(*message);
  (void)read_chat_action(*message);
  (void)read_note_action(*message);
  (void)read_screen_action(*message);
  (void)read_schedule_action(*message);
  (void)read_reply_text(*message);
  (void)read_rank_result(*message);
  (void)read_addressed_result(*message);
  (void)read_llm_idle(*message);
  return 0;
}
