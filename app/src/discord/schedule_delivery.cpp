#include "discord/schedule_delivery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/oneshot.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "discord/chat.hpp"
#include "discord/discord_core.hpp"
#include "discord/services.hpp"
#include "schedule/notes.hpp"
#include "schedule/schedule.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;

// The value of `slot`, or none when it is closed without one or `limit`
// passes first.
template <class T>
asio::awaitable<std::optional<T>> recv_within(base::OneShot<T> slot, const base::Clock& clock,
                                              std::chrono::nanoseconds limit) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto receive = asio::co_spawn(ex, slot.recv(), asio::deferred);
  auto sleep = asio::co_spawn(ex, base::sleep_for(clock, limit), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(receive), std::move(sleep));
  auto wait = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, receive_error, value, sleep_error] = co_await std::move(wait);
  (void)order;
  (void)sleep_error;
  if (receive_error) co_return std::nullopt;
  co_return value;
}

class OneShotReplyWaiter : public ReplyTextWaiter {
 public:
  explicit OneShotReplyWaiter(base::OneShot<std::string> slot) : slot_(std::move(slot)) {}
  ~OneShotReplyWaiter() override { slot_.close(); }
  void deliver(std::string text) override { slot_.send(std::move(text)); }

 private:
  base::OneShot<std::string> slot_;
};

class CoreScheduleSink : public schedule::ScheduleSink {
 public:
  explicit CoreScheduleSink(std::shared_ptr<DiscordCore> core) : core_(std::move(core)) {}

  bool in_voice(uint64_t user) override {
    for (const auto& [id, name] : voice_members(*core_)) {
      if (id == user) return true;
    }
    return false;
  }

  asio::awaitable<bool> speak(std::string text) override {
    std::shared_ptr<DiscordCore> core = core_;
    if (!current_voice_channel(*core)) co_return false;
    base::OneShot<SpeechOutcome> slot;
    std::string id;
    std::vector<SpeechNotice> notices;
    core->speech_queue.with([&](SpeechQueue& queue) {
      id = queue.say(text);
      // Registered under the queue lock: any later queue operation that
      // finishes the request finds the waiter.
      core->speech_waiters.with([&](auto& waiters) {
        waiters.insert_or_assign(id,
                                 [slot](SpeechOutcome outcome) { slot.send(std::move(outcome)); });
      });
      notices = queue.take_notices();
    });
    deliver_speech_notices(std::move(notices), core->notice_targets());
    std::optional<SpeechOutcome> outcome = co_await recv_within(slot, core->clock, kSpeakWait);
    core->speech_waiters.with([&](auto& waiters) { waiters.erase(id); });
    if (outcome) co_return outcome->played > 0 && !outcome->cancelled && !outcome->failed;
    core->speech_queue.with([&](SpeechQueue& queue) {
      queue.cancel_speech(id);
      notices = queue.take_notices();
    });
    deliver_speech_notices(std::move(notices), core->notice_targets());
    co_return false;
  }

  asio::awaitable<Result<void>> post(uint64_t channel, std::string text) override {
    auto sent = co_await send_chat(core_, channel, std::move(text));
    if (!sent) co_return Error(sent.error());
    co_return Ok();
  }

  asio::awaitable<std::optional<std::string>> run_task(std::string request_id, uint64_t user,
                                                       std::string text) override {
    std::shared_ptr<DiscordCore> core = core_;
    base::OneShot<std::string> slot;
    core->task_reply_waiters.with([&](auto& waiters) {
      waiters.insert_or_assign(request_id, std::make_unique<OneShotReplyWaiter>(slot));
    });
    std::vector<std::string> notes;
    const auto* notes_file = core->notes_file.get();
    if (core->settings.features.notes && notes_file && *notes_file && core->notes_and_schedules) {
      notes = core->notes_and_schedules->notes_for_user(**notes_file, user);
    }
    auto remove = [&] {
      // Taken out under the lock, dropped after it.
      std::unique_ptr<ReplyTextWaiter> gone;
      core->task_reply_waiters.with([&](auto& waiters) {
        auto it = waiters.find(request_id);
        if (it == waiters.end()) return;
        gone = std::move(it->second);
        waiters.erase(it);
      });
    };
    if (!worker::send_reply(*core->worker_link, request_id, user, text, "task", false, std::nullopt,
                            notes)) {
      remove();
      co_return std::nullopt;
    }
    std::optional<std::string> answer = co_await recv_within(slot, core->clock, kTaskWait);
    remove();
    if (!answer || base::trim_white_space(*answer).empty()) co_return std::nullopt;
    co_return answer;
  }

 private:
  std::shared_ptr<DiscordCore> core_;
};

class ScheduleFiles : public NotesAndSchedules {
 public:
  explicit ScheduleFiles(const base::Clock& clock) : clock_(clock) {}
  Result<base::Json> handle_note_action(const std::filesystem::path& notes,
                                        const worker::NoteAction& action, const std::string& name,
                                        int64_t now) override {
    return schedule::handle_note_action(notes, action, name, now);
  }
  Result<base::Json> handle_schedule_action(const std::filesystem::path& schedules,
                                            const worker::ScheduleAction& action,
                                            const std::string& name, int64_t now) override {
    return schedule::handle_schedule_action(schedule::ScheduleStore(schedules), action, name, now,
                                            clock_);
  }
  std::vector<std::string> notes_for_user(const std::filesystem::path& notes,
                                          uint64_t user) override {
    return schedule::notes_for_user(notes, user);
  }

 private:
  const base::Clock& clock_;
};

}  // namespace

std::shared_ptr<NotesAndSchedules> schedule_files(const base::Clock& clock) {
  return std::make_shared<ScheduleFiles>(clock);
}

std::shared_ptr<schedule::ScheduleSink> core_schedule_sink(std::shared_ptr<DiscordCore> core) {
  return std::make_shared<CoreScheduleSink>(std::move(core));
}

}  // namespace halvik::discord
