#include "schedule/collect_notify.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/timer.hpp"
#include "core/activity.hpp"
#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "platform/fs.hpp"
#include "schedule/collect.hpp"
#include "schedule/json_file.hpp"
#include "schedule/schedule_sink.hpp"
#include "schedule/text_rules.hpp"

namespace halvik::schedule {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Json;
using core::LogLevel;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr auto kCyclePause = std::chrono::seconds(60);

std::optional<std::map<std::string, std::string>> read_text_map(const Json& state,
                                                                const char* name) {
  std::map<std::string, std::string> out;
  auto it = state.find(name);
  if (it == state.end()) return out;
  if (!it->is_object()) return std::nullopt;
  for (auto member = it->begin(); member != it->end(); ++member) {
    if (!member->is_string()) return std::nullopt;
    out.emplace(member.key(), member->get<std::string>());
  }
  return out;
}

OrderedJson text_map_json(const std::map<std::string, std::string>& map) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [key, value] : map) j[key] = value;
  return j;
}

const std::string* at_of(const Json& item) {
  auto it = item.find("at");
  if (it == item.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The items that carry an `at` text, newest first: by the instants their
// times name when every one of them is a date-time with an offset, else in
// the given order (which is by text, newest first).
std::vector<const Json*> timed_newest_first(const std::vector<Json>& items) {
  std::vector<std::pair<const Json*, std::optional<base::WallTime>>> timed;
  bool all_instants = true;
  for (const Json& item : items) {
    const std::string* at = at_of(item);
    if (at == nullptr) continue;
    std::optional<base::WallTime> instant = base::parse_rfc3339(*at);
    all_instants = all_instants && instant.has_value();
    timed.emplace_back(&item, instant);
  }
  if (all_instants) {
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return *a.second > *b.second; });
  }
  std::vector<const Json*> out;
  out.reserve(timed.size());
  for (const auto& t : timed) out.push_back(t.first);
  return out;
}

int local_hour(std::chrono::system_clock::time_point now, const date::time_zone* zone) {
  const auto local = base::local_time(now, zone);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  return static_cast<int>(std::chrono::floor<std::chrono::hours>(local - day).count());
}

}  // namespace

fs::path collect_notify_state_path(const fs::path& data) {
  return data / "config" / "collect-notify.json";
}

std::string notify_state_text(const NotifyState& state) {
  OrderedJson j = OrderedJson::object();
  j["seen"] = text_map_json(state.seen);
  j["digestDay"] = text_map_json(state.digest_day);
  return pretty_json(j);
}

NotifyState read_notify_state(const fs::path& data) {
  Result<std::string> text = platform::read_file(collect_notify_state_path(data));
  if (!text) return {};
  Result<Json> value = parse_store_text(*text);
  if (!value || !value->is_object()) return {};
  auto seen = read_text_map(*value, "seen");
  auto digest_day = read_text_map(*value, "digestDay");
  if (!seen || !digest_day) return {};
  return NotifyState{std::move(*seen), std::move(*digest_day)};
}

Result<void> write_notify_state(const fs::path& data, const NotifyState& state) {
  return core::write_atomic(collect_notify_state_path(data), notify_state_text(state));
}

bool is_later_time(std::string_view at, std::string_view seen) {
  std::optional<base::WallTime> a = base::parse_rfc3339(at);
  std::optional<base::WallTime> s = base::parse_rfc3339(seen);
  if (a && s) return *a > *s;
  return at > seen;
}

std::string news_item_line(const Json& item) {
  std::string title;
  if (auto it = item.find("title"); it != item.end() && it->is_string()) {
    title = base::truncate_scalars(collapse_white_space(it->get_ref<const std::string&>()),
                                   kNewsTitleMaxChars);
  }
  if (title.empty()) title = "(제목 없음)";
  std::string url;
  if (auto it = item.find("url"); it != item.end() && it->is_string()) {
    url = it->get<std::string>();
  }
  if (url.starts_with("http://") || url.starts_with("https://")) {
    return fmt::format("- {} <{}>", title, url);
  }
  return fmt::format("- {}", title);
}

std::vector<NewsNotice> build_news_notices(const fs::path& data, const core::Settings& settings,
                                           std::chrono::system_clock::time_point now,
                                           const date::time_zone* zone, NotifyState& state) {
  std::vector<NewsNotice> notices;
  if (!settings.features.collect || !settings.collect.notify_channel) return notices;
  const std::string today = base::local_date(now, zone);
  const int hour = local_hour(now, zone);

  for (const core::CollectTarget& target : settings.collect.targets) {
    if (!target.enabled || target.notify == "off") continue;
    const bool daily = target.notify == "daily";
    Result<std::vector<Json>> read = read_collect_results(data, target.name, kNewsItemsPerTarget);
    const std::vector<Json> items = read ? std::move(*read) : std::vector<Json>();
    const std::vector<const Json*> timed = timed_newest_first(items);

    auto seen = state.seen.find(target.name);
    if (seen == state.seen.end()) {
      state.seen.emplace(target.name,
                         timed.empty() ? base::format_rfc3339(now, zone) : *at_of(*timed.front()));
      continue;
    }
    if (daily) {
      auto day = state.digest_day.find(target.name);
      if (hour != static_cast<int>(settings.collect.digest_hour)) continue;
      if (day != state.digest_day.end() && day->second == today) continue;
    }

    std::vector<const Json*> fresh;
    for (const Json* item : timed) {
      if (is_later_time(*at_of(*item), seen->second)) fresh.push_back(item);
    }
    if (daily) state.digest_day[target.name] = today;
    if (fresh.empty()) continue;
    seen->second = *at_of(*fresh.front());

    std::string text =
        daily ? fmt::format("수집 소식 하루 요약: {} 새 글 {}건", target.name, fresh.size())
              : fmt::format("수집 소식: {} 새 글 {}건", target.name, fresh.size());
    for (size_t i = 0; i < fresh.size() && i < kNewsLinesPerNotice; ++i) {
      text += "\n" + news_item_line(*fresh[i]);
    }
    if (fresh.size() > kNewsLinesPerNotice) {
      text += fmt::format("\n외 {}건", fresh.size() - kNewsLinesPerNotice);
    }
    notices.push_back(NewsNotice{target.name, std::move(text), fresh.size()});
  }
  return notices;
}

std::optional<std::vector<NewsNotice>> collect_news_notices(
    const fs::path& data, const core::Settings& settings, std::chrono::system_clock::time_point now,
    const date::time_zone* zone) {
  NotifyState state = read_notify_state(data);
  std::vector<NewsNotice> notices = build_news_notices(data, settings, now, zone, state);
  Result<void> written = write_notify_state(data, state);
  if (!written) {
    core::log(LogLevel::warn, "conversation",
              fmt::format("Warning: could not save the news notification state, nothing sent: {}",
                          written.error()));
    return std::nullopt;
  }
  return notices;
}

asio::awaitable<void> collect_notify_task(fs::path data,
                                          std::shared_ptr<const core::Settings> settings,
                                          std::shared_ptr<ScheduleSink> sink,
                                          std::shared_ptr<core::ActivityLog> journal,
                                          const base::Clock& clock) {
  for (;;) {
    std::vector<NewsNotice> notices =
        collect_news_notices(data, *settings, clock.wall_now(), clock.zone())
            .value_or(std::vector<NewsNotice>());
    if (const std::optional<uint64_t> channel = settings->collect.notify_channel) {
      for (NewsNotice& notice : notices) {
        Result<void> result = co_await sink->post(*channel, notice.text);
        const bool posted = result.ok();
        core::log(LogLevel::info, "conversation",
                  fmt::format("news {} items={} posted={}", notice.target, notice.items,
                              posted ? "true" : "false"));
        std::optional<std::string_view> note;
        if (!posted) note = "채팅 채널에 보내지 못함";
        core::record_activity(*journal, "collect.notify",
                              fmt::format("수집 {} → 채널 {}", notice.target, *channel),
                              std::nullopt, posted, note);
      }
    }
    co_await base::sleep_for(clock, kCyclePause);
  }
}

}  // namespace halvik::schedule
