/*
 * Stands in for the real destination of deliveries: each call is noted as a line of text and
 * answered from the public fields. Calls arrive on the runner's thread while the test reads the
 * list on its own, so `mu` guards both the script and the list. A speech can also be held at a
 * gate or left hanging, which lets a test look at a delivery that is under way.
 */
#pragma once

// A ScheduleSink that answers as the test scripts it and records every call.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/notify.hpp"
#include "schedule/schedule_sink.hpp"

namespace halvik::schedule::testing {

class ScriptedSink : public ScheduleSink {
 public:
  // The script; set before the runner starts, or under `mu`.
  std::mutex mu;
  std::set<uint64_t> voice_members;
  bool speak_result = true;
  bool speak_hangs = false;  // speak never answers (until aborted)
  size_t speak_gate = 0;     // speak waits until this many speak calls have arrived
  std::map<uint64_t, std::string> refused_channels;  // channel -> refusal text
  std::optional<std::string> task_answer;

  bool in_voice(uint64_t user) override {
    std::lock_guard lock(mu);
    calls_.push_back(fmt::format("in_voice {}", user));
    return voice_members.count(user) > 0;
  }

  boost::asio::awaitable<bool> speak(std::string text) override {
    // The script is copied under the lock, which is released before any wait. A suspended speech
    // that kept it would block the sink's other calls and the test's own reading of the list.
    bool hangs, result, wait_gate = false;
    {
      std::lock_guard lock(mu);
      calls_.push_back("speak " + text);
      hangs = speak_hangs;
      result = speak_result;
      ++speaking_;
      // With a gate of 2 the first call counts 1 and waits; the second counts 2 and wakes it.
      if (speak_gate > 0) {
        if (speaking_ >= speak_gate) {
          gate_.notify_one();
        } else {
          wait_gate = true;
        }
      }
    }
    if (wait_gate) co_await gate_.notified();
    if (hangs) {
      try {
        // Nothing in this class notifies `never_`, so the wait ends by the exception of an abort.
        // It is thrown on after being recorded, so that the caller ends too.
        co_await never_.notified();
      } catch (...) {
        record("speak aborted");
        throw;
      }
    }
    co_return result;
  }

  boost::asio::awaitable<Result<void>> post(uint64_t channel, std::string text) override {
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(mu);
      calls_.push_back(fmt::format("post {} {}", channel, text));
      if (auto it = refused_channels.find(channel); it != refused_channels.end()) {
        refusal = it->second;
      }
    }
    if (refusal) co_return Error(*refusal);
    co_return Ok();
  }

  boost::asio::awaitable<std::optional<std::string>> run_task(std::string request_id, uint64_t user,
                                                              std::string text) override {
    std::lock_guard lock(mu);
    calls_.push_back(fmt::format("run_task {} {} {}", request_id, user, text));
    co_return task_answer;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return calls_;
  }
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls_.push_back(std::move(call));
  }

 private:
  std::vector<std::string> calls_;
  size_t speaking_ = 0;
  base::Notify gate_;
  base::Notify never_;
};

}  // namespace halvik::schedule::testing
