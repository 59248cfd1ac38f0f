#pragma once

// Reminders and scheduled tasks: the records, the file
// <data>/config/schedules.json that holds all of them, the repeat rules in
// local wall-clock time, and the actions that the voice worker and the
// administration commands run on the file.
//
// The file is the only store. Every operation that reads it in order to
// change or list it holds the one process-wide schedules lock from the read
// until the write has ended; read_schedules_file and write_schedules_file do
// not take it themselves. Times are unix seconds (UTC); only the repeat rules
// work in the local time of the clock's zone.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::worker {
struct ScheduleAction;
}

namespace halvik::schedule {

inline constexpr size_t kScheduleTextMaxChars = 500;
inline constexpr size_t kPendingSchedulesPerPerson = 50;

// The result of one delivery attempt.
struct Outcome {
  int64_t at = 0;  // when the attempt ended or was given up
  bool ok = false;
  std::optional<std::string> note;  // why it was not delivered
  bool operator==(const Outcome&) const = default;
};

struct Schedule {
  uint64_t id = 0;
  uint64_t user = 0;  // Discord user ID of its owner
  std::string name;   // the owner's display name when it was made
  std::string kind;   // "remind" or "task"
  std::string text;
  std::string repeat;               // "none", "daily", "weekly" or "weekdays"
  std::optional<int64_t> next;      // the next delivery; none when nothing is pending
  std::string via;                  // "voice" or "chat"
  std::optional<uint64_t> channel;  // the chat channel it was asked in (chat only)
  int64_t created = 0;
  std::optional<Outcome> last;
  bool firing = false;  // a delivery has started and its outcome is not stored yet
  bool operator==(const Schedule&) const = default;
};

struct SchedulesFile {
  uint64_t next_id = 0;  // the last id handed out
  std::vector<Schedule> items;
  bool operator==(const SchedulesFile&) const = default;
};

// The shared handle of the schedules file: its path and nothing else. A path
// converts to it, so callers that hold only the path (the administration
// commands) pass schedules_path(...) as it is.
struct ScheduleStore {
  ScheduleStore(std::filesystem::path p) : path(std::move(p)) {}  // NOLINT: implicit on purpose
  std::filesystem::path path;
};

// The lock around every change and listing of a schedules file.
std::mutex& schedules_lock();

// <data>/config/schedules.json.
std::filesystem::path schedules_path(const std::filesystem::path& data);

// The file's text (pretty-printed, one newline after) and its strict reading
// (the error is the reader's own message).
std::string schedules_file_text(const SchedulesFile& file);
Result<SchedulesFile> parse_schedules_file(std::string_view text);
// The record's own JSON form, as in the file: "next" always (null when
// none), "channel" and "last" only when present, "firing" only when true.
nlohmann::ordered_json schedule_json(const Schedule& schedule);

// The file as it is (a missing file is an empty one). Error:
// "예약 파일을 읽을 수 없습니다: {}".
Result<SchedulesFile> read_schedules_file(const ScheduleStore& store);
// Writes through write_atomic. Error: "예약 파일을 쓸 수 없습니다: {}".
Result<void> write_schedules_file(const ScheduleStore& store, const SchedulesFile& file);

// Every schedule of every person in list order: those with a next time by
// that time, then id; then those without one by id.
Result<std::vector<Schedule>> list_schedules(const ScheduleStore& store);
// Sorts in list order (stable).
void sort_in_list_order(std::vector<Schedule>& schedules);

// The repeat step: the following day ("daily" and anything unknown), the
// next Monday to Friday ("weekdays") or seven days on ("weekly"), at the same
// local time of day of the clock's zone.
int64_t next_occurrence(int64_t previous, std::string_view repeat, const base::Clock& clock);
// The first delivery time of a new schedule: `start` itself for "none",
// else the first occurrence strictly after `now` (a weekdays start on a
// weekend moves to the Monday first).
int64_t first_occurrence_after(int64_t start, std::string_view repeat, int64_t now,
                               const base::Clock& clock);
// The latest occurrence from `start` on that is not later than `now`
// (`start` itself when the following one is later).
int64_t last_occurrence_not_after(int64_t start, std::string_view repeat, int64_t now,
                                  const base::Clock& clock);

// {"id": "<decimal>", "kind", "next": <float seconds or null>, "repeat", "text"}:
// the form the voice worker receives.
base::Json schedule_item_json(const Schedule& schedule);

// The fields of a schedule that add_schedule stores.
struct NewSchedule {
  uint64_t user = 0;
  std::string name;
  std::string kind;
  std::string text;  // already collapsed
  std::string repeat;
  int64_t next = 0;
  std::string via;
  std::optional<uint64_t> channel;
  int64_t created = 0;
};

// Stores a new schedule under the next id, unless its owner already has 50
// pending ones.
Result<Schedule> add_schedule(const ScheduleStore& store, const NewSchedule& fields);
// The checks of a new schedule in their order, then add_schedule.
Result<Schedule> validate_new_schedule(const ScheduleStore& store, uint64_t user,
                                       std::string_view name, std::string_view kind,
                                       std::string_view text, int64_t at, std::string_view repeat,
                                       std::string_view via, std::optional<uint64_t> channel,
                                       int64_t now, const base::Clock& clock);
// Removes the schedule `id` (only `user`'s, when a user is given).
Result<Schedule> delete_schedule(const ScheduleStore& store, uint64_t id,
                                 std::optional<uint64_t> user);

// A requested time taken to the nearest whole second (halves away from zero),
// clamped to the signed 64-bit range; none when it is not finite.
std::optional<int64_t> whole_seconds(double at);

// One schedule action of the voice worker: "add", "delete" (own schedules
// only) or "list". `name` is the person's display name, `now` the current
// unix seconds; the clock gives the local zone of the repeat rules. Answers
// {"item": ...} or {"items": [...]}, or the refusal text.
Result<base::Json> handle_schedule_action(const ScheduleStore& store,
                                          const worker::ScheduleAction& action,
                                          std::string_view name, int64_t now,
                                          const base::Clock& clock);
// The same in the machine's local zone.
Result<base::Json> handle_schedule_action(const ScheduleStore& store,
                                          const worker::ScheduleAction& action,
                                          std::string_view name, int64_t now);

}  // namespace halvik::schedule
