#pragma once

// The Logger: the one log writer of the process.
//
// Every line is masked first (secret values of 6 or more bytes and
// bot-token-shaped text become "[비밀값]"), then echoed to standard error,
// numbered, kept in a ring of the newest 5000 lines and appended to a daily
// file per component: <logs>/<stem>-<YYYY-MM-DD>.log. Files 15 or more days
// old are deleted. Times are local (the clock's zone).
//
// Code that only logs includes "core/log.hpp" instead.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/log_mask.hpp"
#include "platform/fs.hpp"

namespace date {
class time_zone;
}

namespace halvik::base {
class Clock;
}

namespace halvik::core {

struct LogEntry {
  uint64_t seq = 0;   // 0 for a Logger's first line, never reused
  int64_t at_ms = 0;  // milliseconds since 1970-01-01 00:00:00 UTC
  LogLevel level = LogLevel::info;
  std::string tab;   // the file stem of the caller's tag
  std::string text;  // the caller's text after masking

  bool operator==(const LogEntry&) const = default;
};

inline constexpr size_t kLogRingCapacity = 5000;
inline constexpr int kLogKeepDays = 15;

class Logger;

// The file stem of a tag (exact, case-sensitive): stt, llm, tts, discord
// (play, voice, receive, discord), chat, game, worker (worker, voice_worker),
// browser, capture, install, conversation (schedule, conversation), else app.
std::string_view log_file_stem(std::string_view tag);

// A new Logger without any line; prunes its folder for today before it
// returns. Without a folder the lines live in the ring only. `clock` gives the
// time of every line and the local zone, and must outlive the Logger.
std::shared_ptr<Logger> new_logger(std::optional<std::filesystem::path> logs_folder);
std::shared_ptr<Logger> new_logger(std::optional<std::filesystem::path> logs_folder,
                                   const base::Clock& clock);

// Makes `logger` the process-wide Logger; only the first call counts.
void install_logger(std::shared_ptr<Logger> logger);
// The process-wide Logger, or null before install_logger.
std::shared_ptr<Logger> installed_logger();

// The rule behind debug_enabled, for a value of HALVIK_DEBUG (none: unset or
// not valid UTF-8).
bool debug_switch_on(std::optional<std::string_view> value);

// Like `log` on the given Logger, without the echo.
void log_to(Logger& logger, LogLevel level, std::string_view tag, std::string_view text);

// Masks `text` with the Logger's redaction list followed by `extra_values`,
// numbers the line, appends it to the daily file of (stem, local date of
// `now`), keeps it in the ring and prunes on the first line of a new date.
// Never fails.
void write_log_line(Logger& logger, std::chrono::system_clock::time_point now, LogLevel level,
                    std::string_view stem, std::string_view text,
                    const std::vector<std::string>& extra_values = {});

// The standard-error form of a line: INFO "[tag] text", WARN "[tag] WARN text",
// ERROR "[tag] ERROR text", DEBUG with the tag centred in 10 characters
// (an odd blank goes after it). Ends with "\n".
std::string format_echo_line(LogLevel level, std::string_view tag, std::string_view text);

// The file line of an entry, without its "\n":
// "<YYYY-MM-DD HH:MM:SS.mmm> <level padded to 5> [<tab>] <text>" in `zone`.
std::string format_log_line(const LogEntry& entry, const date::time_zone* zone);

// Replaces the secret values / the extra masking values, each list as a whole.
void set_secret_values(Logger& logger, std::vector<std::string> values);
void set_extra_secrets(Logger& logger, std::vector<std::string> values);
// A copy of the redaction list: the secret values, then every extra value
// that is not one of them.
std::vector<std::string> secret_values_snapshot(Logger& logger);

// Sets the logs folder, closes every open daily file and prunes for today.
void set_log_dir(Logger& logger, std::filesystem::path folder);
// Sets the current date and deletes the daily files of the folder dated
// 15 or more days before `today`.
void prune_old_logs(Logger& logger, std::chrono::local_days today);

// The date of a daily file name "<anything>-YYYY-MM-DD.log" (at least 14
// bytes, the 10 bytes before ".log" a date), or none.
std::optional<std::chrono::local_days> log_file_date(std::string_view name);

class Logger {
 public:
  Logger(std::optional<std::filesystem::path> logs_folder, const base::Clock& clock);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const base::Clock& clock() const { return *clock_; }
  // The clock's local zone.
  const date::time_zone* zone() const;

  // What the readers of the ring see while they hold the Logger's mutex.
  struct View {
    const std::deque<LogEntry>& ring;                // oldest first
    const std::vector<std::string>& redaction_list;  // secret values, then new extra values
    const LogMasker& masker;                         // the redaction list, compiled
    const std::optional<std::filesystem::path>& logs_folder;
    const date::time_zone* zone;
  };

  // Runs `f(const View&)` under the Logger's mutex and returns its result.
  // `f` must not log.
  template <class F>
  decltype(auto) inspect(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(View{ring_, redaction_list_, *masker_, logs_folder_, zone()});
  }

 private:
  friend void write_log_line(Logger&, std::chrono::system_clock::time_point, LogLevel,
                             std::string_view, std::string_view, const std::vector<std::string>&);
  friend void log(LogLevel, std::string_view, std::string_view);
  friend void log_to(Logger&, LogLevel, std::string_view, std::string_view);
  friend void set_secret_values(Logger&, std::vector<std::string>);
  friend void set_extra_secrets(Logger&, std::vector<std::string>);
  friend std::vector<std::string> secret_values_snapshot(Logger&);
  friend void set_log_dir(Logger&, std::filesystem::path);
  friend void prune_old_logs(Logger&, std::chrono::local_days);

  struct Clocking;

  // Masks with the redaction list and answers the list's generation.
  std::pair<std::string, uint64_t> mask_for_echo(std::string_view text);
  // The body of write_log_line; `premasked` is used (its text moved into the
  // ring) when it was masked with the current list (same generation) and no
  // extra values are given.
  void write_line(std::chrono::system_clock::time_point now, LogLevel level, std::string_view stem,
                  std::string_view text, const std::vector<std::string>& extra_values,
                  std::pair<std::string, uint64_t>* premasked);
  void rebuild_masker_locked();
  void close_files_locked();
  const LogMasker& masker_with_extra_locked(const std::vector<std::string>& extra);

  const base::Clock* clock_;
  std::mutex mutex_;
  std::deque<LogEntry> ring_;
  std::vector<std::string> secret_values_;
  std::vector<std::string> extra_values_;
  std::vector<std::string> redaction_list_;
  std::shared_ptr<const LogMasker> masker_;  // replaced, never changed, when the lists change
  uint64_t masker_generation_ = 0;
  // Masker for the redaction list plus the extra values of the last line
  // that brought some (the worker's lines bring the same list every time).
  std::vector<std::string> extra_cache_key_;
  std::optional<LogMasker> extra_cache_;
  uint64_t extra_cache_generation_ = 0;
  std::optional<std::filesystem::path> logs_folder_;
  std::map<std::string, platform::AppendFile, std::less<>> open_files_;  // all of open_date_
  std::optional<std::chrono::local_days> open_date_;
  uint64_t next_seq_ = 0;
  std::optional<std::chrono::local_days> current_date_;
  std::unique_ptr<Clocking> clocking_;  // cached local-time conversion
};

}  // namespace halvik::core
