#pragma once

// News notices: once a minute, the newest collected items of each target
// whose `notify` is "now" or "daily" are compared with what was noticed last
// (config/collect-notify.json), and one notice per target with new items is
// posted in the chat channel collect.notifyChannel, at once or in one daily
// digest at collect.digestHour (local time).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace date {
class time_zone;
}

namespace halvik::base {
class Clock;
}

namespace halvik::core {
class ActivityLog;
struct Settings;
}  // namespace halvik::core

namespace halvik::schedule {

class ScheduleSink;

inline constexpr size_t kNewsItemsPerTarget = 500;
inline constexpr size_t kNewsLinesPerNotice = 10;
inline constexpr size_t kNewsTitleMaxChars = 200;

struct NotifyState {
  // Target name -> the `at` of the newest item noticed (or, for a target
  // first met without items, the time it was first met).
  std::map<std::string, std::string> seen;
  // Target name -> the local date (YYYY-MM-DD) of its last daily digest.
  std::map<std::string, std::string> digest_day;
  bool operator==(const NotifyState&) const = default;
};

struct NewsNotice {
  std::string target;
  std::string text;
  size_t items = 0;  // the number of new items
  bool operator==(const NewsNotice&) const = default;
};

// <data>/config/collect-notify.json.
std::filesystem::path collect_notify_state_path(const std::filesystem::path& data);

// The state file's text: {"seen": {...}, "digestDay": {...}}, pretty-printed,
// without a newline at the end.
std::string notify_state_text(const NotifyState& state);
// The state; a missing, unreadable or malformed file is the empty state.
NotifyState read_notify_state(const std::filesystem::path& data);
// Writes the state through write_atomic; the error is the I/O error's text.
Result<void> write_notify_state(const std::filesystem::path& data, const NotifyState& state);

// Whether the item time `at` is later than `seen`. Both are compared as the
// instants they name when both are date-times with an offset, so that
// "+09:00" and "Z" times compare correctly; otherwise as texts.
bool is_later_time(std::string_view at, std::string_view seen);

// One line of a notice: "- {title} <{url}>", or "- {title}" without an
// http(s) address; the title's white space collapsed, at most 200
// characters, "(제목 없음)" when empty.
std::string news_item_line(const base::Json& item);

// The notices of one cycle at `now` in the order of collect.targets; updates
// `state`. `zone` gives the local date and hour (null: UTC).
std::vector<NewsNotice> build_news_notices(const std::filesystem::path& data,
                                           const core::Settings& settings,
                                           std::chrono::system_clock::time_point now,
                                           const date::time_zone* zone, NotifyState& state);

// Reads the state, builds the notices, writes the state and answers the
// notices; none (and a WARN line) when the state could not be written.
std::optional<std::vector<NewsNotice>> collect_news_notices(
    const std::filesystem::path& data, const core::Settings& settings,
    std::chrono::system_clock::time_point now, const date::time_zone* zone);

// The news-notice task of a run of the services; runs until aborted.
// `settings` is the snapshot of the service start; `clock` must outlive it.
boost::asio::awaitable<void> collect_notify_task(std::filesystem::path data,
                                                 std::shared_ptr<const core::Settings> settings,
                                                 std::shared_ptr<ScheduleSink> sink,
                                                 std::shared_ptr<core::ActivityLog> journal,
                                                 const base::Clock& clock);

}  // namespace halvik::schedule
