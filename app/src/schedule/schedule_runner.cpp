/*
 * A pass reads the schedules file under schedules_lock(), moves times on, sets firing marks and
 * writes the file back before a delivery begins. Each delivery then works without the lock on its
 * own copy of the schedule and returns to the file through finish_delivery and store_outcome,
 * which finds the schedule again by id. clear_interrupted_deliveries has to run before the first
 * pass, since later it would take deliveries under way for interrupted ones.
 */
#include "schedule/schedule_runner.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <limits>

#include "base/clock.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/activity.hpp"
#include "core/log.hpp"

namespace halvik::schedule {
namespace asio = boost::asio;
using core::LogLevel;

namespace {

constexpr auto kPassPause = std::chrono::seconds(5);

int64_t unix_now(const base::Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.wall_now()).time_since_epoch().count();
}

// now - due without overflow (a hand-edited time may be far off).
int64_t seconds_late(int64_t now, int64_t due) {
  int64_t late;
  if (__builtin_sub_overflow(now, due, &late)) {
    // The subtraction overflows only when the signs differ, so the sign of due tells the
    // direction. With now = 1700000000 and due = INT64_MIN the answer is the largest value, which
    // counts as missed; the smallest value needs a negative now.
    return due < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return late;
}

void warn(std::string_view text) {
  core::log(LogLevel::warn, "schedule", fmt::format("Warning: {}", text));
}

}  // namespace

Result<size_t> clear_interrupted_deliveries(const ScheduleStore& store, int64_t now) {
  std::lock_guard lock(schedules_lock());
  HALVIK_TRY_ASSIGN(SchedulesFile file, read_schedules_file(store));
  size_t changed = 0;
  for (Schedule& s : file.items) {
    if (!s.firing) continue;
    // The next time is left alone: a repeating schedule goes on as planned, while a one-time
    // schedule already taken has none and is not delivered again.
    s.firing = false;
    s.last = Outcome{now, false, std::string(kNoteInterrupted)};
    ++changed;
    warn(fmt::format("schedule {} was being delivered when the app stopped", s.id));
  }
  HALVIK_TRY(write_schedules_file(store, file));
  return changed;
}

Result<std::vector<DueSchedule>> take_due_schedules(const ScheduleStore& store, int64_t now,
                                                    const base::Clock& clock) {
  std::lock_guard lock(schedules_lock());
  HALVIK_TRY_ASSIGN(SchedulesFile file, read_schedules_file(store));
  std::vector<DueSchedule> due;
  std::vector<std::string> missed;  // logged once the file holds them
  bool any_due = false;
  for (Schedule& s : file.items) {
    // A one-time schedule that was taken before has no next time and is skipped. A time equal to
    // now is already due.
    if (!s.next || *s.next > now) continue;
    any_due = true;
    int64_t at;
    if (s.repeat == "none") {
      at = *s.next;
      s.next.reset();
    } else {
      // Occurrences passed in the meantime are not delivered one by one: lateness is measured from
      // the single occurrence in at, and the next time is counted on from there.
      at = last_occurrence_not_after(*s.next, s.repeat, now, clock);
      s.next = first_occurrence_after(at, s.repeat, now, clock);
    }
    const int64_t late = seconds_late(now, at);
    // The bound is inclusive: an occurrence 900 s ago is delivered, one 901 s ago is recorded as
    // missed.
    if (late <= kLatestDeliverySeconds) {
      s.firing = true;
      // The copy is made after next and firing were changed, so it matches what is about to be
      // written.
      due.push_back(DueSchedule{s, at});
    } else {
      s.last = Outcome{now, false, std::string(kNoteMissed)};
      missed.push_back(fmt::format("schedule {} missed ({} s late)", s.id, late));
    }
  }
  if (!any_due) return due;
  // If the write fails, the function returns the error and the due list is dropped, so no delivery
  // starts without its mark having been stored.
  HALVIK_TRY(write_schedules_file(store, file));
  for (const std::string& line : missed) warn(line);
  return due;
}

Result<void> store_outcome(const ScheduleStore& store, uint64_t id, const Outcome& outcome) {
  std::lock_guard lock(schedules_lock());
  HALVIK_TRY_ASSIGN(SchedulesFile file, read_schedules_file(store));
  auto it = std::find_if(file.items.begin(), file.items.end(),
                         [&](const Schedule& s) { return s.id == id; });
  if (it != file.items.end()) {
    // next is read from the file's record, not from the delivery's copy, so a schedule that has a
    // next time by now is kept. A one-time schedule that failed also stays, with its outcome, but
    // without a next time it is not taken again. An id no longer in the file is no error.
    if (outcome.ok && !it->next) {
      file.items.erase(it);
    } else {
      it->last = outcome;
      it->firing = false;
    }
  }
  return write_schedules_file(store, file);
}

void finish_delivery(const ScheduleStore& store, core::ActivityLog& journal,
                     const Schedule& schedule, const Outcome& outcome) {
  core::log(LogLevel::info, "schedule",
            fmt::format("schedule {} {}", schedule.id, outcome.ok ? "delivered" : "not delivered"));
  const std::string by = fmt::format("{} {}", schedule.user, schedule.name);
  std::optional<std::string_view> note;
  if (outcome.note) note = *outcome.note;
  core::record_activity(journal, fmt::format("schedule.{}", schedule.kind),
                        fmt::format("예약 {}", schedule.id), by, outcome.ok, note);
  // A failed store is only logged. take_due_schedules does not look at firing, so a mark left
  // behind does not hold up a repeating schedule.
  Result<void> stored = store_outcome(store, schedule.id, outcome);
  if (!stored) warn(stored.error());
}

// item is taken by value because the coroutine uses it across its waits. An exception or abort at
// a co_await skips finish_delivery, so the schedule keeps its firing mark.
asio::awaitable<void> deliver_schedule(DueSchedule item, std::optional<uint64_t> chat_channel,
                                       std::shared_ptr<const ScheduleStore> store,
                                       std::shared_ptr<core::ActivityLog> journal,
                                       std::shared_ptr<ScheduleSink> sink,
                                       const base::Clock& clock) {
  const Schedule& s = item.schedule;
  Outcome outcome;
  std::optional<std::string> text;
  if (s.kind == "task") {
    // The due time sets the occurrences of one schedule apart: id 7 due at 1700000000 gives
    // "s7-1700000000".
    std::string request_id = fmt::format("s{}-{}", s.id, item.due);
    std::optional<std::string> answer =
        co_await sink->run_task(std::move(request_id), s.user, s.text);
    if (answer && !base::trim_white_space(*answer).empty()) {
      text = std::move(answer);
    } else {
      outcome.note = std::string(kNoteNoTaskAnswer);
    }
  } else {
    text = s.text;
  }

  if (text) {
    const std::string message = fmt::format("{}님, {}", s.name, base::trim_white_space(*text));
    const size_t chars = base::count_scalars(message);
    bool delivered = false;
    if (s.via == "voice" && sink->in_voice(s.user)) {
      // speak gets its own copy of the message, because the chat post below still needs it when
      // nothing was spoken.
      const bool spoken = co_await sink->speak(message);
      if (spoken) {
        core::log_debug("schedule",
                        [&] { return fmt::format("schedule {} spoken chars={}", s.id, chars); });
        delivered = true;
      }
    }
    if (!delivered) {
      // A chat schedule uses only its own channel, with no fallback to chat_channel. That setting
      // serves the others, such as a voice schedule whose user is absent or whose speech failed.
      const std::optional<uint64_t> channel = s.via == "chat" ? s.channel : chat_channel;
      if (!channel) {
        outcome.note = std::string(kNoteNowhereToPost);
      } else {
        Result<void> posted = co_await sink->post(*channel, message);
        if (posted) {
          core::log_debug("schedule", [&] {
            return fmt::format("schedule {} posted in {} chars={}", s.id, *channel, chars);
          });
          delivered = true;
        } else {
          warn(fmt::format("schedule {} could not be posted in {}: {}", s.id, *channel,
                           posted.error()));
          outcome.note = std::string(kNotePostFailed);
        }
      }
    }
    outcome.ok = delivered;
    if (delivered) outcome.note.reset();
  }
  outcome.at = unix_now(clock);
  finish_delivery(*store, *journal, s, outcome);
}

asio::awaitable<void> schedule_runner(std::optional<uint64_t> chat_channel,
                                      std::shared_ptr<const ScheduleStore> store,
                                      std::shared_ptr<core::ActivityLog> journal,
                                      std::shared_ptr<ScheduleSink> sink,
                                      const base::Clock& clock) {
  Result<size_t> cleared = clear_interrupted_deliveries(*store, unix_now(clock));
  if (!cleared) warn(cleared.error());

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The deliveries belong to the runner: they end with it (their schedules
  // stay marked firing), and it ends only after them.
  base::TaskScope deliveries(ex);
  deliveries.set_failure_handler([](const std::string& name, const std::string& error) {
    warn(fmt::format("{}: {}", name, error));
  });
  // co_await is not allowed inside a catch handler, so the exception is kept here and the
  // deliveries are closed after the handler.
  std::exception_ptr ended;
  try {
    for (;;) {
      Result<std::vector<DueSchedule>> due = take_due_schedules(*store, unix_now(clock), clock);
      if (!due) {
        warn(due.error());
      } else {
        for (DueSchedule& item : *due) {
          std::string name = fmt::format("schedule {} delivery", item.schedule.id);
          // The lambda owns its item, and deliver_schedule copies the captures into its own
          // parameters; only the clock stays a reference.
          auto delivery = [item = std::move(item), chat_channel, store, journal, sink, &clock] {
            return deliver_schedule(item, chat_channel, store, journal, sink, clock);
          };
          deliveries.spawn(std::move(name), std::move(delivery));
        }
      }
      // The pause begins after the pass and does not wait for the deliveries, so a slow one does
      // not hold up later schedules.
      co_await base::sleep_for(clock, kPassPause);
    }
  } catch (...) {
    ended = std::current_exception();
  }
  // After an abort the cancellation state is still set and would make the next co_await throw; it
  // is reset so that close() can wait for the deliveries.
  co_await asio::this_coro::reset_cancellation_state();
  co_await deliveries.close();
  // The loop has no exit but an exception, so ended is set here.
  std::rethrow_exception(ended);
}

}  // namespace halvik::schedule
