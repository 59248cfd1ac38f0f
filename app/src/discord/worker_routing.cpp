/*
 * Takes events from the voice worker link one at a time and turns each into conversation events,
 * speech queue changes, answers to the worker or spawned tasks. worker_event_task awaits an event
 * and hands it to route_worker_event, which picks the matching Router overload. The utterance
 * events share core.utterances, a map from user ID and utterance number to the voice session: a
 * speech start fills it, partials read it, and a final reads and then erases its entry.
 */
#include "discord/worker_routing.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/clock.hpp"
#include "base/decimal.hpp"
#include "base/text.hpp"
#include "core/log.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/services.hpp"
#include "discord/voice_join.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;
namespace conv = conversation;

// Applies the operation and collects the resulting notices under one hold of the queue, then
// delivers them after the hold has ended, so delivery does not run with the queue held.
void run_speech(DiscordCore& core, auto&& operation) {
  std::vector<SpeechNotice> notices;
  core.speech_queue.with([&](SpeechQueue& queue) {
    operation(queue);
    notices = queue.take_notices();
  });
  deliver_speech_notices(std::move(notices), core.notice_targets());
}

// Cuts the wall time to whole seconds: 1000.9 s since the epoch becomes 1000.
int64_t unix_now(const DiscordCore& core) {
  return std::chrono::duration_cast<std::chrono::seconds>(core.clock.wall_now().time_since_epoch())
      .count();
}

// The person an action names: the display name of a user ID, else the text.
std::string person_name(DiscordCore& core, const std::string& user) {
  // Text that parses as a number is taken as a user ID, even if it was meant as a name.
  if (auto id = base::parse_u64(user)) return display_name(core, *id);
  return user;
}

// The result starts as an error and is replaced only when both the file and the service are
// present, so the worker gets an answer for this action ID either way.
void note_action(DiscordCore& core, const worker::NoteAction& action) {
  const auto* file = core.notes_file.get();
  Result<base::Json> result = Error("notes are not available");
  // The pointer and what it points to are both tested, because the call below dereferences twice.
  if (file && *file && core.notes_and_schedules) {
    result = core.notes_and_schedules->handle_note_action(
        **file, action, person_name(core, action.user), unix_now(core));
  }
  if (!result) {
    core::log_debug("conversation", [&] {
      return fmt::format("note {} {} refused: {}", action.action, action.id, result.error());
    });
  }
  worker::send_action_result(*core.worker_link, "note_action_result", action.id, result);
}

// Works like note_action, with the schedules file and its own result name.
void schedule_action(DiscordCore& core, const worker::ScheduleAction& action) {
  const auto* file = core.schedules_file.get();
  Result<base::Json> result = Error("schedules are not available");
  if (file && *file && core.notes_and_schedules) {
    result = core.notes_and_schedules->handle_schedule_action(
        **file, action, person_name(core, action.user), unix_now(core));
  }
  if (!result) {
    core::log_debug("schedule", [&] {
      return fmt::format("schedule {} {} refused: {}", action.action, action.id, result.error());
    });
  }
  worker::send_action_result(*core.worker_link, "schedule_action_result", action.id, result);
}

// Without the task object the refusal is sent at once; otherwise the spawned task takes over the
// action.
void chat_action(const std::shared_ptr<DiscordCore>& core, worker::ChatAction action) {
  std::shared_ptr<ActionTasks> tasks = core->action_tasks;
  if (!tasks) {
    worker::send_chat_action_result(*core->worker_link, action.id,
                                    Error("chat actions are not available"));
    return;
  }
  // The closure owns the core, the task object and the action, since the task outlives this call
  // and the event it came from.
  core->runtime->spawn("chat action", [core, tasks, action = std::move(action)]() {
    return tasks->chat_action_task(core, action);
  });
}

void screen_action(const std::shared_ptr<DiscordCore>& core, worker::ScreenAction action) {
  std::shared_ptr<ActionTasks> tasks = core->action_tasks;
  if (!tasks) {
    worker::send_action_result(*core->worker_link, "screen_action_result", action.id,
                               Error("screen actions are not available"));
    return;
  }
  core->runtime->spawn("screen action", [core, tasks, action = std::move(action)]() {
    return tasks->screen_action_task(core, action);
  });
}

// Offers the reply to a scheduled task waiting for this ID first, and to the conversation only if
// there is none. The text is moved only in the branch that found a waiter, so it is still intact
// for the conversation otherwise.
void reply_text(DiscordCore& core, worker::ReplyText reply) {
  core::log_debug("voice", [&] {
    return fmt::format("reply {} chars={} failed={}", reply.id, base::count_scalars(reply.text),
                       reply.failed);
  });
  const bool waited = core.task_reply_waiters.with(
      [&](std::map<std::string, std::unique_ptr<ReplyTextWaiter>, std::less<>>& waiters) {
        auto it = waiters.find(reply.id);
        if (it == waiters.end()) return false;
        // The entry is removed along with its waiter, so a second reply with the same ID would go
        // to the conversation. A failed reply is delivered as an empty string, and an entry
        // holding a null waiter still uses up the reply.
        std::unique_ptr<ReplyTextWaiter> waiter = std::move(it->second);
        waiters.erase(it);
        // The hand-over never waits, so it may happen under the lock.
        if (waiter) waiter->deliver(reply.failed ? std::string() : std::move(reply.text));
        return true;
      });
  if (!waited) {
    send_conversation(core,
                      conv::ReplyText{std::move(reply.id), std::move(reply.text), reply.failed});
  }
}

// Visitor with an overload for each event alternative. The overloads take non-const references so
// that they can move strings and audio out of the event, and the core reference is valid only
// during the visit.
struct Router {
  const std::shared_ptr<DiscordCore>& core;

  void operator()(worker::Connected&) {
    report_chat_channels(*core);
    report_voice(*core);
    speak_join_notice(*core);
  }
  void operator()(worker::Disconnected&) {
    // Entries otherwise go one by one, at a final or at a speech start outside a call, so this
    // drops the utterances whose final has not come.
    core->utterances.with([](auto& u) { u.clear(); });
    // Each waiting scheduled task sees its wait end without a reply.
    auto waiters = core->task_reply_waiters.with([](auto& w) { return std::exchange(w, {}); });
    // The map was swapped out under the lock, so the waiters are destroyed here with the lock
    // released.
    waiters.clear();
    send_conversation(*core, conv::WorkerDisconnected{});
  }
  void operator()(worker::SpeechStart& e) {
    // Must come before the lookup, which would otherwise miss the session of this utterance.
    remember_utterance(*core, e.speaker, e.utt);
    if (auto info = utterance_info(*core, e.speaker, e.utt)) {
      send_conversation(*core, conv::SpeechStart{std::move(*info)});
    }
  }
  void operator()(worker::Partial& e) {
    if (auto info = utterance_info(*core, e.speaker, e.utt)) {
      send_conversation(*core, conv::Partial{std::move(*info), std::move(e.text)});
    }
  }
  void operator()(worker::Final& e) { forward_final(*core, e); }
  void operator()(worker::TtsAudio& e) {
    // The payload is copied into the sample container before the queue is held, and only a move
    // happens inside.
    Pcm pcm(e.payload.begin(), e.payload.end());
    e.payload.clear();
    run_speech(*core, [&](SpeechQueue& q) { q.add_chunk(e.id, e.chunk, std::move(pcm)); });
  }
  void operator()(worker::TtsDone& e) {
    run_speech(*core, [&](SpeechQueue& q) { q.finish_synthesis(e.id, e.failed); });
  }
  // Chat and screen actions are moved because their tasks outlive the event; note and schedule
  // actions finish within the call and are passed by reference.
  void operator()(worker::ChatAction& e) { chat_action(core, std::move(e)); }
  void operator()(worker::ScreenAction& e) { screen_action(core, std::move(e)); }
  void operator()(worker::NoteAction& e) { note_action(*core, e); }
  void operator()(worker::ScheduleAction& e) { schedule_action(*core, e); }
  void operator()(worker::ReplyText& e) { reply_text(*core, std::move(e)); }
  void operator()(worker::AddressedResult& e) {
    send_conversation(*core, conv::AddressedResult{std::move(e.id), e.yes});
  }
  void operator()(worker::RankResult& e) {
    send_conversation(*core, conv::RankResult{std::move(e.id), std::move(e.order)});
  }
  // The link has logged the worker's error and finished any speech it names.
  void operator()(worker::WorkerError&) {}
};

}  // namespace

void remember_utterance(DiscordCore& core, const std::string& speaker, uint32_t utt) {
  const auto user = base::parse_u64(speaker);
  if (!user) return;
  const bool in_voice =
      core.current_voice.with([](const std::optional<CurrentVoice>& v) { return v.has_value(); });
  const uint64_t session = core.voice_session.load();
  core.utterances.with([&](auto& utterances) {
    // Overwrites, so an utterance number used again takes the current session instead of the
    // earlier one.
    if (in_voice) {
      utterances.insert_or_assign(std::pair{*user, utt}, session);
    } else {
      // Outside a call a leftover entry for the same key must go, or utterance_info would report
      // its old session.
      utterances.erase(std::pair{*user, utt});
    }
  });
}

// Gives nothing only when the speaker is not a number. An unknown utterance still yields a result,
// with an empty session: speaker "42", utterance 7 stored under session 3 gives session 3, and
// after the entry is erased gives none.
std::optional<conv::UtteranceInfo> utterance_info(DiscordCore& core, const std::string& speaker,
                                                  uint32_t utt) {
  const auto user = base::parse_u64(speaker);
  if (!user) return std::nullopt;
  std::optional<uint64_t> session = core.utterances.with([&](auto& utterances) {
    auto it = utterances.find(std::pair{*user, utt});
    return it == utterances.end() ? std::optional<uint64_t>() : std::optional(it->second);
  });
  return conv::UtteranceInfo{session, display_name(core, *user), *user, utt};
}

void forward_final(DiscordCore& core, const worker::Final& final) {
  core::log_debug("voice", [&] {
    return fmt::format("final speaker={} utt={} reason={} chars={} audio_ms={} wait_ms={}",
                       final.speaker, final.utt, final.end_reason, base::count_scalars(final.text),
                       final.audio_ms, final.wait_ms);
  });
  // Read before the erase below, which removes the session this lookup needs.
  auto info = utterance_info(core, final.speaker, final.utt);
  if (const auto user = base::parse_u64(final.speaker)) {
    core.utterances.with([&](auto& utterances) { utterances.erase(std::pair{*user, final.utt}); });
  }
  if (!info) return;
  send_conversation(core, conv::Final{std::move(*info), final.text, final.end_reason,
                                      final.audio_ms, final.wait_ms, final.stt_ms});
}

// Takes the event by value, and visits it as an lvalue, so the handlers can empty it freely.
void route_worker_event(const std::shared_ptr<DiscordCore>& core, worker::WorkerEvent event) {
  std::visit(Router{core}, event);
}

asio::awaitable<void> worker_event_task(std::weak_ptr<DiscordCore> weak,
                                        std::shared_ptr<worker::WorkerEventReceiver> events) {
  for (;;) {
    if (weak.expired()) co_return;
    // Only the weak pointer is held during this wait, so an idle task does not keep the core
    // alive. An empty result means the channel has closed.
    std::optional<worker::WorkerEvent> event = co_await events->recv();
    if (!event) co_return;
    // The strong reference lasts for this one event and is released before the next wait.
    std::shared_ptr<DiscordCore> core = weak.lock();
    if (!core) co_return;
    route_worker_event(core, std::move(*event));
  }
}

}  // namespace halvik::discord
