#include "core/activity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "core/log.hpp"
#include "platform/fs.hpp"

namespace halvik::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalExt = ".jsonl";

// Appends `line` to `path` as a line of its own: when the file's last byte
// is not a line end (a line torn by a crash), one is written first.
Result<void> append_line(const fs::path& path, std::string line) {
  HALVIK_TRY_ASSIGN(platform::AppendFile file,
                    platform::AppendFile::open(path, platform::FilePermission::owner_only));
  HALVIK_TRY_ASSIGN(bool whole, file.ends_with_line_end());
  if (!whole) line.insert(line.begin(), '\n');
  HALVIK_TRY(file.append(line));
  return file.close();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t cut = end;
    if (nl != std::string_view::npos && cut > start && text[cut - 1] == '\r') --cut;
    lines.push_back(text.substr(start, cut - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::mutex& activity_lock() {
  static std::mutex lock;
  return lock;
}

ActivityLog::ActivityLog(fs::path folder, const base::Clock& clock)
    : folder_(std::move(folder)),
      clock_(&clock),
      last_date_(base::local_day(clock.wall_now(), clock.zone())) {}

std::chrono::local_days ActivityLog::swap_last_date(std::chrono::local_days today) {
  std::lock_guard lock(mutex_);
  return std::exchange(last_date_, today);
}

std::shared_ptr<ActivityLog> activity_dir(const fs::path& data) {
  return activity_dir(data, base::system_clock());
}

std::shared_ptr<ActivityLog> activity_dir(const fs::path& data, const base::Clock& clock) {
  auto log = std::make_shared<ActivityLog>(data / "activity", clock);
  prune_activity(*log, base::local_day(clock.wall_now(), clock.zone()));
  return log;
}

std::string activity_entry_line(const ActivityLog::Entry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at"] = entry.at;
  j["kind"] = entry.kind;
  j["target"] = entry.target;
  if (entry.by) j["by"] = *entry.by;
  j["ok"] = entry.ok;
  if (entry.note) j["note"] = *entry.note;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<ActivityLog::Entry> parse_activity_line(std::string_view line) {
  // Blank lines and lines cut short (a write ended by a crash) are skipped
  // before the reader, whose error report costs far more than this check.
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos || line[first] != '{' ||
      line[line.find_last_not_of(kSpace)] != '}') {
    return std::nullopt;
  }
  base::JsonReadOptions options;
  options.refuse_duplicate_names = true;
  Result<base::Json> parsed = base::parse_json(line, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& j = *parsed;
  auto text = [&](const char* key) -> const base::Json* {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const base::Json* at = text("at");
  const base::Json* kind = text("kind");
  const base::Json* target = text("target");
  auto ok = j.find("ok");
  if (at == nullptr || kind == nullptr || target == nullptr || ok == j.end() || !ok->is_boolean()) {
    return std::nullopt;
  }
  ActivityLog::Entry entry;
  entry.at = at->get<std::string>();
  entry.kind = kind->get<std::string>();
  entry.target = target->get<std::string>();
  entry.ok = ok->get<bool>();
  if (!optional_text("by", entry.by) || !optional_text("note", entry.note)) return std::nullopt;
  return entry;
}

void record_activity(ActivityLog& log, std::string_view kind, std::string_view target,
                     std::optional<std::string_view> by, bool ok,
                     std::optional<std::string_view> note) {
  const base::Clock& clock = log.clock();
  const auto now = clock.wall_now();
  const std::chrono::local_days today = base::local_day(now, clock.zone());
  if (log.swap_last_date(today) != today) prune_activity(log, today);

  ActivityLog::Entry entry;
  entry.at = base::format_rfc3339(now, clock.zone());
  entry.kind = std::string(kind);
  entry.target = std::string(target);
  if (by) entry.by = std::string(*by);
  entry.ok = ok;
  if (note) entry.note = std::string(*note);

  std::lock_guard lock(activity_lock());
  Result<void> written = [&]() -> Result<void> {
    HALVIK_TRY(platform::create_folders(log.folder(), platform::FilePermission::owner_only));
    return append_line(log.folder() / fmt::format("{}{}", base::format_date(today), kJournalExt),
                       activity_entry_line(entry) + "\n");
  }();
  if (written) {
    if (debug_enabled()) {
      core::log(LogLevel::debug, "conversation",
                fmt::format("activity {} ok={}", kind, ok ? "true" : "false"));
    }
  } else {
    core::log(LogLevel::warn, "conversation",
              fmt::format("Warning: could not record activity {}: {}", kind, written.error()));
  }
}

std::vector<ActivityLog::Entry> read_activity(ActivityLog& log, size_t limit) {
  std::vector<ActivityLog::Entry> out;
  if (limit == 0) return out;
  std::lock_guard lock(activity_lock());
  auto files = activity_files(log.folder());
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    Result<std::string> text = platform::read_file(it->second);
    if (!text || !base::is_valid_utf8(*text)) continue;
    std::vector<std::string_view> lines = split_lines(*text);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      std::optional<ActivityLog::Entry> entry = parse_activity_line(*line);
      if (!entry) continue;
      out.push_back(std::move(*entry));
      if (out.size() >= limit) return out;
    }
  }
  return out;
}

void prune_activity(ActivityLog& log, std::chrono::local_days today) {
  std::lock_guard lock(activity_lock());
  for (const auto& [day, path] : activity_files(log.folder())) {
    if ((today - day).count() > kActivityKeepDays) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
}

std::optional<std::chrono::local_days> activity_file_date(std::string_view name) {
  if (!base::is_valid_utf8(name) || !name.ends_with(kJournalExt)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kJournalExt.size());
  if (stem.size() != 10) return std::nullopt;
  auto ymd = base::parse_date(stem);
  if (!ymd) return std::nullopt;
  return std::chrono::local_days{*ymd};
}

std::optional<std::chrono::local_days> activity_file_date(const fs::directory_entry& entry) {
  return activity_file_date(entry.path().filename().native());
}

std::vector<std::pair<std::chrono::local_days, fs::path>> activity_files(const fs::path& folder) {
  std::vector<std::pair<std::chrono::local_days, fs::path>> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (std::optional<std::chrono::local_days> day = activity_file_date(*it)) {
      files.emplace_back(*day, it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace halvik::core
