#include "conversation/conversation_task.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "base/clock.hpp"
#include "base/decimal.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/log.hpp"

namespace halvik::conversation {
namespace {

namespace asio = boost::asio;

template <class F>
void debug(F&& make) {
  core::log_debug("conversation", std::forward<F>(make));
}

void release(ConversationState& state, uint64_t user, Instant now) {
  apply_policy_output(state, release_speaker(state.policy, user, now), now);
}

void enqueue(ConversationState& state, VoiceRequest request, Instant now) {
  apply_policy_output(state, enqueue_request(state.policy, std::move(request), now), now);
}

// "{} {}" with the waiting follow-up's text, else the text itself.
std::string with_follow_up(const ConversationState& state, uint64_t user, const std::string& text) {
  auto it = state.follow_ups.find(user);
  if (it == state.follow_ups.end()) return text;
  return fmt::format("{} {}", it->second.request.text, text);
}

void on_partial(ConversationState& state, const Partial& e) {
  if (!state.answering.empty()) return;
  const uint64_t user = e.utterance.user;
  const std::string text = with_follow_up(state, user, e.text);
  const Call call = classify_call(state.voice_settings, user, text);
  if (call.kind == Call::Kind::Request && !is_lone_wake_word(state.voice_settings, text)) {
    (void)state.core->send_prepare(user, text);
  }
}

void on_lone_wake_word(ConversationState& state, VoiceRequest request, Instant now) {
  const uint64_t user = request.speaker;
  const bool going_on = state.open_utterance.contains(user);
  debug([&] {
    return fmt::format("wake word alone req={} speaker={} going_on={}", request.number, user,
                       going_on);
  });
  if (!going_on) release(state, user, now);
  if (state.voice_settings.earcon && state.answering.empty() &&
      state.earcon_played.insert(request.number).second) {
    play_earcon(*state.core);
  }
  request.direct = true;
  std::optional<Instant> deadline;
  if (!going_on) deadline = now + state.voice_settings.follow_up;
  state.follow_ups.insert_or_assign(user, FollowUp{std::move(request), deadline});
}

void on_addressed(ConversationState& state, VoiceRequest request, Instant now) {
  std::vector<uint64_t> people;
  for (const auto& [id, name] : state.core->voice_members()) people.push_back(id);
  if (std::find(people.begin(), people.end(), request.speaker) == people.end()) {
    people.push_back(request.speaker);
  }
  const uint64_t callers =
      state.voice_settings.designated_only ? state.voice_settings.designated.size() : people.size();
  if (people.size() < 2) {
    debug([&] { return fmt::format("addressed req={} alone with halvik", request.number); });
    request.direct = false;
    enqueue(state, std::move(request), now);
    return;
  }
  const std::string id = fmt::format("q{}", request.number);
  if (!state.core->send_addressed(id, request.speaker, request.text, people.size(), callers)) {
    release(state, request.speaker, now);
    return;
  }
  state.addressed_checks.insert_or_assign(id, AddressedCheck{std::move(request), now});
}

void on_final(ConversationState& state, const Final& e, Instant now) {
  const uint64_t user = e.utterance.user;
  if (auto it = state.open_utterance.find(user);
      it != state.open_utterance.end() && it->second == e.utterance.utt) {
    state.open_utterance.erase(it);
  }
  std::string text = e.text;
  bool earcon_carried = false;
  if (auto it = state.follow_ups.find(user); it != state.follow_ups.end()) {
    text = fmt::format("{} {}", it->second.request.text, e.text);
    earcon_carried = state.earcon_played.erase(it->second.request.number) > 0;
    state.follow_ups.erase(it);
  }
  state.counter += 1;
  const uint64_t number = state.counter;
  if (earcon_carried) state.earcon_played.insert(number);

  VoiceRequest request;
  request.text = text;
  const auto wait = std::chrono::milliseconds(e.wait_ms);
  request.heard_at = now.time_since_epoch() >= wait ? now - wait : now;
  request.received_at = now;
  request.number = number;
  request.speaker = user;
  request.direct = false;

  const Call call = classify_call(state.voice_settings, user, text);
  debug([&] {
    return fmt::format("final speaker={} req={} call={}", user, number, call_text(call));
  });
  switch (call.kind) {
    case Call::Kind::Ignore:
      release(state, user, now);
      break;
    case Call::Kind::Request:
      if (!call.direct) {
        enqueue(state, std::move(request), now);
      } else if (!is_lone_wake_word(state.voice_settings, text)) {
        request.direct = true;
        enqueue(state, std::move(request), now);
      } else {
        on_lone_wake_word(state, std::move(request), now);
      }
      break;
    case Call::Kind::Ask:
      on_addressed(state, std::move(request), now);
      break;
    case Call::Kind::Stop:
      (void)state.core->stop_speaking();
      stop_requests(state, now);
      release(state, user, now);
      break;
  }
}

void on_answer_done(ConversationState& state, const AnswerDone& e, Instant now) {
  auto it = state.speeches.find(e.id);
  if (it == state.speeches.end()) return;
  const uint64_t number = it->second;
  state.speeches.erase(it);
  state.answering.erase(number);
  debug([&] {
    return fmt::format("answer req={} done played={} cancelled={} failed={}", number, e.played,
                       e.cancelled, e.failed);
  });
  apply_policy_output(state, answer_finished(state.policy, number, now), now);
}

void on_addressed_result(ConversationState& state, const AddressedResult& e, Instant now) {
  auto it = state.addressed_checks.find(e.id);
  if (it == state.addressed_checks.end()) return;
  AddressedCheck check = std::move(it->second);
  state.addressed_checks.erase(it);
  const bool accepted = e.yes && now < check.started_at + kAddressedWait;
  debug([&] { return fmt::format("addressed req={} yes={}", check.request.number, accepted); });
  if (accepted) {
    enqueue(state, std::move(check.request), now);
  } else {
    release(state, check.request.speaker, now);
  }
}

void on_rank_result(ConversationState& state, const RankResult& e, Instant now) {
  if (e.id.empty() || e.id.front() != 'k') return;
  const auto ranking = base::parse_u64(std::string_view(e.id).substr(1));
  if (!ranking) return;
  std::vector<uint64_t> order;
  for (const std::string& entry : e.order) {
    if (auto n = base::parse_u64(entry)) order.push_back(*n);
  }
  apply_policy_output(state, apply_rank(state.policy, *ranking, order, now), now);
}

void on_worker_disconnected(ConversationState& state) {
  state.open_utterance.clear();
  for (const auto& [user, follow_up] : state.follow_ups) {
    state.earcon_played.erase(follow_up.request.number);
  }
  state.follow_ups.clear();
}

// Waits for the next event or the deadline, whichever comes first; an event
// that arrives together with the deadline is never lost.
struct Wakeup {
  std::optional<ConversationEvent> event;
  bool closed = false;
};

asio::awaitable<Wakeup> next_wakeup(const ConversationEvents& events, const base::Clock& clock,
                                    std::optional<Instant> deadline) {
  if (deadline && clock.now() >= *deadline) co_return Wakeup{};
  if (auto ready = events.try_recv()) co_return Wakeup{std::move(ready), false};
  if (!deadline) {
    std::optional<ConversationEvent> event = co_await events.recv();
    const bool closed = !event;
    co_return Wakeup{std::move(event), closed};
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto receive = asio::co_spawn(ex, events.recv(), asio::deferred);
  auto sleep = asio::co_spawn(ex, base::sleep_until(clock, *deadline), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(sleep));
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, receive_error, event, sleep_error] = co_await std::move(wait);
  (void)order;
  (void)sleep_error;
  if (!receive_error) {
    const bool closed = !event;
    co_return Wakeup{std::move(event), closed};
  }
  co_return Wakeup{};
}

}  // namespace

ConversationState new_conversation(std::shared_ptr<VoicePort> core, const base::Clock& clock,
                                   CallSettings voice_settings, ResponseSettings response) {
  ConversationState state;
  state.policy = new_policy(std::move(response));
  state.voice_settings = std::move(voice_settings);
  state.core = std::move(core);
  state.clock = &clock;
  state.missed = std::make_shared<MissedRequests>();
  return state;
}

void play_earcon(VoicePort& core) { (void)core.queue_clip(); }

void apply_policy_output(ConversationState& state, PolicyActions actions, Instant now) {
  for (PolicyAction& action : actions) {
    if (auto* answer = std::get_if<PolicyAction::Answer>(&action.value)) {
      VoiceRequest& request = answer->request;
      if (state.voice_settings.earcon) {
        if (state.earcon_played.erase(request.number) == 0) (void)state.core->queue_clip();
      }
      std::optional<std::string> id = state.core->queue_answer(
          request.speaker, request.text, TurnTimes{request.heard_at, request.received_at});
      if (!id) {
        apply_policy_output(state, answer_finished(state.policy, request.number, now), now);
        continue;
      }
      debug([&] {
        return fmt::format("answer req={} speaker={} speech={}", request.number, request.speaker,
                           *id);
      });
      state.speeches[*id] = request.number;
      state.answering[request.number] = *id;
    } else if (auto* cancel = std::get_if<PolicyAction::Cancel>(&action.value)) {
      auto it = state.answering.find(cancel->number);
      if (it == state.answering.end()) continue;
      const std::string id = std::move(it->second);
      state.answering.erase(it);
      state.speeches.erase(id);
      state.core->cancel_answer(id);
    } else if (auto* missed = std::get_if<PolicyAction::Missed>(&action.value)) {
      const VoiceRequest& request = missed->request;
      state.earcon_played.erase(request.number);
      debug([&] {
        return fmt::format("missed req={} speaker={} reason={}", request.number, request.speaker,
                           skip_reason_log_name(missed->reason));
      });
      std::lock_guard lock(state.missed->mutex);
      if (state.missed->list.size() >= kMissedKept) state.missed->list.pop_front();
      state.missed->list.push_back(
          MissedRequest{now, request.speaker, base::count_scalars(request.text), missed->reason});
    } else if (auto* rank = std::get_if<PolicyAction::Rank>(&action.value)) {
      std::vector<worker::RankCandidate> candidates;
      for (const VoiceRequest& r : rank->candidates) {
        candidates.push_back(worker::RankCandidate{std::to_string(r.number), r.speaker, r.text});
      }
      debug(
          [&] { return fmt::format("rank k{} candidates={}", rank->ranking, candidates.size()); });
      (void)state.core->send_rank(fmt::format("k{}", rank->ranking), candidates);
    }
  }
}

void stop_requests(ConversationState& state, Instant now) {
  state.follow_ups.clear();
  apply_policy_output(state, stop_queue(state.policy), now);
  state.earcon_played.clear();
  auto checks = std::exchange(state.addressed_checks, {});
  for (auto& [id, check] : checks) release(state, check.request.speaker, now);
}

void handle_event(ConversationState& state, const ConversationEvent& event, Instant now) {
  if (std::holds_alternative<Reset>(event)) {
    state.open_utterance.clear();
    stop_requests(state, now);
  } else if (std::holds_alternative<Stop>(event)) {
    stop_requests(state, now);
  } else if (const auto* start = std::get_if<SpeechStart>(&event)) {
    const uint64_t user = start->utterance.user;
    speaker_started(state.policy, user);
    state.open_utterance[user] = start->utterance.utt;
    if (auto it = state.follow_ups.find(user); it != state.follow_ups.end()) {
      it->second.deadline.reset();
    }
  } else if (const auto* end = std::get_if<SpeakingEnd>(&event)) {
    speaker_stopped(state.policy, end->user, now);
  } else if (const auto* partial = std::get_if<Partial>(&event)) {
    on_partial(state, *partial);
  } else if (const auto* final = std::get_if<Final>(&event)) {
    on_final(state, *final, now);
  } else if (const auto* done = std::get_if<AnswerDone>(&event)) {
    on_answer_done(state, *done, now);
  } else if (const auto* addressed = std::get_if<AddressedResult>(&event)) {
    on_addressed_result(state, *addressed, now);
  } else if (const auto* rank = std::get_if<RankResult>(&event)) {
    on_rank_result(state, *rank, now);
  } else if (std::holds_alternative<WorkerDisconnected>(event)) {
    on_worker_disconnected(state);
  } else if (const auto* chat = std::get_if<ChatMessage>(&event)) {
    on_chat_message(state, *chat, now);
  } else if (const auto* reply = std::get_if<ReplyText>(&event)) {
    on_reply_text(state, *reply, now);
  }
  // BotIdentity, VoiceJoined, AnswerStarted and AnswerQueued are only passed
  // on.
}

void timer_step(ConversationState& state, Instant now) {
  for (auto it = state.addressed_checks.begin(); it != state.addressed_checks.end();) {
    if (now < it->second.started_at + kAddressedWait) {
      ++it;
      continue;
    }
    AddressedCheck check = std::move(it->second);
    it = state.addressed_checks.erase(it);
    debug([&] { return fmt::format("addressed req={} timed out", check.request.number); });
    release(state, check.request.speaker, now);
  }
  for (auto it = state.follow_ups.begin(); it != state.follow_ups.end();) {
    if (!it->second.deadline || *it->second.deadline > now) {
      ++it;
      continue;
    }
    VoiceRequest request = std::move(it->second.request);
    it = state.follow_ups.erase(it);
    debug([&] { return fmt::format("wake word alone req={} answered alone", request.number); });
    enqueue(state, std::move(request), now);
  }
  apply_policy_output(state, policy_timer(state.policy, now), now);
}

std::optional<Instant> wake_deadline(const ConversationState& state) {
  std::optional<Instant> deadline = policy_deadline(state.policy);
  auto consider = [&](Instant at) {
    if (!deadline || at < *deadline) deadline = at;
  };
  for (const auto& [id, check] : state.addressed_checks)
    consider(check.started_at + kAddressedWait);
  for (const auto& [user, follow_up] : state.follow_ups) {
    if (follow_up.deadline) consider(*follow_up.deadline);
  }
  return deadline;
}

asio::awaitable<void> conversation_task(ConversationState state, ConversationEvents events,
                                        DashboardSender dashboard) {
  const base::Clock& clock = *state.clock;
  for (;;) {
    const std::optional<Instant> deadline = wake_deadline(state);
    Wakeup wakeup = co_await next_wakeup(events, clock, deadline);
    if (wakeup.closed) co_return;
    if (!wakeup.event) {
      timer_step(state, clock.now());
      continue;
    }
    handle_event(state, *wakeup.event, clock.now());
    dashboard.send(std::move(*wakeup.event));
  }
}

}  // namespace halvik::conversation
