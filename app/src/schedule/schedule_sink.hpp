#pragma once

// What the schedule runner and the news notices need of the Discord side.
// The Discord core implements it; the service start hands both tasks a shared
// reference to it. None of the operations touches the schedules file.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace halvik::schedule {

class ScheduleSink {
 public:
  virtual ~ScheduleSink() = default;

  // Whether `user` is among the members of the bot's current voice channel
  // (false when the bot is in none). Does not wait.
  virtual bool in_voice(uint64_t user) = 0;
  // Speaks `text` in the voice channel and waits for it (at most 120 s):
  // true only when it was played, neither cancelled nor failed.
  virtual boost::asio::awaitable<bool> speak(std::string text) = 0;
  // Posts `text` in the chat channel `channel`; the error is the refusal text.
  virtual boost::asio::awaitable<Result<void>> post(uint64_t channel, std::string text) = 0;
  // Has the voice worker carry out `text` as a task of `user` and waits for
  // the answer (at most 300 s); none when none came or it was blank.
  virtual boost::asio::awaitable<std::optional<std::string>> run_task(std::string request_id,
                                                                      uint64_t user,
                                                                      std::string text) = 0;
};

}  // namespace halvik::schedule
