// What each message of the worker causes once a session is live.

#include <fmt/format.h>

#include "core/log.hpp"
#include "worker/audio_frames.hpp"
#include "worker/worker_client_state.hpp"

namespace halvik::worker {

// Taking the id makes the end of a speech count once: a repeated tts_done, or one after the id was
// failed, gives none.
std::optional<WorkerEvent> finish_speech(WorkerClient& client, const TtsDone& done) {
  if (!client.take_pending(done.id)) return std::nullopt;
  return WorkerEvent(done);
}

// Returns the last event for the caller to emit. For a pending speech the error is emitted here
// first, so the receiver sees the error and then the failed end.
WorkerEvent on_worker_error(WorkerClient& client, const WorkerError& error) {
  core::log(core::LogLevel::error, "worker",
            fmt::format("voice worker error {} id={}", error.code, error.id.value_or("-")));
  // take_pending stands last so that it runs only for these two codes with an id; another error
  // leaves the speech pending.
  if ((error.code == "brain_unavailable" || error.code == "tts_unavailable") && error.id &&
      client.take_pending(*error.id)) {
    client.emit(error);
    return failed_tts_done(*error.id);
  }
  return error;
}

namespace {

template <class Record>
void emit_record(WorkerClient& client, std::optional<Record> record) {
  if (record) client.emit(std::move(*record));
}

}  // namespace

// Text that does not parse, has no type or lacks a usable record is dropped without an event.
void dispatch_text(WorkerClient& client, std::string_view text) {
  auto parsed = parse_worker_text(text);
  if (!parsed) return;
  const Json& m = *parsed;
  auto type = message_type(m);
  if (!type) return;
  const std::string& t = *type;

  if (t == "final") return emit_record(client, read_final(m));
  if (t == "partial") return emit_record(client, read_partial(m));
  if (t == "speech_start") return emit_record(client, read_speech_start(m));
  if (t == "chat_action") return emit_record(client, read_chat_action(m));
  if (t == "note_action") return emit_record(client, read_note_action(m));
  if (t == "screen_action") return emit_record(client, read_screen_action(m));
  if (t == "schedule_action") return emit_record(client, read_schedule_action(m));
  if (t == "tts_done") {
    auto done = read_tts_done(m);
    if (!done) return;
    if (auto event = finish_speech(client, *done)) client.emit(std::move(*event));
    return;
  }
  if (t == "error") {
    auto error = read_worker_error(m);
    if (!error) return;
    client.emit(on_worker_error(client, *error));
    return;
  }
  if (t == "reply_text") {
    auto r = read_reply_text(m);
    // A failed reply will bring no speech, so its pending id is ended as well, after the text. If
    // the id was not pending, ReplyText goes out alone with its failed flag.
    if (r.failed && client.take_pending(r.id)) {
      client.emit(ReplyText{r.id, r.text, true});
      client.emit(failed_tts_done(r.id));
      return;
    }
    client.emit(ReplyText{std::move(r.id), std::move(r.text), r.failed});
    return;
  }
  if (t == "rank_result") {
    auto r = read_rank_result(m);
    client.emit(RankResult{std::move(r.id), std::move(r.order)});
    return;
  }
  if (t == "addressed_result") {
    auto r = read_addressed_result(m);
    client.emit(AddressedResult{std::move(r.id), r.yes});
    return;
  }
  if (t == "llm_idle") {
    // Produces no event; it wakes the coroutines in wait_llm_idle instead.
    if (auto id = read_llm_idle(m)) client.raise_llm_idle(*id);
    return;
  }
  // Anything else, hello_ok included, is dropped.
}

void dispatch_binary(WorkerClient& client, std::string_view bytes) {
  if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != 2) return;
  auto frame = decode_speech_frame(bytes);
  if (!frame) return;
  // Looks the id up without taking it, since more chunks may follow; tts_done removes it. Audio
  // arriving after that is dropped.
  if (!client.link.with(
          [&](const LinkState& l) { return l.pending_speech.count(frame->id) != 0; })) {
    return;
  }
  client.emit(TtsAudio{std::move(frame->id), frame->chunk, std::move(frame->payload)});
}

}  // namespace halvik::worker
