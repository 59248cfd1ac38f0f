#pragma once

// The schedule runner's way to Discord: whether a person is in the bot's
// voice channel, speaking a text there (and learning whether it was heard),
// posting in a chat channel, and having the voice worker carry out a task
// for a person.

#include <chrono>
#include <memory>

#include "schedule/schedule_sink.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::discord {

struct DiscordCore;

inline constexpr std::chrono::seconds kSpeakWait{120};
inline constexpr std::chrono::seconds kTaskWait{300};

class NotesAndSchedules;

// The delivery interface on the core (held strongly).
std::shared_ptr<schedule::ScheduleSink> core_schedule_sink(std::shared_ptr<DiscordCore> core);

// The worker's note and schedule actions on the notes and schedules files.
// `clock` (the local zone of repeat rules) must outlive the result.
std::shared_ptr<NotesAndSchedules> schedule_files(const base::Clock& clock);

}  // namespace halvik::discord
