#pragma once

// The schedule runner: one task for a run of the services that looks for due
// schedules every five seconds, delivers each in a task of its own through the
// ScheduleSink, and records every outcome in the schedules file, the activity
// journal and the log. Schedules at most 900 seconds late are still delivered;
// later ones are recorded as missed; a delivery cut off by the end of the
// process is recorded as interrupted at the next start.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "schedule/schedule.hpp"
#include "schedule/schedule_sink.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::core {
class ActivityLog;
}

namespace halvik::schedule {

// How late a due schedule may be found and still be delivered.
inline constexpr int64_t kLatestDeliverySeconds = 900;

inline constexpr std::string_view kNoteMissed = "앱이 꺼져 있어 제때 전하지 못함";
inline constexpr std::string_view kNoteInterrupted = "전하는 도중 앱이 멈춤";
inline constexpr std::string_view kNoteNoTaskAnswer = "작업 결과를 만들지 못함";
inline constexpr std::string_view kNoteNowhereToPost =
    "음성 채널에 없고 알림 채팅 채널이 정해지지 않음";
inline constexpr std::string_view kNotePostFailed = "채팅 채널에 보내지 못함";

// A schedule taken for delivery (as changed by the taking) and the occurrence
// that is delivered.
struct DueSchedule {
  Schedule schedule;
  int64_t due = 0;
  bool operator==(const DueSchedule&) const = default;
};

// Marks every schedule still firing as interrupted; answers how many changed.
// Writes the file in any case.
Result<size_t> clear_interrupted_deliveries(const ScheduleStore& store, int64_t now);
// Takes the schedules due at `now`: moves their next time on, marks the ones
// at most 900 s late firing and answers them in file order, and records the
// later ones as missed. Writes the file only when something was due.
Result<std::vector<DueSchedule>> take_due_schedules(const ScheduleStore& store, int64_t now,
                                                    const base::Clock& clock);
// Stores the outcome of a delivery: a delivered one-time schedule leaves the
// file; any other gets `last` and stops firing. Writes the file in any case.
Result<void> store_outcome(const ScheduleStore& store, uint64_t id, const Outcome& outcome);
// Logs, journals and stores one outcome.
void finish_delivery(const ScheduleStore& store, core::ActivityLog& journal,
                     const Schedule& schedule, const Outcome& outcome);

// The body of one delivery task.
boost::asio::awaitable<void> deliver_schedule(DueSchedule item,
                                              std::optional<uint64_t> chat_channel,
                                              std::shared_ptr<const ScheduleStore> store,
                                              std::shared_ptr<core::ActivityLog> journal,
                                              std::shared_ptr<ScheduleSink> sink,
                                              const base::Clock& clock);

// The runner's task body; runs until aborted. `chat_channel` is the setting
// schedule.chatChannel of the service start (where voice schedules go that
// cannot be spoken). An abort also aborts the deliveries under way and waits
// for their end. `clock` must outlive the task.
boost::asio::awaitable<void> schedule_runner(std::optional<uint64_t> chat_channel,
                                             std::shared_ptr<const ScheduleStore> store,
                                             std::shared_ptr<core::ActivityLog> journal,
                                             std::shared_ptr<ScheduleSink> sink,
                                             const base::Clock& clock);

}  // namespace halvik::schedule
