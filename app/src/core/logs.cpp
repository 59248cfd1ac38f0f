/*
 * Turns a tag and a text into a masked log line that goes to standard error, a ring in memory and
 * a daily file. A line from log is masked outside the mutex for the echo, then handed to
 * write_line, which numbers, files and stores it in one critical section. Other writers enter at
 * write_line and skip the echo. The masker is replaced as a whole whenever a value list changes,
 * and a generation number tells whether text masked earlier is still current. Methods ending in
 * _locked expect the caller to hold mutex_, while prune_old_logs takes it itself and so must be
 * called without it.
 */
#include "core/logs.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <atomic>
#include <climits>
#include <system_error>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"

namespace halvik::core {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 86'400'000;

// Rounds toward negative infinity, where C++ division truncates toward zero. For -1 ms and a day,
// a / b is 0, the remainder is nonzero and the signs differ, so the result is -1: the instant
// belongs to 1969-12-31, not 1970-01-01.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Saturates instead of multiplying out of range, which would be signed overflow. The limits then
// act as an open start or end of an offset period.
int64_t seconds_to_ms_clamped(int64_t s) {
  if (s > INT64_MAX / 1000) return INT64_MAX;
  if (s < INT64_MIN / 1000) return INT64_MIN;
  return s * 1000;
}

// Needs v in 0 to 99; a larger value would give a first character that is not a digit.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "YYYY-MM-DD HH:MM:SS.mmm" of a local reading in milliseconds.
void append_local_millis(int64_t local_ms, std::string& out) {
  int64_t days = floor_div(local_ms, kDayMs);
  // Because days was floored, rem lies in 0 to kDayMs - 1 even before 1970. For local_ms -1 it is
  // 86,399,999, printed as 23:59:59.999.
  int64_t rem = local_ms - days * kDayMs;
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  int year = static_cast<int>(ymd.year());
  unsigned ms = static_cast<unsigned>(rem % 1000);
  unsigned secs = static_cast<unsigned>(rem / 1000);
  // The fixed buffer below has room for exactly four year digits and no sign, so other years take
  // the slower formatter.
  if (year < 0 || year > 9999) {
    out += fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", year,
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       secs / 3600, secs / 60 % 60, secs % 60, ms);
    return;
  }
  // Exactly the 23 characters of the timestamp, with no terminating zero, hence the append with an
  // explicit length.
  char b[23];
  put2(b, static_cast<unsigned>(year) / 100);
  put2(b + 2, static_cast<unsigned>(year) % 100);
  b[4] = '-';
  put2(b + 5, static_cast<unsigned>(ymd.month()));
  b[7] = '-';
  put2(b + 8, static_cast<unsigned>(ymd.day()));
  b[10] = ' ';
  put2(b + 11, secs / 3600);
  b[13] = ':';
  put2(b + 14, secs / 60 % 60);
  b[16] = ':';
  put2(b + 17, secs % 60);
  b[19] = '.';
  b[20] = static_cast<char>('0' + ms / 100);
  put2(b + 21, ms % 100);
  out.append(b, sizeof b);
}

void append_line_body(std::string& out, LogLevel level, std::string_view tab,
                      std::string_view text) {
  std::string_view name = log_level_name(level);
  out += ' ';
  out.append(name);
  // Relies on level names of at most 5 characters, since the unsigned subtraction would wrap for a
  // longer one. INFO gets one blank, so the tabs line up.
  out.append(5 - name.size(), ' ');
  out += " [";
  out.append(tab);
  out += "] ";
  out.append(text);
}

// Uncached lookup for format_log_line, which has no Clocking at hand. A null zone means UTC here,
// as it does in Clocking::refresh.
int64_t offset_ms_at(int64_t utc_ms, const date::time_zone* zone) {
  if (zone == nullptr) return 0;
  auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{floor_div(utc_ms, 1000)}});
  return static_cast<int64_t>(info.offset.count()) * 1000;
}

// Lets log find the Logger without a lock. The pointer is set once and never cleared;
// installed_slot holds the ownership behind it.
std::atomic<Logger*> g_installed{nullptr};

std::shared_ptr<Logger>& installed_slot() {
  static std::shared_ptr<Logger> slot;
  return slot;
}

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

// Built without any values; log uses it while no Logger is installed.
const LogMasker& token_only_masker() {
  static const LogMasker masker;
  return masker;
}

void echo(std::string_view line) { platform::write_stderr(line); }

}  // namespace

// Local-time conversion that keeps the zone's current offset period, so that
// most lines need no zone lookup.
struct Logger::Clocking {
  const date::time_zone* zone = nullptr;
  // Starts as an empty period, begin above end, so the first conversion has to call refresh.
  int64_t begin_ms = INT64_MAX;  // the cached period [begin_ms, end_ms)
  int64_t end_ms = INT64_MIN;
  int64_t offset_ms = 0;

  // Changes the cached fields without locking; write_line calls it under the Logger's mutex. A
  // different zone empties the period, so an offset of the old zone is not reused.
  int64_t to_local(int64_t utc_ms, const date::time_zone* now_zone) {
    if (now_zone != zone) {
      zone = now_zone;
      begin_ms = INT64_MAX;
      end_ms = INT64_MIN;
    }
    if (utc_ms < begin_ms || utc_ms >= end_ms) refresh(utc_ms);
    return utc_ms + offset_ms;
  }

  void refresh(int64_t utc_ms) {
    if (zone == nullptr) {
      // Without a zone the period covers practically all time with offset 0, so later lines skip
      // refresh.
      begin_ms = INT64_MIN;
      end_ms = INT64_MAX;
      offset_ms = 0;
      return;
    }
    auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{floor_div(utc_ms, 1000)}});
    begin_ms = seconds_to_ms_clamped(info.begin.time_since_epoch().count());
    end_ms = seconds_to_ms_clamped(info.end.time_since_epoch().count());
    offset_ms = static_cast<int64_t>(info.offset.count()) * 1000;
  }
};

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warn:
      return "WARN";
    case LogLevel::error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "INFO";
}

std::string_view log_file_stem(std::string_view tag) {
  struct Row {
    std::string_view tag, stem;
  };
  static constexpr Row kRows[] = {
      {"stt", "stt"},
      {"llm", "llm"},
      {"tts", "tts"},
      {"play", "discord"},
      {"voice", "discord"},
      {"receive", "discord"},
      {"discord", "discord"},
      {"chat", "chat"},
      {"game", "game"},
      {"worker", "worker"},
      {"voice_worker", "worker"},
      {"browser", "browser"},
      {"capture", "capture"},
      {"install", "install"},
      {"schedule", "conversation"},
      {"conversation", "conversation"},
  };
  for (const Row& r : kRows) {
    if (r.tag == tag) return r.stem;
  }
  return "app";
}

std::optional<std::chrono::local_days> log_file_date(std::string_view name) {
  constexpr std::string_view kExt = ".log";
  if (name.size() < 14 || !name.ends_with(kExt)) return std::nullopt;
  // Counts back from the end, so the stem may have any length. "stt-2024-03-05.log" has 18 bytes:
  // 18 - 4 - 10 = 4, and the ten bytes from there are "2024-03-05".
  auto ymd = base::parse_date(name.substr(name.size() - kExt.size() - 10, 10));
  if (!ymd) return std::nullopt;
  return std::chrono::local_days{*ymd};
}

bool debug_switch_on(std::optional<std::string_view> value) { return value && *value == "1"; }

bool debug_enabled() {
  // The environment is read on the first call only; changing HALVIK_DEBUG later in the process has
  // no effect.
  static const bool on = [] {
    std::optional<std::string> v = platform::env_utf8("HALVIK_DEBUG");
    return debug_switch_on(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }();
  return on;
}

std::string format_echo_line(LogLevel level, std::string_view tag, std::string_view text) {
  std::string out;
  out.reserve(tag.size() + text.size() + 16);
  out += '[';
  if (level == LogLevel::debug) {
    // "stt" leaves a pad of 7, split into 3 blanks before and 4 after. The size check keeps the
    // unsigned subtraction from wrapping for tags longer than 10 bytes.
    size_t pad = tag.size() < 10 ? 10 - tag.size() : 0;
    out.append(pad / 2, ' ');
    out.append(tag);
    out.append(pad - pad / 2, ' ');
  } else {
    out.append(tag);
  }
  out += "] ";
  if (level == LogLevel::warn) out += "WARN ";
  if (level == LogLevel::error) out += "ERROR ";
  out.append(text);
  out += '\n';
  return out;
}

std::string format_log_line(const LogEntry& entry, const date::time_zone* zone) {
  std::string out;
  out.reserve(32 + entry.tab.size() + entry.text.size());
  append_local_millis(entry.at_ms + offset_ms_at(entry.at_ms, zone), out);
  append_line_body(out, entry.level, entry.tab, entry.text);
  return out;
}

// ---------------------------------------------------------------------------
// Logger

Logger::Logger(std::optional<fs::path> logs_folder, const base::Clock& clock)
    : clock_(&clock),
      masker_(std::make_shared<const LogMasker>()),
      logs_folder_(std::move(logs_folder)),
      clocking_(std::make_unique<Clocking>()) {}

const date::time_zone* Logger::zone() const { return clock_->zone(); }

Logger::~Logger() = default;

// Must run after every change to secret_values_ or extra_values_, under the same lock, so that
// list, masker and generation change together.
void Logger::rebuild_masker_locked() {
  redaction_list_ = secret_values_;
  for (const std::string& v : extra_values_) {
    bool is_secret = false;
    for (const std::string& s : secret_values_) {
      if (s == v) {
        is_secret = true;
        break;
      }
    }
    if (!is_secret) redaction_list_.push_back(v);
  }
  // A new object rather than a change in place, because mask_for_echo may still be using the old
  // one outside the mutex.
  masker_ = std::make_shared<const LogMasker>(redaction_list_);
  ++masker_generation_;
  extra_cache_.reset();
  extra_cache_key_.clear();
}

// The returned reference points into the one-entry cache: use it before releasing the mutex, since
// the next call with other values or a rebuild replaces it.
const LogMasker& Logger::masker_with_extra_locked(const std::vector<std::string>& extra) {
  if (extra_cache_ && extra_cache_generation_ == masker_generation_ && extra_cache_key_ == extra) {
    return *extra_cache_;
  }
  std::vector<std::string> list = redaction_list_;
  list.insert(list.end(), extra.begin(), extra.end());
  extra_cache_.emplace(list);
  extra_cache_key_ = extra;
  extra_cache_generation_ = masker_generation_;
  return *extra_cache_;
}

// Holds the mutex just long enough to copy the pointer and its generation, so masking a long text
// does not block other threads. The shared pointer keeps the masker alive if the lists change
// meanwhile.
std::pair<std::string, uint64_t> Logger::mask_for_echo(std::string_view text) {
  std::shared_ptr<const LogMasker> masker;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    masker = masker_;
    generation = masker_generation_;
  }
  return {masker->mask(text), generation};
}

void Logger::close_files_locked() {
  open_files_.clear();
  open_date_.reset();
}

void Logger::write_line(std::chrono::system_clock::time_point now, LogLevel level,
                        std::string_view stem, std::string_view text,
                        const std::vector<std::string>& extra_values,
                        const std::pair<std::string, uint64_t>* premasked) {
  const int64_t at_ms = base::unix_millis(now);
  std::optional<std::chrono::local_days> prune_for;
  {
    std::lock_guard lock(mutex_);
    LogEntry entry;
    // The echo's text is reused only if no list change came between the two locks. Otherwise the
    // raw text is masked again, so a value added in that gap is covered in the ring and file too.
    if (premasked != nullptr && extra_values.empty() && premasked->second == masker_generation_) {
      entry.text = premasked->first;
    } else if (extra_values.empty()) {
      entry.text = masker_->mask(text);
    } else {
      entry.text = masker_with_extra_locked(extra_values).mask(text);
    }
    // Numbered in the same critical section that appends to the ring, so ring order and seq order
    // agree.
    entry.seq = next_seq_++;
    entry.at_ms = at_ms;
    entry.level = level;
    entry.tab = std::string(stem);

    const int64_t local_ms = clocking_->to_local(at_ms, clock_->zone());
    const std::chrono::local_days day{std::chrono::days{floor_div(local_ms, kDayMs)}};

    if (logs_folder_) {
      auto it = open_files_.find(stem);
      if (it == open_files_.end() || open_date_ != day) {
        // A new local date closes the files of all stems, not just this one. The close comes first
        // because it also resets open_date_.
        if (open_date_ != day) {
          close_files_locked();
          open_date_ = day;
        }
        fs::path file = *logs_folder_ / fmt::format("{}-{}.log", stem, base::format_date(day));
        Result<platform::AppendFile> opened =
            platform::AppendFile::open(file, platform::FilePermission::owner_only);
        // A failed open stores nothing, so this line reaches only the ring and the next line of
        // the stem tries again.
        it = opened ? open_files_.emplace(std::string(stem), std::move(*opened)).first
                    : open_files_.end();
      }
      if (it != open_files_.end()) {
        std::string line;
        line.reserve(32 + entry.tab.size() + entry.text.size());
        append_local_millis(local_ms, line);
        append_line_body(line, entry.level, entry.tab, entry.text);
        line += '\n';
        (void)it->second.append(line);
      }
    }

    // Moves the entry away, so the file line has to be built before this.
    ring_.push_back(std::move(entry));
    if (ring_.size() > kLogRingCapacity) ring_.pop_front();

    // Only notes the day. current_date_ is updated by prune_old_logs, so another thread's line in
    // between may request the same prune.
    if (!current_date_ || *current_date_ != day) prune_for = day;
  }
  // Runs after the lock is released: prune_old_logs locks the same non-recursive mutex and would
  // deadlock inside the block.
  if (prune_for) prune_old_logs(*this, *prune_for);
}

// ---------------------------------------------------------------------------
// Free functions

std::shared_ptr<Logger> new_logger(std::optional<fs::path> logs_folder) {
  return new_logger(std::move(logs_folder), base::system_clock());
}

std::shared_ptr<Logger> new_logger(std::optional<fs::path> logs_folder, const base::Clock& clock) {
  auto logger = std::make_shared<Logger>(std::move(logs_folder), clock);
  // Also sets current_date_, so lines written today do not trigger another prune.
  prune_old_logs(*logger, base::local_day(clock.wall_now(), clock.zone()));
  return logger;
}

void install_logger(std::shared_ptr<Logger> logger) {
  if (!logger) return;
  std::lock_guard lock(install_mutex());
  // Checked under install_mutex, so of two racing callers just one fills the slot.
  if (g_installed.load(std::memory_order_acquire) != nullptr) return;
  installed_slot() = std::move(logger);
  // Stored after the slot is filled: a reader that sees the pointer through an acquire load also
  // sees the finished slot, which is why installed_logger reads it without locking.
  g_installed.store(installed_slot().get(), std::memory_order_release);
}

std::shared_ptr<Logger> installed_logger() {
  if (g_installed.load(std::memory_order_acquire) == nullptr) return nullptr;
  return installed_slot();  // never changes once set
}

void log(LogLevel level, std::string_view tag, std::string_view text) {
  Logger* logger = g_installed.load(std::memory_order_acquire);
  std::pair<std::string, uint64_t> masked =
      logger != nullptr ? logger->mask_for_echo(text)
                        : std::pair<std::string, uint64_t>{token_only_masker().mask(text), 0};
  echo(format_echo_line(level, tag, masked.first));
  if (logger == nullptr) return;
  // Passes the raw text along with the masked one, because write_line may have to mask again with
  // a newer list.
  logger->write_line(logger->clock().wall_now(), level, log_file_stem(tag), text, {}, &masked);
}

void log_to(Logger& logger, LogLevel level, std::string_view tag, std::string_view text) {
  logger.write_line(logger.clock().wall_now(), level, log_file_stem(tag), text, {}, nullptr);
}

void write_log_line(Logger& logger, std::chrono::system_clock::time_point now, LogLevel level,
                    std::string_view stem, std::string_view text,
                    const std::vector<std::string>& extra_values) {
  logger.write_line(now, level, stem, text, extra_values, nullptr);
}

void set_secret_values(Logger& logger, std::vector<std::string> values) {
  std::lock_guard lock(logger.mutex_);
  logger.secret_values_ = std::move(values);
  logger.rebuild_masker_locked();
}

void set_extra_secrets(Logger& logger, std::vector<std::string> values) {
  std::lock_guard lock(logger.mutex_);
  logger.extra_values_ = std::move(values);
  logger.rebuild_masker_locked();
}

std::vector<std::string> secret_values_snapshot(Logger& logger) {
  std::lock_guard lock(logger.mutex_);
  return logger.redaction_list_;
}

void set_log_dir(Logger& logger, fs::path folder) {
  {
    std::lock_guard lock(logger.mutex_);
    logger.logs_folder_ = std::move(folder);
    // The open files belong to the old folder; the next line of each stem opens its file in the
    // new one.
    logger.close_files_locked();
  }
  const base::Clock& clock = logger.clock();
  prune_old_logs(logger, base::local_day(clock.wall_now(), clock.zone()));
}

void prune_old_logs(Logger& logger, std::chrono::local_days today) {
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(logger.mutex_);
    // Set even without a folder, otherwise write_line would ask for a prune on every line.
    logger.current_date_ = today;
    // Copied so that listing and deleting run without the mutex and other threads can keep
    // logging.
    folder = logger.logs_folder_;
  }
  if (!folder) return;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = base::to_valid_utf8(it->path().filename().native());
    std::optional<std::chrono::local_days> day = log_file_date(name);
    // With today at March 20, a file of March 5 is 15 days old and goes, while one of March 6
    // stays. Future dates give a negative count and stay, as do names without a date.
    if (!day || (today - *day).count() < kLogKeepDays) continue;
    // Kept apart from ec so that one file that cannot be deleted does not end the loop; a later
    // prune meets it again.
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
}

}  // namespace halvik::core
