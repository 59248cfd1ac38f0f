#pragma once

// The Discord side's shared state for one run of the services.
//
// Built once by new_discord_core at service start, before the conversation
// task and the Discord login; everything on the Discord side works through
// it. It is held by shared pointer: the services, the conversation task, the
// gateway event handler, the schedule delivery and each running chat or
// screen action hold it strongly; the playback task, the worker-event task,
// the voice receive handlers and the silence-flush tasks hold it weakly and
// end as soon as it is gone.
//
// The core has no mutex of its own. Fields set at construction never change;
// the others are each behind their own mutex (held for a few non-waiting
// steps, never two at once except where noted), in a once-settable slot or
// atomic.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "conversation/events.hpp"
#include "core/settings.hpp"
#include "discord/locked.hpp"
#include "discord/records.hpp"
#include "discord/speech_queue.hpp"
#include "worker/worker_client.hpp"

namespace boost::asio {
class io_context;
}

namespace discord_client {
class Cache;
class Gateway;
class RestClient;
struct User;
}  // namespace discord_client

namespace halvik::base {
class Clock;
}

namespace halvik::core {
class ActivityLog;
}

namespace halvik::discord {

class VoiceDriver;
class NotesAndSchedules;
class ActionTasks;
class ScreenControl;
struct CoreRuntime;

using ChatChannelEntry = core::ChatChannelEntry;
using ConversationEvents = base::ChannelReceiver<conversation::ConversationEvent>;

// A scheduled task waiting for the worker's reply text. Dropping it without
// a delivery tells the task that no reply will come.
class ReplyTextWaiter {
 public:
  virtual ~ReplyTextWaiter() = default;
  // The reply text, empty when the worker failed; never waits.
  virtual void deliver(std::string text) = 0;
};

struct DiscordCore {
  // Use new_discord_core, which also starts the core's tasks.
  DiscordCore(const base::Clock& clock, core::Settings settings, std::string bot_token,
              worker::WorkerClientRef worker_link, PlaybackSender playback,
              ConversationSender conversation);
  ~DiscordCore();
  DiscordCore(const DiscordCore&) = delete;
  DiscordCore& operator=(const DiscordCore&) = delete;

  // ---- Fixed for the run
  const base::Clock& clock;
  // The settings read at service start; later edits take effect at the next start.
  const core::Settings settings;
  // The gateway client's token: a secret, never logged.
  const std::string bot_token;
  const worker::WorkerClientRef worker_link;
  // Every ConversationEvent goes through it; the conversation task holds the
  // receiver. A send after the task has ended is dropped.
  ConversationSender conversation_tx;
  std::shared_ptr<VoiceDriver> voice_driver;
  // Channel ID -> entry; a later settings entry with the same ID wins.
  std::map<uint64_t, ChatChannelEntry> chat_registry;
  PlaybackSender playback_tx;
  std::shared_ptr<NotesAndSchedules> notes_and_schedules;
  std::shared_ptr<ActionTasks> action_tasks;
  // The PC control's screen work, for the screen actions.
  std::shared_ptr<ScreenControl> screen_control;

  // ---- Filled once, read without locking
  OnceSlot<std::shared_ptr<discord_client::RestClient>> rest;
  OnceSlot<std::shared_ptr<discord_client::Cache>> gateway_cache;
  // Held weakly: the gateway's event handler holds the core, so a strong
  // reference here would keep both alive after the run.
  OnceSlot<std::weak_ptr<discord_client::Gateway>> shard_manager;
  OnceSlot<uint64_t> bot_user_id;
  OnceSlot<std::shared_ptr<const std::filesystem::path>> schedules_file;
  OnceSlot<std::shared_ptr<const std::filesystem::path>> notes_file;
  OnceSlot<std::shared_ptr<core::ActivityLog>> activity_log;

  // ---- Each behind its own mutex
  Locked<HeardSpeakers> heard_speakers;
  Locked<SpeechQueue> speech_queue;
  Locked<std::optional<CurrentVoice>> current_voice;
  Locked<std::map<uint64_t, std::string>> display_names;
  // (user, utterance number) -> voice session the utterance began in.
  Locked<std::map<std::pair<uint64_t, uint32_t>, uint64_t>> utterances;
  Locked<std::map<std::string, std::unique_ptr<ReplyTextWaiter>, std::less<>>> task_reply_waiters;
  SpeechWaiters speech_waiters;
  TranscriptionNotice transcription_notice;

  // ---- Atomics
  // Raised by each successful join; utterances record it.
  std::atomic<uint64_t> voice_session{0};
  // The application's flags grant the message-content intent.
  std::atomic<bool> message_content{false};

  // The voice lock, the executor and the tasks the core started.
  std::unique_ptr<CoreRuntime> runtime;

  // Where delivered speech notices go.
  SpeechNoticeTargets notice_targets() {
    return SpeechNoticeTargets{speech_waiters, transcription_notice, conversation_tx};
  }
};

using DiscordCoreRef = std::shared_ptr<DiscordCore>;

// What the core uses of the neighbouring subsystems. An empty voice driver
// gets the real one (lib/discord's, with end-to-end encryption on).
struct DiscordCoreServices {
  std::shared_ptr<VoiceDriver> voice_driver;
  std::shared_ptr<NotesAndSchedules> notes_and_schedules;
  std::shared_ptr<ActionTasks> action_tasks;
  std::shared_ptr<ScreenControl> screen_control;
};

struct NewDiscordCore {
  DiscordCoreRef core;
  ConversationEvents events;
};

// Builds the core and starts its playback and worker-event tasks on `io`.
// `clock` must outlive the core and its tasks.
NewDiscordCore new_discord_core(boost::asio::io_context& io, const base::Clock& clock,
                                core::Settings settings, std::string bot_token,
                                worker::WorkerClientRef worker_link,
                                worker::WorkerEventReceiver worker_events,
                                DiscordCoreServices services = {});

// The late-bound file handles; a second call keeps the first handle.
void set_schedule_store(DiscordCore& core, std::shared_ptr<const std::filesystem::path> path);
void set_notes_store(DiscordCore& core, std::shared_ptr<const std::filesystem::path> path);
void set_activity_log(DiscordCore& core, std::shared_ptr<core::ActivityLog> log);

// The Discord login's part: fills rest, gateway_cache and shard_manager from
// the gateway client and binds the voice driver to it.
void bind_gateway_client(DiscordCore& core, std::shared_ptr<discord_client::RestClient> rest,
                         std::shared_ptr<discord_client::Gateway> gateway);
// The gateway is ready: fills bot_user_id, reports the chat channels, logs
// "logged in as {} chatContent={}" and sends BotIdentity.
void gateway_ready(DiscordCore& core, const discord_client::User& bot);
// The services stop, after leaving the voice channel: shuts the gateway down.
void shutdown_gateway(DiscordCore& core);

// The REST client, or "the Discord core has not been started".
Result<std::shared_ptr<discord_client::RestClient>> discord_core(const DiscordCore& core);
std::optional<uint64_t> current_voice_channel(const DiscordCore& core);
// The heard people in the bot's voice channel, in the cache's order.
std::vector<std::pair<uint64_t, std::string>> voice_members(DiscordCore& core);
bool is_heard(const DiscordCore& core, uint64_t user);
std::string display_name(DiscordCore& core, uint64_t user);
void report_chat_channels(DiscordCore& core);

// The worker-link form of the settings' chat channels.
std::vector<worker::ChatChannelView> chat_channel_views(const core::Settings& settings);

// Sends one event to the conversation task (dropped when it has ended).
void send_conversation(DiscordCore& core, conversation::ConversationEvent event);

}  // namespace halvik::discord
