#pragma once

// The conversation task: the one place that decides what the assistant
// answers in the voice channel. Every final transcript is classified; it is
// dropped, waited on briefly after a lone wake word (with the earcon), put to
// the voice worker as an "addressed" question, turned into a stop, or handed
// to the response policy, whose actions the task carries out (spoken answers,
// cancellations, missed requests, rankings). Every event, once handled, goes
// on unchanged to the dashboard's event stream.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "conversation/calls.hpp"
#include "conversation/chat_requests.hpp"
#include "conversation/events.hpp"
#include "conversation/policy.hpp"
#include "worker/worker_client.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::conversation {

// What the task uses of the Discord side.
class VoicePort {
 public:
  virtual ~VoicePort() = default;
  // The heard people in the bot's voice channel (user ID, display name).
  virtual std::vector<std::pair<uint64_t, std::string>> voice_members() = 0;
  virtual uint64_t stop_speaking() = 0;
  // The speech request id, or none when the bot is in no voice channel.
  virtual std::optional<std::string> queue_answer(uint64_t user, const std::string& text,
                                                  TurnTimes times) = 0;
  virtual void cancel_answer(const std::string& id) = 0;
  virtual std::optional<std::string> queue_clip() = 0;
  // The worker link's messages; true when handed to a live connection.
  virtual bool send_addressed(const std::string& id, uint64_t user, const std::string& text,
                              uint64_t people, uint64_t callers) = 0;
  virtual bool send_prepare(uint64_t user, const std::string& text) = 0;
  virtual bool send_rank(const std::string& id,
                         const std::vector<worker::RankCandidate>& candidates) = 0;
};

// An utterance whose "addressed" question to the worker is open; it expires
// 5 seconds after started_at.
struct AddressedCheck {
  VoiceRequest request;
  Instant started_at;
};

// A lone wake word waiting for the rest of the sentence; no deadline while
// the person speaks again.
struct FollowUp {
  VoiceRequest request;
  std::optional<Instant> deadline;
};

// A request that got no answer.
struct MissedRequest {
  Instant at;
  uint64_t speaker = 0;
  uint64_t chars = 0;  // Unicode scalar values of its text
  SkipReason reason = SkipReason::Busy;
};

inline constexpr size_t kMissedKept = 100;

// The newest missed requests, oldest first; the services status reads it too.
struct MissedRequests {
  std::mutex mutex;
  std::deque<MissedRequest> list;
};

struct ConversationState {
  PolicyState policy;
  CallSettings voice_settings;
  std::shared_ptr<VoicePort> core;
  const base::Clock* clock = nullptr;
  std::map<uint64_t, std::string> answering;  // request number -> speech request id
  std::map<std::string, uint64_t> speeches;   // speech request id -> request number
  std::map<std::string, AddressedCheck> addressed_checks;
  std::shared_ptr<MissedRequests> missed;
  std::map<uint64_t, uint32_t> open_utterance;  // user -> utterance number
  std::map<uint64_t, FollowUp> follow_ups;
  std::set<uint64_t> earcon_played;  // request numbers
  uint64_t counter = 0;              // the last request number given out
  // The chat road: its settings (no channel answers until set_call_settings),
  // the open requests by reply id, and its way to Discord.
  ChatCallSettings chat_settings;
  std::map<std::string, ChatRequest> chat_requests;
  std::shared_ptr<ChatPort> chat;
};

inline constexpr std::chrono::seconds kAddressedWait{5};

// The initial state. `clock` must outlive the task.
ConversationState new_conversation(std::shared_ptr<VoicePort> core, const base::Clock& clock,
                                   CallSettings voice_settings, ResponseSettings response);

using ConversationEvents = base::ChannelReceiver<ConversationEvent>;
using DashboardSender = base::ChannelSender<ConversationEvent>;

// Runs until every sender of `events` is gone (or the task is aborted).
boost::asio::awaitable<void> conversation_task(ConversationState state, ConversationEvents events,
                                               DashboardSender dashboard);

// One event, handled at `now` (the task's step without the dashboard).
void handle_event(ConversationState& state, const ConversationEvent& event, Instant now);
// The timer step at `now`.
void timer_step(ConversationState& state, Instant now);
// When the task wants the next timer step; none when nothing waits.
std::optional<Instant> wake_deadline(const ConversationState& state);

// Ends everything that waits: follow-ups, the policy's queue, earcon marks,
// addressed checks.
void stop_requests(ConversationState& state, Instant now);
void apply_policy_output(ConversationState& state, PolicyActions actions, Instant now);
void play_earcon(VoicePort& core);

}  // namespace halvik::conversation
