#pragma once

// What the Discord side asks of the subsystems that carry out the worker's
// actions, each behind a small interface of its own so that the real ones
// can be put behind them (and test doubles in their place):
//  * NotesAndSchedules: the notes and schedules files (the schedule
//    subsystem), run inline by the worker-event routing;
//  * ActionTasks: the chat actions and the screen actions, each run as a task
//    of its own that holds the Discord core.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/settings.hpp"
#include "worker/worker_records.hpp"

namespace halvik::discord {

struct DiscordCore;

class NotesAndSchedules {
 public:
  virtual ~NotesAndSchedules() = default;
  // One note action of the worker (add, delete, list) under the notes lock;
  // a JSON object for the result, or an error text. `now` is Unix seconds.
  virtual Result<base::Json> handle_note_action(const std::filesystem::path& notes,
                                                const worker::NoteAction& action,
                                                const std::string& name, int64_t now) = 0;
  // One schedule action (add, delete, list) under the schedules lock.
  virtual Result<base::Json> handle_schedule_action(const std::filesystem::path& schedules,
                                                    const worker::ScheduleAction& action,
                                                    const std::string& name, int64_t now) = 0;
  // The texts of at most 20 notes of the person, for a reply request; empty
  // (after a logged warning) when the file cannot be read.
  virtual std::vector<std::string> notes_for_user(const std::filesystem::path& notes,
                                                  uint64_t user) = 0;
};

// The screen work of PC control, as the screen actions use it.
class ScreenControl {
 public:
  virtual ~ScreenControl() = default;
  // The permission check, then the listing or the capture; a JSON object or
  // an error text. Blocking: callers run it on the blocking pool.
  virtual Result<base::Json> run_screen_action(const core::Settings& settings,
                                               const worker::ScreenAction& action) = 0;
  // The label of what the action asks to see ("전체 화면", "모니터 {}", "창"),
  // or "?" when its target cannot be parsed.
  virtual std::string capture_label(const worker::ScreenAction& action) = 0;
};

class ActionTasks {
 public:
  virtual ~ActionTasks() = default;
  // The task of one chat action; it answers the worker itself.
  virtual boost::asio::awaitable<void> chat_action_task(std::shared_ptr<DiscordCore> core,
                                                        worker::ChatAction action) = 0;
  // The task of one screen action; it answers the worker itself.
  virtual boost::asio::awaitable<void> screen_action_task(std::shared_ptr<DiscordCore> core,
                                                          worker::ScreenAction action) = 0;
};

}  // namespace halvik::discord
