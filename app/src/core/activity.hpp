#pragma once

// The activity journal: one JSON line for each action the assistant carried
// out on someone's behalf, in <data>/activity/<YYYY-MM-DD>.jsonl (local
// date). Files dated more than 30 days back are deleted.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvik::base {
class Clock;
}

namespace halvik::core {

inline constexpr int kActivityKeepDays = 30;

// The one process-wide lock around every append to, read of and pruning of
// journal files, whichever ActivityLog they come from.
std::mutex& activity_lock();

class ActivityLog {
 public:
  // One journal record; written with its keys in this order, "by" and
  // "note" left out when absent.
  struct Entry {
    std::string at;  // local RFC 3339 time with a numeric offset
    std::string kind;
    std::string target;
    std::optional<std::string> by;
    bool ok = false;
    std::optional<std::string> note;

    bool operator==(const Entry&) const = default;
  };

  // Prefer activity_dir. `clock` must outlive the handle.
  ActivityLog(std::filesystem::path folder, const base::Clock& clock);

  const std::filesystem::path& folder() const { return folder_; }
  const base::Clock& clock() const { return *clock_; }

  // Sets the last pruning date to `today` and answers the one before.
  std::chrono::local_days swap_last_date(std::chrono::local_days today);

 private:
  std::filesystem::path folder_;
  const base::Clock* clock_;
  std::mutex mutex_;  // guards last_date_ only
  std::chrono::local_days last_date_;
};

// A handle for <data>/activity whose last date is today; prunes once.
// The folder is not created here.
std::shared_ptr<ActivityLog> activity_dir(const std::filesystem::path& data);
std::shared_ptr<ActivityLog> activity_dir(const std::filesystem::path& data,
                                          const base::Clock& clock);

// Appends one record to today's file (a torn last line left by a crash is
// ended first, so that the new record starts on a line of its own). Failures
// are only logged (WARN, tag conversation); never fails to the caller.
void record_activity(ActivityLog& log, std::string_view kind, std::string_view target,
                     std::optional<std::string_view> by, bool ok,
                     std::optional<std::string_view> note);

// At most `limit` records, newest first, across days. Unreadable files and
// lines that do not form a record are passed over.
std::vector<ActivityLog::Entry> read_activity(ActivityLog& log, size_t limit);

// Deletes journal files dated more than 30 days before `today`.
void prune_activity(ActivityLog& log, std::chrono::local_days today);

// The valid journal files of `folder` with their dates, by date then path.
std::vector<std::pair<std::chrono::local_days, std::filesystem::path>> activity_files(
    const std::filesystem::path& folder);

// The date of a journal file name "YYYY-MM-DD.jsonl" (valid UTF-8), or none.
std::optional<std::chrono::local_days> activity_file_date(
    const std::filesystem::directory_entry& entry);
std::optional<std::chrono::local_days> activity_file_date(std::string_view name);

// The compact JSON line of a record (without "\n") and its reading back.
std::string activity_entry_line(const ActivityLog::Entry& entry);
std::optional<ActivityLog::Entry> parse_activity_line(std::string_view line);

}  // namespace halvik::core
