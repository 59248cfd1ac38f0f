#pragma once

// The events of the conversation task's input channel.
//
// Everything the conversation task learns arrives as one ConversationEvent:
// transcripts and speech boundaries relayed from the voice worker, the speech
// queue's reports about spoken answers, chat messages, and the bot's joins and
// leaves. The Discord side, above the conversation, sends them. Plain records
// only (no functions to link).
//
// The dashboard reads the same events after the conversation task has handled
// them. What it calls the bot's "ready" report is `BotIdentity`, the start of
// an answer's playing is `AnswerStarted`, the voice connection number is
// `VoiceJoined::session` (and `UtteranceInfo::voice_session` on captions), and
// the speech-end and transcript instants of a queued answer are
// `AnswerQueued::times`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvik::conversation {

// A point of the monotonic clock.
using Instant = std::chrono::steady_clock::time_point;

// Who said an utterance and which one it is.
struct UtteranceInfo {
  // The voice session number current when this utterance's speech start
  // arrived while the bot was in a voice channel; none when no start was
  // recorded.
  std::optional<uint64_t> voice_session;
  std::string name;  // display name of the speaker
  uint64_t user = 0;
  uint32_t utt = 0;  // the worker's utterance number

  friend bool operator==(const UtteranceInfo&, const UtteranceInfo&) = default;
};

// The two time points of a spoken request: when it was heard (handling of its
// final transcript less the transcript's wait) and when its final transcript
// was handled.
struct TurnTimes {
  Instant heard_at;
  Instant received_at;

  friend bool operator==(const TurnTimes&, const TurnTimes&) = default;
};

// One accepted new chat message.
struct ChatMessage {
  std::string name;  // nickname, else global display name, else user name
  std::string text;  // content as received
  std::string time;  // creation time as RFC 3339, empty when it cannot be formatted
  uint64_t channel = 0;
  uint64_t message_id = 0;
  uint64_t author = 0;
  bool bot = false;  // the author is a bot account
  bool own = false;  // the author is this bot (false while its user ID is unknown)

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// The bot has logged in and the gateway is ready.
struct BotIdentity {
  std::string tag;  // user name, then "#" and the discriminator when there is one
  uint64_t user = 0;

  friend bool operator==(const BotIdentity&, const BotIdentity&) = default;
};

// The bot joined a voice channel; every join has a new, increasing session.
struct VoiceJoined {
  uint64_t guild = 0;
  uint64_t channel = 0;
  uint64_t session = 0;

  friend bool operator==(const VoiceJoined&, const VoiceJoined&) = default;
};

// The bot left the voice channel and cleaned up.
struct Reset {
  std::string reason;  // "moved", "command", "shutdown" or "disconnected"
  uint64_t guild = 0;
  uint64_t channel = 0;

  friend bool operator==(const Reset&, const Reset&) = default;
};

struct SpeechStart {
  UtteranceInfo utterance;

  friend bool operator==(const SpeechStart&, const SpeechStart&) = default;
};

// A speaker fell silent (no audio for a while).
struct SpeakingEnd {
  uint64_t user = 0;

  friend bool operator==(const SpeakingEnd&, const SpeakingEnd&) = default;
};

struct Partial {
  UtteranceInfo utterance;
  std::string text;

  friend bool operator==(const Partial&, const Partial&) = default;
};

struct Final {
  UtteranceInfo utterance;
  std::string text;
  std::string end_reason;
  uint64_t audio_ms = 0;
  uint64_t wait_ms = 0;
  uint64_t stt_ms = 0;

  friend bool operator==(const Final&, const Final&) = default;
};

// The first chunk of a speech request began to play.
struct AnswerStarted {
  std::string id;  // speech request id "r{}"

  friend bool operator==(const AnswerStarted&, const AnswerStarted&) = default;
};

// A speech request left the speech queue.
struct AnswerDone {
  std::string id;
  uint32_t played = 0;
  bool cancelled = false;
  bool failed = false;

  friend bool operator==(const AnswerDone&, const AnswerDone&) = default;
};

// Stop speaking and end what waits.
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};

struct ReplyText {
  std::string id;
  std::string text;
  bool failed = false;

  friend bool operator==(const ReplyText&, const ReplyText&) = default;
};

struct AddressedResult {
  std::string id;
  bool yes = false;  // the worker said addressed and did not fail

  friend bool operator==(const AddressedResult&, const AddressedResult&) = default;
};

struct RankResult {
  std::string id;
  std::vector<std::string> order;  // empty when the worker failed

  friend bool operator==(const RankResult&, const RankResult&) = default;
};

struct WorkerDisconnected {
  friend bool operator==(const WorkerDisconnected&, const WorkerDisconnected&) = default;
};

// A spoken answer was asked of the voice worker and queued for playing.
struct AnswerQueued {
  std::string id;  // speech request id "r{}"
  TurnTimes times;
  uint64_t user = 0;

  friend bool operator==(const AnswerQueued&, const AnswerQueued&) = default;
};

// The alternatives in their fixed order: index() gives the kind's number.
using ConversationEvent =
    std::variant<BotIdentity, VoiceJoined, Reset, SpeechStart, SpeakingEnd, Partial, Final,
                 AnswerStarted, AnswerDone, Stop, ChatMessage, ReplyText, AddressedResult,
                 RankResult, WorkerDisconnected, AnswerQueued>;

}  // namespace halvik::conversation
